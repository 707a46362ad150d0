"""Writes the chunked diarizer's and the CAM++ embedder's test models, built on the voice table of
tools/speaker_voices.py (every voice a pure tone):

- diarizer/speaker-diarization/: the repository folder (also served as the hub's tree).
  pyannote_segmentation.mlmodelc: "audio" [1, 1, 160000] -> "segments" [1, 589, 7]. A strided
  convolution of tone detectors (kernel 991, stride 270: 589 frames) finds the voices frame by
  frame; the three local slots go to the voices in the order they first sound in the chunk, and
  each frame scores the powerset classes by their distance to the slots' activity, so the class
  of the sounding slots (overlaps included) wins. Slot numbers change from chunk to chunk.
  wespeaker_v2.mlmodelc: "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]. The
  same detectors, pooled under each mask row, map onto an orthonormal vector per voice: the
  unit embedding of the voice under the mask (all zero when no voice sounds under it).
- diarizer/variants/: a segmentation model whose output is "scores", an embedding model whose
  output is "vector".
- diarizer/bench/speaker-diarization/: the same two models spending a real network's
  arithmetic per call (a MatMul chain entering the outputs with weight 0).
- campplus/campplus/: CamPlusPreprocessor.mlmodelc ("waveform" [1, N] -> "features" [1, T, 80]:
  the tone detectors over 25 ms frames every 10 ms of waveform / 32768, one band per voice) and
  CamPlusPlus.mlmodelc ("feats" [1, T, 80] -> "embedding" [1, 192]: the mean band energies onto an
  orthonormal vector per voice, not normalized).
- campplus/compile/: the preprocessor as CamPlusPreprocessor.mlpackage beside the compiled
  embedding model.
"""
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import speaker_voices
import testmodels
from testmodels import model

OUT = sys.argv[1]
F = TensorProto.FLOAT
SAMPLES = 160000
KERNEL = 991
STRIDE = 270
FRAMES = (SAMPLES - KERNEL) // STRIDE + 1
assert FRAMES == 589
VOICES = [v["pitchHz"] for v in speaker_voices.voices()]
# Tone amplitude above which a detector calls its voice present (the fixtures speak at 0.25).
THRESHOLD = 0.05
POWERSET = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]]


def const(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def detectors(kernel, sample_rate=16000):
    """Cosine and sine detector per voice under a Hann window, scaled so that a tone of amplitude a
    gives a magnitude of about a: shape [2 × voices, 1, kernel]."""
    n = np.arange(kernel)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * (n + 0.5) / kernel)
    scale = 2.0 / window.sum()
    rows = []
    for pitch in VOICES:
        rows.append(window * np.cos(2 * np.pi * pitch * n / sample_rate) * scale)
        rows.append(window * np.sin(2 * np.pi * pitch * n / sample_rate) * scale)
    return np.array(rows, dtype=np.float32).reshape(2 * len(VOICES), 1, kernel)


def orthonormal(rows, dims, seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).standard_normal((dims, rows)))
    return q.T.astype(np.float32)  # rows × dims, orthonormal rows


def magnitude_nodes(signal, prefix, batch, frames):
    """Conv of the detectors over `signal` [batch, 1, samples] -> "<prefix>mag" [batch, voices, frames]."""
    return [
        helper.make_node("Conv", [signal, "detectors"], [prefix + "conv"], strides=[STRIDE]),
        helper.make_node("Mul", [prefix + "conv", prefix + "conv"], [prefix + "sq"]),
        helper.make_node("Reshape", [prefix + "sq", prefix + "pairs_shape"], [prefix + "pairs"]),
        helper.make_node("ReduceSum", [prefix + "pairs", "axis2"], [prefix + "energy"], keepdims=0),
        helper.make_node("Sqrt", [prefix + "energy"], [prefix + "mag"]),
    ], [const(prefix + "pairs_shape", [batch, len(VOICES), 2, frames])]


def work_nodes(work, source, into, out):
    """`work` MatMuls of 128 × 1024 samples of `source` through a 1024 × 1024 weight, whose sum enters
    `into` with weight 0: a real network's arithmetic per call (fed by the input, so that it cannot
    be folded away at load) with no effect on the result."""
    if work == 0:
        return [helper.make_node("Identity", [into], [out])], []
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array((rng.standard_normal((1024, 1024)) * 0.01).astype(np.float32), "work_w"),
             const("work_zero", 0.0, np.float32), const("work_flat", [-1]), const("work_from", [0]),
             const("work_to", [128 * 1024]), const("work_shape", [128, 1024])]
    nodes = [helper.make_node("Reshape", [source, "work_flat"], ["work_all"]),
             helper.make_node("Slice", ["work_all", "work_from", "work_to"], ["work_part"]),
             helper.make_node("Reshape", ["work_part", "work_shape"], ["work_in"])]
    last = "work_in"
    for k in range(work):
        nodes.append(helper.make_node("MatMul", [last, "work_w"], ["work_%d" % k]))
        last = "work_%d" % k
    nodes += [helper.make_node("ReduceSum", [last], ["work_sum"], keepdims=0),
              helper.make_node("Mul", ["work_sum", "work_zero"], ["work_nothing"]),
              helper.make_node("Add", [into, "work_nothing"], [out])]
    return nodes, inits


def segmentation(output="segments", work=0):
    mag, mag_inits = magnitude_nodes("audio", "", 1, FRAMES)
    voices = len(VOICES)
    nodes = mag + [
        helper.make_node("Reshape", ["mag", "voices_frames"], ["mag2"]),
        helper.make_node("Greater", ["mag2", "threshold"], ["on"]),
        helper.make_node("Cast", ["on"], ["act"], to=F),                             # [8, 589]
        helper.make_node("ReduceMax", ["act"], ["any"], axes=[1], keepdims=1),     # [8, 1]
        helper.make_node("ArgMax", ["act"], ["first_i"], axis=1, keepdims=1),
        helper.make_node("Cast", ["first_i"], ["first"], to=F),
        # Order key: first sounding frame, then voice index; silent voices last.
        helper.make_node("Mul", ["first", "eight"], ["first8"]),
        helper.make_node("Add", ["first8", "voice_index"], ["key0"]),
        helper.make_node("Sub", ["one", "any"], ["silent"]),
        helper.make_node("Mul", ["silent", "far"], ["silent_far"]),
        helper.make_node("Add", ["key0", "silent_far"], ["key"]),                    # [8, 1]
        helper.make_node("Transpose", ["key"], ["key_row"], perm=[1, 0]),            # [1, 8]
        helper.make_node("Less", ["key_row", "key"], ["earlier"]),                  # [v, u]: u before v
        helper.make_node("Cast", ["earlier"], ["earlier_f"], to=F),
        helper.make_node("ReduceSum", ["earlier_f", "axis1"], ["rank"], keepdims=1),  # [8, 1]
        helper.make_node("Transpose", ["rank"], ["rank_row"], perm=[1, 0]),          # [1, 8]
        helper.make_node("Equal", ["rank_row", "slots"], ["slot_is"]),               # [3, 8]
        helper.make_node("Cast", ["slot_is"], ["slot_f"], to=F),
        helper.make_node("Transpose", ["any"], ["any_row"], perm=[1, 0]),
        helper.make_node("Mul", ["slot_f", "any_row"], ["slot_of_voice"]),
        helper.make_node("MatMul", ["slot_of_voice", "act"], ["slot_act"]),          # [3, 589]
        helper.make_node("Transpose", ["slot_act"], ["frame_slots"], perm=[1, 0]),   # [589, 3]
        helper.make_node("Unsqueeze", ["frame_slots", "axis1"], ["frame_slots3"]),   # [589, 1, 3]
        helper.make_node("Sub", ["frame_slots3", "powerset"], ["diff"]),             # [589, 7, 3]
        helper.make_node("Abs", ["diff"], ["dist"]),
        helper.make_node("ReduceSum", ["dist", "axis2"], ["distance"], keepdims=0),  # [589, 7]
        helper.make_node("Neg", ["distance"], ["score"]),
        helper.make_node("Unsqueeze", ["score", "axis0"], ["class_scores"]),
    ]
    work_n, work_i = work_nodes(work, "audio", "class_scores", output)
    inits = mag_inits + work_i + [
        numpy_helper.from_array(detectors(KERNEL), "detectors"),
        const("voices_frames", [voices, FRAMES]),
        const("threshold", THRESHOLD, np.float32), const("eight", 8.0, np.float32),
        const("one", 1.0, np.float32), const("far", 1.0e6, np.float32),
        const("voice_index", [[float(v)] for v in range(voices)], np.float32),
        const("slots", [[0.0], [1.0], [2.0]], np.float32),
        const("powerset", [POWERSET], np.float32),
        const("axis0", [0]), const("axis1", [1]), const("axis2", [2]),
    ]
    return model(nodes + work_n,
                 [helper.make_tensor_value_info("audio", F, [1, 1, SAMPLES])],
                 [helper.make_tensor_value_info(output, F, [1, FRAMES, 7])], inits), output


def embedding(output="embedding", work=0):
    mag, mag_inits = magnitude_nodes("waveform3", "", 3, FRAMES)
    nodes = [helper.make_node("Unsqueeze", ["waveform", "axis1"], ["waveform3"])] + mag + [
        helper.make_node("Greater", ["mag", "threshold"], ["on"]),
        helper.make_node("Cast", ["on"], ["act"], to=F),                        # [3, 8, 589]
        helper.make_node("Unsqueeze", ["mask", "axis2"], ["mask3"]),            # [3, 589, 1]
        helper.make_node("MatMul", ["act", "mask3"], ["pooled3"]),              # [3, 8, 1]
        helper.make_node("Reshape", ["pooled3", "rows_voices"], ["pooled"]),
        helper.make_node("MatMul", ["pooled", "basis"], ["raw"]),               # [3, 256]
        helper.make_node("Mul", ["raw", "raw"], ["raw_sq"]),
        helper.make_node("ReduceSum", ["raw_sq", "axis1"], ["raw_energy"], keepdims=1),
        helper.make_node("Add", ["raw_energy", "tiny"], ["raw_energy_safe"]),
        helper.make_node("Sqrt", ["raw_energy_safe"], ["norm"]),
        helper.make_node("Div", ["raw", "norm"], ["unit"]),
    ]
    work_n, work_i = work_nodes(work, "waveform", "unit", output)
    inits = mag_inits + work_i + [
        numpy_helper.from_array(detectors(KERNEL), "detectors"),
        numpy_helper.from_array(orthonormal(len(VOICES), 256, 41), "basis"),
        const("threshold", THRESHOLD, np.float32), const("tiny", 1e-12, np.float32),
        const("rows_voices", [3, len(VOICES)]), const("axis1", [1]), const("axis2", [2]),
    ]
    return model(nodes + work_n,
                 [helper.make_tensor_value_info("waveform", F, [3, SAMPLES]),
                  helper.make_tensor_value_info("mask", F, [3, FRAMES])],
                 [helper.make_tensor_value_info(output, F, [3, 256])], inits), output


def write_segmentation(path, output="segments", work=0):
    network, name = segmentation(output, work)
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\ninput audio float32 1x1x%d\n"
                      "output %s float32 1x%dx7\n" % (SAMPLES, name, FRAMES), {"model.onnx": network})


def write_embedding(path, output="embedding", work=0):
    network, name = embedding(output, work)
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\ninput waveform float32 3x%d\n"
                      "input mask float32 3x%d\noutput %s float32 3x256\n" % (SAMPLES, FRAMES, name),
                      {"model.onnx": network})


def campplus_preprocessor():
    voices = len(VOICES)
    nodes = [
        helper.make_node("Div", ["waveform", "scale"], ["samples"]),
        helper.make_node("Unsqueeze", ["samples", "axis1"], ["samples3"]),
        helper.make_node("Conv", ["samples3", "detectors"], ["conv"], strides=[160]),
        helper.make_node("Mul", ["conv", "conv"], ["sq"]),
        helper.make_node("Reshape", ["sq", "pairs_shape"], ["pairs"]),
        helper.make_node("ReduceSum", ["pairs", "axis2"], ["energy"], keepdims=0),
        helper.make_node("Sqrt", ["energy"], ["mag"]),                          # [1, 8, T]
        helper.make_node("Pad", ["mag", "pads"], ["bands"]),                    # [1, 80, T]
        helper.make_node("Transpose", ["bands"], ["features"], perm=[0, 2, 1]),
    ]
    inits = [numpy_helper.from_array(detectors(400), "detectors"),
             const("scale", 32768.0, np.float32), const("axis1", [1]), const("axis2", [2]),
             const("pairs_shape", [1, voices, 2, -1]), const("pads", [0, 0, 0, 0, 80 - voices, 0])]
    return model(nodes, [helper.make_tensor_value_info("waveform", F, [1, "n"])],
                 [helper.make_tensor_value_info("features", F, [1, "t", 80])], inits)


def campplus_model():
    basis = np.zeros((80, 192), dtype=np.float32)
    basis[:len(VOICES)] = orthonormal(len(VOICES), 192, 43)
    nodes = [helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
             helper.make_node("MatMul", ["mean", "basis"], ["embedding"])]
    return model(nodes, [helper.make_tensor_value_info("feats", F, [1, "t", 80])],
                 [helper.make_tensor_value_info("embedding", F, [1, 192])],
                 [numpy_helper.from_array(basis, "basis")])


PREPROCESSOR_MANIFEST = ("sonalith-model-bundle 1\nbackend onnx\ninput waveform float32 1x400..\n"
                         "output features float32 1x1..x80\n")
CAMPPLUS_MANIFEST = ("sonalith-model-bundle 1\nbackend onnx\ninput feats float32 1x1..x80\n"
                     "output embedding float32 1x192\n")


def main():
    diarizer = os.path.join(OUT, "diarizer")
    campplus = os.path.join(OUT, "campplus")
    for folder in (diarizer, campplus):
        if os.path.isdir(folder):
            shutil.rmtree(folder)
    repo = os.path.join(diarizer, "speaker-diarization")
    write_segmentation(os.path.join(repo, "pyannote_segmentation.mlmodelc"))
    write_embedding(os.path.join(repo, "wespeaker_v2.mlmodelc"))
    variants = os.path.join(diarizer, "variants")
    write_segmentation(os.path.join(variants, "renamed_segmentation.mlmodelc"), output="scores")
    write_embedding(os.path.join(variants, "unnamed_embedding.mlmodelc"), output="vector")
    bench = os.path.join(diarizer, "bench", "speaker-diarization")
    write_segmentation(os.path.join(bench, "pyannote_segmentation.mlmodelc"), work=8)
    write_embedding(os.path.join(bench, "wespeaker_v2.mlmodelc"), work=8)

    folder = os.path.join(campplus, "campplus")
    testmodels.bundle(os.path.join(folder, "CamPlusPreprocessor.mlmodelc"), PREPROCESSOR_MANIFEST,
                      {"model.onnx": campplus_preprocessor()})
    testmodels.bundle(os.path.join(folder, "CamPlusPlus.mlmodelc"), CAMPPLUS_MANIFEST, {"model.onnx": campplus_model()})
    compile_road = os.path.join(campplus, "compile")
    testmodels.bundle(os.path.join(compile_road, "CamPlusPreprocessor.mlpackage"), PREPROCESSOR_MANIFEST,
                      {"model.onnx": campplus_preprocessor()}, manifest_name="model.manifest")
    shutil.copytree(os.path.join(folder, "CamPlusPlus.mlmodelc"), os.path.join(compile_road, "CamPlusPlus.mlmodelc"))

    with open(os.path.join(diarizer, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
