"""Writes the offline diarizer's test models, built on the voice table of tools/speaker_voices.py
(every voice a pure tone), with the tone detectors of make_chunked_diarizer_models.py measured over
25 ms every 10 ms:

- offline-diarizer/speaker-diarization/: the repository folder of the "offline" variant (also served
  as the hub's tree).
  Segmentation.mlmodelc: "audio" [1..32, 1, 160000] -> "segments" [n, 589, 7]. The detectors find the
  voices; each of the 589 frames takes the detector frame nearest its centre. The three local slots go
  to the voices in the order they first sound in the window, and each frame scores the powerset
  classes by minus their distance to the slots' activity (unnormalized log-scores).
  FBank.mlmodelc: "audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80]: the detector magnitudes,
  one band per voice, the other bands 0.
  Embedding.mlmodelc: "fbank_features" [1, 998, 80], "weights" [1, 589] -> "embedding" [1, 256]: the
  voices sounding in each filter-bank frame, pooled under the weights of the frame's segmentation
  frame, onto an orthonormal vector per voice, as a unit vector.
  PldaRho.mlmodelc: "embeddings" [1..32, 256] -> "rho" [n, 128]: a fixed orthogonal projection that
  maps voice v's embedding onto row v of an orthonormal set, scaled by RHO_SCALE: PLDA features
  spread speakers that far apart, and VBx needs that spread to keep them apart.
  plda-parameters.json: 128 psi values, base64 with line breaks.
- offline-diarizer/truth.json: each voice's embedding and rho.
- offline-diarizer/variants/: "log_probs" beside "segments", an output named "scores", 9 classes
  (class 8 always wins), a rank-4 output; filter banks declaring 80000 and 240000 samples; an
  embedding model without "weights"; a PLDA model whose output is "projection".
- offline-diarizer/bench/speaker-diarization/: the four models spending a real network's arithmetic
  per call (per window for segmentation), entering the outputs with weight 0.
"""
import base64
import json
import os
import shutil
import struct
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import make_chunked_diarizer_models as chunked
import speaker_voices
import testmodels
from testmodels import model

OUT = sys.argv[1]
F = TensorProto.FLOAT
SAMPLES = 160000
FRAMES = 589
KERNEL = 400
STRIDE = 160
VOICES = len(speaker_voices.voices())
THRESHOLD = chunked.THRESHOLD
POWERSET = chunked.POWERSET
RHO_SCALE = 20.0
const = chunked.const


def fbank_frames(samples):
    return (samples - KERNEL) // STRIDE + 1


FBANK = fbank_frames(SAMPLES)
assert FBANK == 998


def magnitudes(signal, out, frames):
    """The detectors over `signal` [n, 1, samples] -> `out` [n, voices, frames]."""
    nodes = [
        helper.make_node("Conv", [signal, "detectors"], ["conv"], strides=[STRIDE]),
        helper.make_node("Mul", ["conv", "conv"], ["sq"]),
        helper.make_node("Reshape", ["sq", "pairs_shape"], ["pairs"]),
        helper.make_node("ReduceSum", ["pairs", "axis2"], ["energy"], keepdims=0),
        helper.make_node("Sqrt", ["energy"], [out]),
    ]
    inits = [numpy_helper.from_array(chunked.detectors(KERNEL), "detectors"),
             const("pairs_shape", [0, VOICES, 2, frames]), const("axis2", [2])]
    return nodes, inits


def frame_selection():
    """[998, 589]: segmentation frame f takes the detector frame whose centre is nearest its own."""
    s = np.zeros((FBANK, FRAMES), dtype=np.float32)
    for f in range(FRAMES):
        centre = (f + 0.5) * SAMPLES / FRAMES
        s[min(FBANK - 1, max(0, int(round((centre - KERNEL / 2) / STRIDE)))), f] = 1
    return s


def weight_spread():
    """[589, 998]: filter-bank frame k takes the weight of the segmentation frame holding its centre."""
    m = np.zeros((FRAMES, FBANK), dtype=np.float32)
    for k in range(FBANK):
        m[min(FRAMES - 1, int((STRIDE * k + KERNEL / 2) * FRAMES / SAMPLES)), k] = 1
    return m


def work(source, rows, into, out, count, prefix="work_"):
    """`count` MatMuls of a [rows, 1024] block taken from `source` through a 1024 × 1024 weight, whose
    sum enters `into` with weight 0: a real network's arithmetic per call with no effect on the result.
    `rows` is a [k, 1024]-reshapable leading block of the flattened source when given as an int, else
    the block is the source's mean broadcast (for inputs too small to slice)."""
    if count == 0:
        return [helper.make_node("Identity", [into], [out])], []
    rng = np.random.default_rng(7)
    p = prefix
    inits = [numpy_helper.from_array((rng.standard_normal((1024, 1024)) * 0.01).astype(np.float32), p + "w"),
             const(p + "zero", 0.0, np.float32)]
    if isinstance(rows, tuple):  # per window: [n, samples] -> the first rows × 1024 of each window
        per = rows[1]
        inits += [const(p + "flat", [0, -1]), const(p + "from", [0]), const(p + "to", [per * 1024]),
                  const(p + "axis", [1]), const(p + "shape", [-1, 1024])]
        nodes = [helper.make_node("Reshape", [source, p + "flat"], [p + "all"]),
                 helper.make_node("Slice", [p + "all", p + "from", p + "to", p + "axis"], [p + "part"]),
                 helper.make_node("Reshape", [p + "part", p + "shape"], [p + "in"])]
    else:
        inits += [numpy_helper.from_array(np.ones((rows, 1024), dtype=np.float32), p + "ones")]
        nodes = [helper.make_node("ReduceMean", [source], [p + "mean"], keepdims=0),
                 helper.make_node("Mul", [p + "ones", p + "mean"], [p + "in"])]
    last = p + "in"
    for k in range(count):
        nodes.append(helper.make_node("MatMul", [last, p + "w"], [p + "%d" % k]))
        last = p + "%d" % k
    nodes += [helper.make_node("ReduceSum", [last], [p + "sum"], keepdims=0),
              helper.make_node("Mul", [p + "sum", p + "zero"], [p + "nothing"]),
              helper.make_node("Add", [into, p + "nothing"], [out])]
    return nodes, inits


def segmentation(kind="segments", work_count=0):
    mag, mag_inits = magnitudes("audio", "mag", FBANK)
    nodes = mag + [
        helper.make_node("MatMul", ["mag", "selection"], ["mag_frames"]),           # [n, 8, 589]
        helper.make_node("Greater", ["mag_frames", "threshold"], ["on"]),
        helper.make_node("Cast", ["on"], ["act"], to=F),
        helper.make_node("ReduceMax", ["act"], ["any"], axes=[2], keepdims=1),     # [n, 8, 1]
        helper.make_node("ArgMax", ["act"], ["first_i"], axis=2, keepdims=1),
        helper.make_node("Cast", ["first_i"], ["first"], to=F),
        # Order key: first sounding frame, then voice index; silent voices last.
        helper.make_node("Mul", ["first", "eight"], ["first8"]),
        helper.make_node("Add", ["first8", "voice_index"], ["key0"]),
        helper.make_node("Sub", ["one", "any"], ["silent"]),
        helper.make_node("Mul", ["silent", "far"], ["silent_far"]),
        helper.make_node("Add", ["key0", "silent_far"], ["key"]),                    # [n, 8, 1]
        helper.make_node("Transpose", ["key"], ["key_row"], perm=[0, 2, 1]),         # [n, 1, 8]
        helper.make_node("Less", ["key_row", "key"], ["earlier"]),                  # [n, v, u]
        helper.make_node("Cast", ["earlier"], ["earlier_f"], to=F),
        helper.make_node("ReduceSum", ["earlier_f", "axis2"], ["rank"], keepdims=1),  # [n, 8, 1]
        helper.make_node("Transpose", ["rank"], ["rank_row"], perm=[0, 2, 1]),       # [n, 1, 8]
        helper.make_node("Equal", ["rank_row", "slots"], ["slot_is"]),               # [n, 3, 8]
        helper.make_node("Cast", ["slot_is"], ["slot_f"], to=F),
        helper.make_node("Transpose", ["any"], ["any_row"], perm=[0, 2, 1]),
        helper.make_node("Mul", ["slot_f", "any_row"], ["slot_of_voice"]),
        helper.make_node("MatMul", ["slot_of_voice", "act"], ["slot_act"]),          # [n, 3, 589]
        helper.make_node("Transpose", ["slot_act"], ["frame_slots"], perm=[0, 2, 1]),  # [n, 589, 3]
        helper.make_node("Unsqueeze", ["frame_slots", "axis2"], ["frame_slots4"]),   # [n, 589, 1, 3]
        helper.make_node("Sub", ["frame_slots4", "powerset"], ["diff"]),             # [n, 589, 7, 3]
        helper.make_node("Abs", ["diff"], ["dist"]),
        helper.make_node("ReduceSum", ["dist", "axis3"], ["distance"], keepdims=0),  # [n, 589, 7]
        helper.make_node("Neg", ["distance"], ["score"]),
    ]
    inits = mag_inits + [
        numpy_helper.from_array(frame_selection(), "selection"),
        const("threshold", THRESHOLD, np.float32), const("eight", 8.0, np.float32),
        const("one", 1.0, np.float32), const("far", 1.0e6, np.float32),
        const("voice_index", [[float(v)] for v in range(VOICES)], np.float32),
        const("slots", [[0.0], [1.0], [2.0]], np.float32),
        const("powerset", [POWERSET], np.float32), const("axis3", [3]),
    ]
    classes, shape_tail = 7, [FRAMES, 7]
    final = "score"
    if kind == "nine":
        # Class 7 never, class 8 always wins.
        nodes += [helper.make_node("ReduceSum", ["score", "axis2"], ["score_sum"], keepdims=1),
                  helper.make_node("Mul", ["score_sum", "zero"], ["score_zero"]),
                  helper.make_node("Add", ["score_zero", "extra"], ["extra_b"]),
                  helper.make_node("Concat", ["score", "extra_b"], ["score9"], axis=2)]
        inits += [const("zero", 0.0, np.float32), const("extra", [-100.0, 1.0], np.float32)]
        final, classes, shape_tail = "score9", 9, [FRAMES, 9]
    elif kind == "rank4":
        nodes += [helper.make_node("Unsqueeze", ["score", "axis3"], ["score4"])]
        final, shape_tail = "score4", [FRAMES, 7, 1]
    name = "scores" if kind == "scores" else "segments"
    work_n, work_i = work("audio", ("n", 128), final, name, work_count)
    nodes += work_n
    inits += work_i
    outputs = [helper.make_tensor_value_info(name, F, ["n"] + shape_tail)]
    manifest = "sonalith-model-bundle 1\nbackend onnx\ninput audio float32 1..32x1x%d\n" % SAMPLES
    if kind == "both":
        # A decoy listed first: every frame silent.
        nodes += [helper.make_node("Mul", [name, "zero_d"], ["log_probs"])]
        inits += [const("zero_d", 0.0, np.float32)]
        outputs.insert(0, helper.make_tensor_value_info("log_probs", F, ["n", FRAMES, 7]))
        manifest += "output log_probs float32 1..32x%dx7\n" % FRAMES
    manifest += "output %s float32 1..32x%s\n" % (name, "x".join(str(d) for d in shape_tail))
    network = model(nodes, [helper.make_tensor_value_info("audio", F, ["n", 1, SAMPLES])], outputs, inits)
    return network, manifest


def fbank(samples=SAMPLES, work_count=0):
    frames = fbank_frames(samples)
    mag, mag_inits = magnitudes("audio", "mag", frames)
    nodes = mag + [helper.make_node("Pad", ["mag", "pads"], ["bands"]),             # [1, 80, T]
                   helper.make_node("Transpose", ["bands"], ["features"], perm=[0, 2, 1])]
    inits = mag_inits + [const("pads", [0, 0, 0, 0, 80 - VOICES, 0])]
    work_n, work_i = work("audio", (1, 128), "features", "fbank_features", work_count)
    network = model(nodes + work_n, [helper.make_tensor_value_info("audio", F, [1, 1, samples])],
                    [helper.make_tensor_value_info("fbank_features", F, [1, frames, 80])], inits + work_i)
    manifest = ("sonalith-model-bundle 1\nbackend onnx\ninput audio float32 1x1x%d\n"
                "output fbank_features float32 1x%dx80\n" % (samples, frames))
    return network, manifest


def embedding(basis, with_weights=True, work_count=0):
    nodes = [
        helper.make_node("Slice", ["fbank_features", "band_from", "band_to", "axis2"], ["bands"]),  # [1, 998, 8]
        helper.make_node("Greater", ["bands", "threshold"], ["on"]),
        helper.make_node("Cast", ["on"], ["act"], to=F),
        helper.make_node("Reshape", ["act", "frames_voices"], ["act2"]),                          # [998, 8]
    ]
    inits = [const("band_from", [0]), const("band_to", [VOICES]), const("axis2", [2]),
             const("frames_voices", [FBANK, VOICES]), const("threshold", THRESHOLD, np.float32),
             numpy_helper.from_array(basis, "basis"), const("tiny", 1e-12, np.float32), const("axis1", [1])]
    if with_weights:
        nodes.append(helper.make_node("MatMul", ["weights", "spread"], ["frame_weights"]))       # [1, 998]
        inits.append(numpy_helper.from_array(weight_spread(), "spread"))
    else:
        inits.append(numpy_helper.from_array(np.ones((1, FBANK), dtype=np.float32), "frame_weights"))
    nodes += [
        helper.make_node("MatMul", ["frame_weights", "act2"], ["pooled"]),                       # [1, 8]
        helper.make_node("MatMul", ["pooled", "basis"], ["raw"]),                                # [1, 256]
        helper.make_node("Mul", ["raw", "raw"], ["raw_sq"]),
        helper.make_node("ReduceSum", ["raw_sq", "axis1"], ["raw_energy"], keepdims=1),
        helper.make_node("Add", ["raw_energy", "tiny"], ["raw_energy_safe"]),
        helper.make_node("Sqrt", ["raw_energy_safe"], ["norm"]),
        helper.make_node("Div", ["raw", "norm"], ["unit"]),
    ]
    work_n, work_i = work("fbank_features", 128, "unit", "embedding", work_count)
    inputs = [helper.make_tensor_value_info("fbank_features", F, [1, FBANK, 80])]
    manifest = "sonalith-model-bundle 1\nbackend onnx\ninput fbank_features float32 1x%dx80\n" % FBANK
    if with_weights:
        inputs.append(helper.make_tensor_value_info("weights", F, [1, FRAMES]))
        manifest += "input weights float32 1x%d\n" % FRAMES
    manifest += "output embedding float32 1x256\n"
    network = model(nodes + work_n, inputs, [helper.make_tensor_value_info("embedding", F, [1, 256])],
                    inits + work_i)
    return network, manifest


def plda(projection, output="rho", work_count=0):
    nodes = [helper.make_node("MatMul", ["embeddings", "plda_projection"], ["projected"])]
    work_n, work_i = work("embeddings", 128, "projected", output, work_count)
    network = model(nodes + work_n, [helper.make_tensor_value_info("embeddings", F, ["n", 256])],
                    [helper.make_tensor_value_info(output, F, ["n", 128])],
                    [numpy_helper.from_array(projection, "plda_projection")] + work_i)
    manifest = ("sonalith-model-bundle 1\nbackend onnx\ninput embeddings float32 1..32x256\n"
                "output %s float32 1..32x128\n" % output)
    return network, manifest


def write(path, built):
    network, manifest = built
    testmodels.bundle(path, manifest, {"model.onnx": network})


def plda_parameters(path):
    psi = np.linspace(0.5, 2.0, 128).astype(np.float32)
    encoded = base64.b64encode(struct.pack("<128f", *psi)).decode("ascii")
    lines = "\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))
    with open(path, "w") as f:
        json.dump({"tensors": {"psi": {"shape": [128], "dtype": "float32", "data_base64": lines}},
                   "version": 1}, f, indent=2)
    return psi


def main():
    root = os.path.join(OUT, "offline-diarizer")
    if os.path.isdir(root):
        shutil.rmtree(root)
    rng = np.random.default_rng(46)
    q, _ = np.linalg.qr(rng.standard_normal((256, 256)))
    projection = (RHO_SCALE * q[:, :128]).astype(np.float32)         # orthogonal columns
    rho_rows = chunked.orthonormal(VOICES, 128, 47)                  # [8, 128]
    basis = (rho_rows.astype(np.float64) @ q[:, :128].T).astype(np.float32)  # [8, 256], orthonormal rows

    for folder, work_counts in (("speaker-diarization", (0, 0, 0, 0)), ("bench/speaker-diarization", (8, 1, 8, 1))):
        repo = os.path.join(root, folder)
        write(os.path.join(repo, "Segmentation.mlmodelc"), segmentation(work_count=work_counts[0]))
        write(os.path.join(repo, "FBank.mlmodelc"), fbank(work_count=work_counts[1]))
        write(os.path.join(repo, "Embedding.mlmodelc"), embedding(basis, work_count=work_counts[2]))
        write(os.path.join(repo, "PldaRho.mlmodelc"), plda(projection, work_count=work_counts[3]))
        psi = plda_parameters(os.path.join(repo, "plda-parameters.json"))

    variants = os.path.join(root, "variants")
    for kind in ("both", "scores", "nine", "rank4"):
        write(os.path.join(variants, "Segmentation-%s.mlmodelc" % kind), segmentation(kind))
    for samples in (80000, 240000):
        write(os.path.join(variants, "FBank-%d.mlmodelc" % samples), fbank(samples))
    write(os.path.join(variants, "Embedding-noweights.mlmodelc"), embedding(basis, with_weights=False))
    write(os.path.join(variants, "PldaRho-projection.mlmodelc"), plda(projection, output="projection"))

    embeddings = basis.astype(np.float64)
    rho = embeddings @ projection.astype(np.float64)
    with open(os.path.join(root, "truth.json"), "w") as f:
        json.dump({"embedding": embeddings.tolist(), "rho": rho.tolist(), "psi": psi.astype(np.float64).tolist(),
                   "frames": FRAMES, "fbankFrames": FBANK}, f)
    with open(os.path.join(root, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
