"""Writes a tiny CTC keyword-spotting model set with the real file, feature names and shapes.

The networks do not recognise speech: the audio carries its own transcript. The first
sample of every 80 ms frame (1280 samples) holds either a token code, 0.5 + id / 2048, or
ordinary sound below 0.5. The mel model passes on the first sample of every 160-sample hop
as its single feature band, and the encoder takes the largest of each group of eight (one
frame), giving that frame's token a logit of LOGIT and every other column 0, or the blank
when no code is there. So the log-probability matrix of a recording is known frame by frame:
a coded token is certain, everything else some -LOGIT. Codes are exact in 16-bit floats.

Output: <testdata>/ctc/parakeet-ctc-110m-coreml/ with MelSpectrogram.mlmodelc ("audio"
[1, 240000] float32, rank-3 features with "mel_length"), AudioEncoder.mlmodelc ("input_1"
float16, "ctc_head_raw_output" [1, T, V]), vocab.json (1024 pieces, the blank after them) and
a BPE tokenizer.json whose pieces are those ids; <testdata>/ctc/variants/ with bundles that
tests put in place of these: MelSpectrogramHalf.mlmodelc ("audio" [240000] float16, rank-4
features, no "mel_length"), AudioEncoderRank4.mlmodelc (rank-4 features, output
[1, V, 1, T]), AudioEncoderNormalized.mlmodelc (only "ctc_head_output") and
MelSpectrogramPackage.mlmodelc (the package form, which loads only once compiled).
"""
import collections
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

SAMPLES = 240000
HOP = 160
HOPS = SAMPLES // HOP          # 1500 mel frames
SUBSAMPLING = 8                # hops per encoder frame (80 ms)
FRAMES = -(-HOPS // SUBSAMPLING)  # 188 encoder frames
VOCAB = 1024
BLANK = VOCAB
V = VOCAB + 1
LOGIT = 40.0
BOUNDARY = "\u2581"
# The words the tokenizer learns its merges from; tests spot some of them.
CORPUS = ("parlune sonalith corvanti kelvra tesselor merlin quartz vocabulary spotter keyword "
          "lattice marigold ottoman pelican saffron tundra velvet zephyr juniper harbour "
          "lantern meadow nimbus orchid quiver rhubarb sorrel thistle umber willow").split()
MERGES = 120

F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def mel(half=False, rank4=False, with_length=True):
    # audio → the first sample of each hop: features [1, 1, 1500] (or [1, 1, 1500, 1]).
    nodes = []
    source = "audio"
    if half:
        nodes.append(helper.make_node("Cast", ["audio"], ["audio32"], to=F))
        source = "audio32"
    shape = [1, 1, HOPS, 1] if rank4 else [1, 1, HOPS]
    nodes += [
        const("hop_shape", np.array([1, HOPS, HOP], dtype=np.int64)),
        helper.make_node("Reshape", [source, "hop_shape"], ["hops"]),
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["hops", "s0", "s1", "axis2"], ["firsts"]),
        const("feature_shape", np.array(shape, dtype=np.int64)),
        helper.make_node("Reshape", ["firsts", "feature_shape"], ["melspectrogram_features"]),
    ]
    outputs = [helper.make_tensor_value_info("melspectrogram_features", F, shape)]
    if with_length:
        # Centred frames, as a real front end counts them: one more than whole hops.
        nodes += [const("hop", np.array([HOP], dtype=np.int32)),
                  const("one", np.array([1], dtype=np.int32)),
                  helper.make_node("Div", ["audio_length", "hop"], ["whole_hops"]),
                  helper.make_node("Add", ["whole_hops", "one"], ["mel_length"])]
        outputs.append(helper.make_tensor_value_info("mel_length", I32, [1]))
    else:
        # The length input is declared but not read.
        nodes += [helper.make_node("Identity", ["audio_length"], ["unused_length"])]
    audio_shape = [SAMPLES] if half else [1, SAMPLES]
    m = model(nodes,
              [helper.make_tensor_value_info("audio", F16 if half else F, audio_shape),
               helper.make_tensor_value_info("audio_length", I32, [1])],
              outputs, name="mel")
    manifest = ("input audio %s %s\ninput audio_length int32 1\n" %
                ("float16" if half else "float32", "x".join(map(str, audio_shape))) +
                "output melspectrogram_features float32 %s\n" % "x".join(map(str, shape)) +
                ("output mel_length int32 1\n" if with_length else ""))
    return m, manifest


def encoder(rank4_input=False, rank4_output=False, normalized=False):
    # The first hop of each frame: a code gives its token LOGIT, no code the blank.
    feature_shape = [1, 1, HOPS, 1] if rank4_input else [1, 1, HOPS]
    output = "ctc_head_output" if normalized else "ctc_head_raw_output"
    nodes = [
        const("flat", np.array([1, HOPS], dtype=np.int64)),
        helper.make_node("Reshape", ["melspectrogram_features", "flat"], ["hops"]),
        const("pads", np.array([0, 0, 0, FRAMES * SUBSAMPLING - HOPS], dtype=np.int64)),
        helper.make_node("Pad", ["hops", "pads"], ["padded"]),
        const("groups", np.array([1, FRAMES, SUBSAMPLING], dtype=np.int64)),
        helper.make_node("Reshape", ["padded", "groups"], ["grouped"]),
        # Any hop of the frame: a window that starts half a frame off still finds its codes.
        helper.make_node("ReduceMax", ["grouped"], ["codes"], axes=[2], keepdims=0),
    ] + testmodels.token_codes("codes", "targets", VOCAB, BLANK) + [
        const("depth", np.array([V], dtype=np.int64)),
        const("values", np.array([0.0, LOGIT], dtype=np.float32)),
        helper.make_node("OneHot", ["targets", "depth", "values"], ["logits"], axis=-1),
        # Read but unused, as the real encoder's flag input.
        helper.make_node("Cast", ["input_1"], ["flag"], to=F),
    ]
    head = "logits"
    if normalized:
        nodes.append(helper.make_node("LogSoftmax", ["logits"], ["normalized"], axis=-1))
        head = "normalized"
    if rank4_output:
        nodes += [helper.make_node("Transpose", [head], ["vocab_major"], perm=[0, 2, 1]),
                  const("axis_t", np.array([2], dtype=np.int64)),
                  helper.make_node("Unsqueeze", ["vocab_major", "axis_t"], [output])]
        out_shape = [1, V, 1, FRAMES]
    else:
        nodes.append(helper.make_node("Identity", [head], [output]))
        out_shape = [1, FRAMES, V]
    m = model(nodes,
              [helper.make_tensor_value_info("melspectrogram_features", F, feature_shape),
               helper.make_tensor_value_info("mel_length", I32, [1]),
               helper.make_tensor_value_info("input_1", F16, [1, 1, 1, 1])],
              [helper.make_tensor_value_info(output, F, out_shape)], name="encoder")
    manifest = ("input melspectrogram_features float32 %s\ninput mel_length int32 1\n"
                "input input_1 float16 1x1x1x1\noutput %s float32 %s\n" %
                ("x".join(map(str, feature_shape)), output, "x".join(map(str, out_shape))))
    return m, manifest


def write_bundle(path, network, manifest_name="coremldata.bin"):
    m, manifest = network
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind ctc test model\n"
                      + manifest, {"model.onnx": m}, manifest_name)


def learn_merges(words):
    """Plain BPE over the corpus, ties broken by the pair's text, so the output never changes."""
    sequences = [[BOUNDARY] + list(w) for w in words]
    merges = []
    for _ in range(MERGES):
        counts = collections.Counter()
        for s in sequences:
            for a, b in zip(s, s[1:]):
                counts[(a, b)] += 1
        if not counts:
            break
        best = min(counts.items(), key=lambda item: (-item[1], item[0]))
        if best[1] < 2 and len(merges) >= MERGES // 2:
            break
        a, b = best[0]
        merges.append((a, b))
        for s in sequences:
            i = 0
            while i + 1 < len(s):
                if s[i] == a and s[i + 1] == b:
                    s[i:i + 2] = [a + b]
                i += 1
    return merges


def vocabulary(merges):
    pieces = ["<unk>", BOUNDARY] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'", "-"]
    for a, b in merges:
        if a + b not in pieces:
            pieces.append(a + b)
    pieces += ["%s<filler%d>" % (BOUNDARY, i) for i in range(VOCAB - len(pieces))]
    assert len(pieces) == VOCAB
    return pieces


def main():
    root = os.path.join(sys.argv[1], "ctc")
    folder = os.path.join(root, "parakeet-ctc-110m-coreml")
    variants = os.path.join(root, "variants")
    write_bundle(os.path.join(folder, "MelSpectrogram.mlmodelc"), mel())
    write_bundle(os.path.join(folder, "AudioEncoder.mlmodelc"), encoder())
    write_bundle(os.path.join(variants, "MelSpectrogramHalf.mlmodelc"), mel(half=True, rank4=True, with_length=False))
    write_bundle(os.path.join(variants, "AudioEncoderRank4.mlmodelc"), encoder(rank4_input=True, rank4_output=True))
    write_bundle(os.path.join(variants, "AudioEncoderNormalized.mlmodelc"), encoder(normalized=True))
    write_bundle(os.path.join(variants, "MelSpectrogramPackage.mlmodelc"), mel(), "model.manifest")

    merges = learn_merges(CORPUS)
    pieces = vocabulary(merges)
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({str(i): p for i, p in enumerate(pieces)}, f, ensure_ascii=False)
    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": 0, "content": "<unk>", "special": True}],
        "normalizer": None,
        "pre_tokenizer": None,
        "model": {"type": "BPE", "unk_token": "<unk>",
                  "vocab": {p: i for i, p in enumerate(pieces)},
                  "merges": ["%s %s" % m for m in merges]},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
