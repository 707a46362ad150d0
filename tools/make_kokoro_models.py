"""Writes the Kokoro engine's test data into <testdata>/kokoro:

- hub/: the files of the hub repository "Corvanti/kokoro-82m-coreml" as the loopback hub serves
  them: ANE, ANE-zh and ANE-ja each with the seven stage bundles (every bundle with the five files a
  complete compiled bundle holds, its "model.mil" carrying the flexible-shape marker), "vocab.json"
  and the variant's default voice (ANE/af_heart.bin, ANE-zh/voices/zf_001.bin,
  ANE-ja/voices/jf_alpha.bin; ANE-zh also g2pw/g2pw.mlmodelc), ANE/af_sky.bin, and the JSON voices
  voices/af_heart.json and voices/af_bella.json at the root (af_bella has no packed form).
- legacy/: the same seven bundles with a "model.mil" that lacks the marker.
- bench/kokoro-82m-coreml/ANE: the same stages (with vocab.json and af_heart.bin) each also spending
  the arithmetic of its part of the 82 M-parameter network per token or frame (HEAVY), with weights
  shared by the layers; what it adds to the outputs stays far below what the echo reads.
- hub/ also holds the front ends' assets, copied from the fixtures of their own generators (see
  frontend_assets).
- vocab.json lists VOCAB (with every symbol the five front ends write) plus members that must be skipped (two characters, a string value, a
  two-scalar character).

The stages echo what they got. albert passes the ids through "bert_dur"; postAlbert answers the
duration (1 + id mod 3) / speed for each token and carries id, position, style_s[0] and 64 x speed in
"d", and id, position and mask in "t_en"; alignment expands every token by its duration; prosody,
noise and vocoder pass the channels on; the tail writes into each 600-sample frame twelve runs of 50
samples, run k holding channel k / 2048:
  0 id (asr), 1 position (asr), 2 mask (asr), 3 id (F0), 4 position (N), 5 style_s[0] (prosody),
  6 style_s[0] (postAlbert), 7 64 x speed, 8 id (noise), 9 style_timbre[0] (noise),
  10 style_timbre[0] (vocoder), 11 zero.
Voice rows: row r has style_timbre[0] = r + 1 and style_s[0] = -(r + 1); value 1 of the timbre half
is the voice's number (VOICES). Every marker is a whole number below 2048, exact in half precision
and readable from 16-bit samples.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "kokoro")
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64

MARKER = "[FlexibleShapeInformation = tuple<string, dict<string, tensor<int32, [?]>>>((\"DefaultShapes\", {}))]"
FRAME = 600
RUNS = 12
SCALE = 2048.0

SYMBOLS = (list("abcdefhijklmnopqrstuvwxyz") + list(";:,.!?—…\"()“” ")
           + ["ɑ", "ɐ", "ɒ", "æ", "β", "ɔ", "ɕ", "ç", "ɖ", "ð", "ʤ", "ə", "ɚ", "ɛ", "ɜ", "ɟ", "ɡ", "ɥ",
              "ɨ", "ɪ", "ʝ", "ɯ", "ɰ", "ŋ", "ɳ", "ɲ", "ɴ", "ø", "ɸ", "θ", "œ", "ɹ", "ɾ", "ɻ", "ʁ", "ɽ",
              "ʂ", "ʃ", "ʈ", "ʧ", "ʊ", "ʋ", "ʌ", "ɣ", "ɤ", "χ", "ʎ", "ʒ", "ʔ", "ˈ", "ˌ", "ː", "ʰ", "ʲ",
              "↓", "→", "↗", "↘", "ᵻ", "é", "\u0301"])
# Ids spread up to 177 like the real vocabulary's; a few gaps.
VOCAB = {s: 1 + (i * 7) % 177 for i, s in enumerate(SYMBOLS)}
assert len(set(VOCAB.values())) == len(VOCAB)
# What the five front ends write beyond those, from 178 on: the multilingual G2P fixture's upper-
# case answers, the Mandarin bopomofo, compound-final and tone symbols, and the Japanese, Spanish
# and French phones.
FRONTEND_SYMBOLS = (list("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + list("12345/'-gx")
                    + [chr(c) for c in range(0x3105, 0x312A)] + ["ㄭ"]
                    + list("万中为云元十压又外应我文月王瓮用穵要言阳阴")
                    + ["ʑ", "ʨ", "ʦ", "ä", "ʏ", "\u032f", "ˑ", "ʷ", "ɫ", "ɱ", "ʍ", "ɬ", "ɮ", "ẽ", "õ", "ĩ", "ũ", "ɘ", "ɵ", "ɞ", "ɶ", "ʉ",
                       "ɧ", "ɦ", "ɺ", "ʙ", "ʀ", "ʜ", "ʢ", "ʡ", "ɕ", "ʂ", "ɭ", "ɳ", "ʐ", "ɻ", "ç", "è", "à",
                       "ù", "â", "ê", "î", "ô", "û", "ë", "ï", "ü", "ÿ", "ñ", "á", "í", "ó", "ú", "œ", "̃"])
for extra in FRONTEND_SYMBOLS:
    if extra not in VOCAB:
        VOCAB[extra] = 178 + len([v for v in VOCAB.values() if v >= 178])
assert len(set(VOCAB.values())) == len(VOCAB) and max(VOCAB.values()) < 2048
VOICES = {"af_heart": 1, "af_sky": 2, "af_bella": 3, "zf_001": 4, "jf_alpha": 5, "ef_dora": 6, "ff_siwis": 7}

STAGES = ["KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody", "KokoroNoise_v2",
          "KokoroVocoder", "KokoroTail_v2"]


def const(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def albert():
    return model(
        [node("Mul", ["input_ids", "attention_mask"], ["masked"]),
         node("Cast", ["masked"], ["masked_f"], to=F),
         node("Unsqueeze", ["masked_f", "ax2"], ["bert_dur"])],
        [vi("input_ids", I32, [1, "L"]), vi("attention_mask", I32, [1, "L"])],
        [vi("bert_dur", F, [1, "L", 1])],
        [const("ax2", [2])])


def post_albert():
    nodes = [
        node("Cast", ["bert_dur"], ["b"], to=F),
        node("Squeeze", ["b", "ax2"], ["id"]),                      # [1, L]
        node("Cast", ["speed"], ["spd"], to=F),                     # [1]
        node("Mod", ["id", "three"], ["idm"], fmod=1),
        node("Add", ["idm", "onef"], ["dur1"]),
        node("Div", ["dur1", "spd"], ["duration"]),
        node("Shape", ["input_ids"], ["ishape"]),
        node("Gather", ["ishape", "one"], ["L"], axis=0),
        node("Range", ["zero", "L", "one"], ["r"]),
        node("Cast", ["r"], ["rf"], to=F),
        node("Unsqueeze", ["rf", "ax0"], ["pos"]),                  # [1, L]
        node("Mul", ["pos", "zerof"], ["zeros"]),
        node("Cast", ["style_s"], ["s"], to=F),
        node("Slice", ["s", "s0lo", "s0hi", "ax1"], ["s0"]),        # [1, 1]
        node("Add", ["zeros", "s0"], ["s0row"]),
        node("Mul", ["spd", "sixtyfour"], ["spd64"]),
        node("Add", ["zeros", "spd64"], ["spdrow"]),
        node("Cast", ["input_ids"], ["idsf"], to=F),
        node("Cast", ["attention_mask"], ["maskf"], to=F),
    ]
    for ch in ["id", "pos", "s0row", "spdrow"]:
        nodes.append(node("Unsqueeze", [ch, "ax2"], [ch + "_d"]))
    nodes.append(node("Concat", ["id_d", "pos_d", "s0row_d", "spdrow_d"], ["d"], axis=2))
    for ch in ["idsf", "pos", "maskf", "zeros"]:
        nodes.append(node("Unsqueeze", [ch, "ax1"], [ch + "_t"]))
    nodes.append(node("Concat", ["idsf_t", "pos_t", "maskf_t", "zeros_t"], ["t_en"], axis=1))
    return model(
        nodes,
        [vi("bert_dur", F16, [1, "L", 1]), vi("input_ids", I32, [1, "L"]), vi("style_s", F16, [1, 128]),
         vi("speed", F16, [1]), vi("attention_mask", I32, [1, "L"])],
        [vi("duration", F, [1, "L"]), vi("d", F, [1, "L", 4]), vi("t_en", F, [1, 4, "L"])],
        [const("ax0", [0]), const("ax1", [1]), const("ax2", [2]), const("zero", 0), const("one", 1),
         const("s0lo", [0]), const("s0hi", [1]), const("three", 3.0, np.float32), const("onef", 1.0, np.float32),
         const("zerof", 0.0, np.float32), const("sixtyfour", 64.0, np.float32)])


def alignment():
    return model(
        [node("Cast", ["pred_dur"], ["pd2"], to=F),
         node("Squeeze", ["pd2", "ax0"], ["pd"]),                   # [D]
         node("CumSum", ["pd", "zero"], ["ends"]),
         node("Sub", ["ends", "pd"], ["starts"]),
         node("ReduceSum", ["pd"], ["T"], keepdims=0),
         node("Range", ["zerof", "T", "onef"], ["frames"]),         # [T]
         node("Unsqueeze", ["starts", "ax1"], ["starts_c"]),        # [D, 1]
         node("Unsqueeze", ["ends", "ax1"], ["ends_c"]),
         node("Unsqueeze", ["frames", "ax0"], ["frames_r"]),        # [1, T]
         node("Less", ["frames_r", "ends_c"], ["before_end"]),
         node("Less", ["frames_r", "starts_c"], ["before_start"]),
         node("Not", ["before_start"], ["after_start"]),
         node("And", ["before_end", "after_start"], ["inside"]),
         node("Cast", ["inside"], ["A"], to=F),                     # [D, T]
         node("Cast", ["d"], ["df"], to=F),
         node("Transpose", ["df"], ["dt"], perm=[0, 2, 1]),         # [1, 4, L]
         node("MatMul", ["dt", "A"], ["en"]),
         node("Cast", ["t_en"], ["tf"], to=F),
         node("MatMul", ["tf", "A"], ["asr"])],
        [vi("pred_dur", I32, [1, "D"]), vi("d", F16, [1, "L", 4]), vi("t_en", F16, [1, 4, "L"])],
        [vi("en", F, [1, 4, "T"]), vi("asr", F, [1, 4, "T"])],
        [const("ax0", [0]), const("ax1", [1]), const("zero", 0), const("zerof", 0.0, np.float32),
         const("onef", 1.0, np.float32)])


def prosody():
    return model(
        [node("Cast", ["en"], ["e"], to=F),
         node("Slice", ["e", "c0", "c1", "ax1"], ["f0c"]),           # [1, 1, T]
         node("Squeeze", ["f0c", "ax1"], ["F0"]),                   # [1, T]
         node("Slice", ["e", "c1", "c2", "ax1"], ["posc"]),
         node("Slice", ["e", "c2", "c4", "ax1"], ["rest"]),         # style_s via d, speed
         node("Mul", ["posc", "zerof"], ["zeros"]),
         node("Cast", ["style_s"], ["s"], to=F),
         node("Slice", ["s", "c0", "c1", "ax1"], ["s0"]),            # [1, 1]
         node("Unsqueeze", ["s0", "ax2"], ["s0c"]),
         node("Add", ["zeros", "s0c"], ["s0row"]),
         node("Concat", ["posc", "s0row", "rest"], ["N"], axis=1)],   # [1, 4, T]
        [vi("en", F16, [1, 4, "T"]), vi("style_s", F16, [1, 128])],
        [vi("F0", F, [1, "T"]), vi("N", F, [1, 4, "T"])],
        [const("c0", [0]), const("c1", [1]), const("c2", [2]), const("c4", [4]), const("ax1", [1]),
         const("ax2", [2]), const("zerof", 0.0, np.float32)])


def noise():
    return model(
        [node("Unsqueeze", ["F0_curve", "ax1"], ["x_source_0"]),   # [1, 1, T]
         node("Mul", ["x_source_0", "zerof"], ["zeros"]),
         node("Slice", ["style_timbre", "c0", "c1", "ax1"], ["t0"]),
         node("Unsqueeze", ["t0", "ax2"], ["t0c"]),
         node("Add", ["zeros", "t0c"], ["x_source_1"])],
        [vi("F0_curve", F, [1, "T"]), vi("style_timbre", F, [1, 128])],
        [vi("x_source_0", F, [1, 1, "T"]), vi("x_source_1", F, [1, 1, "T"])],
        [const("c0", [0]), const("c1", [1]), const("ax1", [1]), const("ax2", [2]),
         const("zerof", 0.0, np.float32)])


def vocoder():
    return model(
        [node("Cast", ["asr"], ["a"], to=F),
         node("Slice", ["a", "c0", "c3", "ax1"], ["a3"]),            # id, position, mask
         node("Cast", ["F0_curve"], ["f0"], to=F),
         node("Unsqueeze", ["f0", "ax1"], ["f0c"]),
         node("Cast", ["N_pred"], ["n"], to=F),
         node("Cast", ["x_source_0"], ["x0"], to=F),
         node("Cast", ["x_source_1"], ["x1"], to=F),
         node("Mul", ["x0", "zerof"], ["zeros"]),
         node("Cast", ["style_timbre"], ["t"], to=F),
         node("Slice", ["t", "c0", "c1", "ax1"], ["t0"]),
         node("Unsqueeze", ["t0", "ax2"], ["t0c"]),
         node("Add", ["zeros", "t0c"], ["t0row"]),
         node("Concat", ["a3", "f0c", "n", "x0", "x1", "t0row", "zeros"], ["x_pre"], axis=1)],  # [1, 12, T]
        [vi("asr", F16, [1, 4, "T"]), vi("F0_curve", F16, [1, "T"]), vi("N_pred", F16, [1, 4, "T"]),
         vi("x_source_0", F16, [1, 1, "T"]), vi("x_source_1", F16, [1, 1, "T"]),
         vi("style_timbre", F16, [1, 128])],
        [vi("x_pre", F, [1, RUNS, "T"])],
        [const("c0", [0]), const("c1", [1]), const("c3", [3]), const("ax1", [1]), const("ax2", [2]),
         const("zerof", 0.0, np.float32)])


def tail():
    return model(
        [node("Div", ["x_pre", "scale"], ["scaled"]),
         node("Transpose", ["scaled"], ["tk"], perm=[0, 2, 1]),     # [1, T, 12]
         node("Unsqueeze", ["tk", "ax3"], ["tk1"]),
         node("Expand", ["tk1", "runshape"], ["runs"]),             # [1, T, 12, 50]
         node("Reshape", ["runs", "flat"], ["audio"])],
        [vi("x_pre", F, [1, RUNS, "T"])],
        [vi("audio", F, [1, "S"])],
        [const("scale", SCALE, np.float32), const("ax3", [3]), const("runshape", [1, 1, 1, FRAME // RUNS]),
         const("flat", [1, -1])])


MANIFESTS = {
    "KokoroAlbert": ("input input_ids int32 1x1..512\ninput attention_mask int32 1x1..512\n"
                     "output bert_dur float32 1x1..512x1\n"),
    "KokoroPostAlbert": ("input bert_dur float16 1x1..512x1\ninput input_ids int32 1x1..512\n"
                         "input style_s float16 1x128\ninput speed float16 1\ninput attention_mask int32 1x1..512\n"
                         "output duration float32 1x1..512\noutput d float32 1x1..512x4\n"
                         "output t_en float32 1x4x1..512\n"),
    "KokoroAlignment": ("input pred_dur int32 1x1..512\ninput d float16 1x1..512x4\ninput t_en float16 1x4x1..512\n"
                        "output en float32 1x4x1..\noutput asr float32 1x4x1..\n"),
    "KokoroProsody": ("input en float16 1x4x1..2000\ninput style_s float16 1x128\n"
                      "output F0 float32 1x1..2000\noutput N float32 1x4x1..2000\n"),
    "KokoroNoise_v2": ("input F0_curve float32 1x1..2000\ninput style_timbre float32 1x128\n"
                       "output x_source_0 float32 1x1x1..2000\noutput x_source_1 float32 1x1x1..2000\n"),
    "KokoroVocoder": ("input asr float16 1x4x1..2000\ninput F0_curve float16 1x1..2000\n"
                      "input N_pred float16 1x4x1..2000\ninput x_source_0 float16 1x1x1..2000\n"
                      "input x_source_1 float16 1x1x1..2000\ninput style_timbre float16 1x128\n"
                      f"output x_pre float32 1x{RUNS}x1..2000\n"),
    "KokoroTail_v2": f"input x_pre float32 1x{RUNS}x1..2000\noutput audio float32 1x1..1200000\n",
}
NETWORKS = {"KokoroAlbert": albert, "KokoroPostAlbert": post_albert, "KokoroAlignment": alignment,
            "KokoroProsody": prosody, "KokoroNoise_v2": noise, "KokoroVocoder": vocoder, "KokoroTail_v2": tail}


# Per stage: (row source, width, feed-forward width, layers): rows are tokens or frames. Roughly the
# real network's multiply-adds per row: the 12 shared ALBERT layers per token, the text encoder and
# duration predictor per token, the F0/N predictor, the harmonic source, the decoder and the
# upsampling generator per frame.
HEAVY = {
    "KokoroAlbert": ("input_ids", "bert_dur", 768, 2048, 12),
    "KokoroPostAlbert": ("input_ids", "duration", 512, 2048, 5),
    "KokoroProsody": ("en", "F0", 512, 1024, 5),
    "KokoroNoise_v2": ("F0_curve", "x_source_0", 256, 512, 2),
    "KokoroVocoder": ("asr", "x_pre", 1024, 2048, 10),
    "KokoroTail_v2": ("x_pre", "audio", 768, 2048, 7),
}


def heavy(network, stem):
    """The stage plus K layers (attention-sized projections and a feed-forward) over one row per token
    or frame of its main output, whose mean, scaled by 1e-7, is added to that output."""
    rows_from, out, h, ff, layers = HEAVY[stem]
    g = network.graph
    rng = np.random.default_rng(11)
    w = lambda name, *shape: numpy_helper.from_array((rng.standard_normal(shape) * (1.0 / np.sqrt(shape[0])))
                                                     .astype(np.float32), name)
    g.initializer.extend([w("hw_proj", h, h), w("hw_up", h, ff), w("hw_down", ff, h),
                          const("hw_seed", np.ones((1, h)), np.float32), const("hw_tiny", 1e-7, np.float32),
                          const("hw_m1", [-1]), const("hw_one", [1])])
    # The stage's own output is renamed so that the sum takes its name.
    for n in g.node:
        n.output[:] = [out + "_raw" if o == out else o for o in n.output]
        n.input[:] = [out + "_raw" if i == out else i for i in n.input]
    # One row per token or frame: the last dimension of `rows_from`.
    nodes = [node("Shape", [rows_from], ["hw_shape"]),
             node("Slice", ["hw_shape", "hw_m1", "hw_big"], ["hw_last"]),
             node("Concat", ["hw_last", "hw_one"], ["hw_rows_shape"], axis=0),
             node("Expand", ["hw_col", "hw_rows_shape"], ["hw_rows"]),     # [N, 1]
             node("MatMul", ["hw_rows", "hw_seed"], ["hw_x0"])]            # [N, h]
    g.initializer.extend([const("hw_big", [1 << 30]), const("hw_col", np.full((1, 1), 0.01), np.float32)])
    x = "hw_x0"
    for i in range(layers):
        p = f"hw{i}_"
        nodes += [node("MatMul", [x, "hw_proj"], [p + "q"]), node("MatMul", [p + "q", "hw_proj"], [p + "k"]),
                  node("MatMul", [p + "k", "hw_proj"], [p + "v"]), node("MatMul", [p + "v", "hw_proj"], [p + "o"]),
                  node("Tanh", [p + "o"], [p + "a"]),
                  node("MatMul", [p + "a", "hw_up"], [p + "u"]), node("Relu", [p + "u"], [p + "r"]),
                  node("MatMul", [p + "r", "hw_down"], [p + "d"]), node("Tanh", [p + "d"], [p + "y"])]
        x = p + "y"
    nodes += [node("ReduceMean", [x], ["hw_mean"], keepdims=0), node("Mul", ["hw_mean", "hw_tiny"], ["hw_nudge"]),
              node("Add", [out + "_raw", "hw_nudge"], [out])]
    g.node.extend(nodes)
    from onnx import checker
    checker.check_model(network)
    return network


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def stage_bundle(path, stem, legacy, bench=False):
    manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata author Sonalith tests\n" + MANIFESTS[stem]
    network = NETWORKS[stem]()
    if bench and stem in HEAVY:
        network = heavy(network, stem)
    testmodels.bundle(path, manifest, {"model.onnx": network})
    program = "program(1.0)\nfunc main() {\n"
    if not legacy:
        program += "  " + MARKER + "\n"
    write_file(os.path.join(path, "model.mil"), program + "}\n")
    write_file(os.path.join(path, "metadata.json"), json.dumps([{"shortDescription": stem}]))
    write_file(os.path.join(path, "weights", "weight.bin"), b"\0" * 64)
    write_file(os.path.join(path, "analytics", "coremldata.bin"), b"\0" * 16)


def voice(number):
    rows = np.zeros((510, 256), np.float32)
    rows[:, 0] = np.arange(1, 511)
    rows[:, 1] = number
    rows[:, 2:128] = np.linspace(-0.5, 0.5, 126, dtype=np.float32)
    rows[:, 128] = -np.arange(1, 511)
    rows[:, 129:] = 0.25
    return rows


def voice_json(rows):
    return json.dumps({str(r + 1): [float(v) for v in rows[r]] for r in range(510)})


JIEBA_FIXTURE = os.path.join("jieba", "random")


def copy_file(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)


def copy_tree(source, target):
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target)


def frontend_assets(hub):
    """The front ends' files where the hub keeps them, from the fixtures of their own generators
    (tools/CMakeLists.txt runs those first): the three lexicon caches and the shared G2P bundles at
    the root, the Mandarin dictionaries and segmenter tables in ANE-zh/assets, the g2pW texts in
    ANE-zh/g2pw with the real g2pW bundle in place of the placeholder, the Japanese dictionary and
    word list in ANE-ja/assets; the Spanish and French default voices in ANE."""
    data = os.path.dirname(OUT)
    copy_file(os.path.join(data, "english", "small", "us_lexicon_cache.json"), os.path.join(hub, "us_lexicon_cache.json"))
    for name in ["fr_lexicon_cache.json", "es_lexicon_cache.json"]:
        copy_file(os.path.join(data, "romance", "small", name), os.path.join(hub, name))
    shared = os.path.join(data, "tts", "cache", "Models", "kokoro")
    for name in sorted(os.listdir(shared)):
        source = os.path.join(shared, name)
        (copy_tree if os.path.isdir(source) else copy_file)(source, os.path.join(hub, name))
        if name.startswith("Multilingual"):  # complete as the downloader checks compiled bundles
            for part in ["model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"]:
                write_file(os.path.join(hub, name, part), b"\0")
    mandarin = os.path.join(data, "mandarin")
    for name in ["pinyin_single.bin", "pinyin_phrases.bin"]:
        copy_file(os.path.join(mandarin, name), os.path.join(hub, "ANE-zh", "assets", name))
    for name in ["jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"]:
        copy_file(os.path.join(mandarin, JIEBA_FIXTURE, name), os.path.join(hub, "ANE-zh", "assets", name))
    g2pw = os.path.join(data, "g2pw")
    for name in ["vocab.txt", "POLYPHONIC_CHARS.txt"]:
        copy_file(os.path.join(g2pw, name), os.path.join(hub, "ANE-zh", "g2pw", name))
    bundle = os.path.join(hub, "ANE-zh", "g2pw", "g2pw.mlmodelc")
    for name in os.listdir(os.path.join(g2pw, "g2pw.mlmodelc")):
        copy_file(os.path.join(g2pw, "g2pw.mlmodelc", name), os.path.join(bundle, name))
    japanese = os.path.join(data, "japanese", "small")
    for name in ["sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"]:
        copy_file(os.path.join(japanese, name), os.path.join(hub, "ANE-ja", "assets", name))
    for name in ["ef_dora", "ff_siwis"]:
        write_file(os.path.join(hub, "ANE", name + ".bin"), voice(VOICES[name]).tobytes())


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    hub = os.path.join(OUT, "hub")
    vocab = dict(VOCAB)
    vocab.update({"ab": 200, "ʔʔ": 201, "x": "not a number", "e\u0301": 202, "": 203})
    vocab_text = json.dumps(vocab, ensure_ascii=False)
    for sub in ["ANE", "ANE-zh", "ANE-ja"]:
        for stem in STAGES:
            stage_bundle(os.path.join(hub, sub, stem + ".mlmodelc"), stem, legacy=False)
        write_file(os.path.join(hub, sub, "vocab.json"), vocab_text)
    for stem in STAGES:
        stage_bundle(os.path.join(OUT, "legacy", stem + ".mlmodelc"), stem, legacy=True)
    bench = os.path.join(OUT, "bench", "kokoro-82m-coreml", "ANE")
    for stem in STAGES:
        stage_bundle(os.path.join(bench, stem + ".mlmodelc"), stem, legacy=False, bench=True)
    write_file(os.path.join(bench, "vocab.json"), vocab_text)
    write_file(os.path.join(bench, "af_heart.bin"), voice(VOICES["af_heart"]).tobytes())
    write_file(os.path.join(hub, "ANE", "af_heart.bin"), voice(VOICES["af_heart"]).tobytes())
    write_file(os.path.join(hub, "ANE", "af_sky.bin"), voice(VOICES["af_sky"]).tobytes())
    write_file(os.path.join(hub, "ANE-zh", "voices", "zf_001.bin"), voice(VOICES["zf_001"]).tobytes())
    write_file(os.path.join(hub, "ANE-ja", "voices", "jf_alpha.bin"), voice(VOICES["jf_alpha"]).tobytes())
    g2pw = os.path.join(hub, "ANE-zh", "g2pw", "g2pw.mlmodelc")
    for f in ["coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"]:
        write_file(os.path.join(g2pw, f), b"g2pw")
    write_file(os.path.join(hub, "voices", "af_heart.json"), voice_json(voice(VOICES["af_heart"])))
    write_file(os.path.join(hub, "voices", "af_bella.json"), voice_json(voice(VOICES["af_bella"])))
    frontend_assets(hub)
    write_file(os.path.join(OUT, "vocab-symbols.json"), json.dumps(VOCAB, ensure_ascii=False))
    write_file(os.path.join(OUT, "stamp"), "ok\n")


main()
