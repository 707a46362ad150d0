"""Writes the StyleTTS2 engine's test data into <testdata>/styletts2:

- hub/: the files of "Corvanti/StyleTTS-2-coreml" as the loopback hub serves them, under
  "iteration_3/compiled": the eight default bundles and the six bucket bundles (BERT and sampler for
  64, 128 and 256 tokens), at the engine's feature names and shapes. Several-output models list
  their outputs out of name order, so only sorting assigns them right.
- kokoro-hub/: the G2P files of "Corvanti/kokoro-82m-coreml" and "us_lexicon_cache.json".
- variants/: a BERT whose d_en is [1, 512, 64] for 57 tokens, and a duration predictor with a third
  output.
- reference.wav: one second of 24 kHz mono 16-bit speech-like sound, the reference recording.
- bench/styletts2/: the default set and the 128 and 256 buckets with the real network's widths
  (512 text channels, 768 BERT channels, 512 d_en channels, 640 prosody channels), each also
  spending roughly the real stage's multiply-adds per token or frame (HEAVY); what that adds to the
  outputs stays far below what the echo carries.

The models echo what they got, so the audio tells what went in:
  text encoder: t_en channels = id, position, input length, text mask;
  BERT: hidden states [1, T, C] = id, mask, 1, position x mask; d_en [1, C, T] = id, mask, position, 1;
  reference encoder: style = per-band mean (80), max (80), min (80) of the mel, then 16 x frames;
  sampler: style = Σid, Σmask, T, Σposition·mask, then for i ≥ 4
           features[i] + noise_init[i] + Σ_r (r + 1) · noises_aux[r, i];
  duration predictor: d [1, N, C] = id, position, s[0], mask; logits [1, N, 50] = 40 · (id mod 5 − k − ½),
           so token durations are id mod 5 (at least 1);
  F0/N/harmonic: F0 = en channel 0, N = en channel 1, each twice per frame; the harmonic source gives
           every frame 300 values: s128, s128, s128[0..43];
  decoder front: x_pre [1, 512, 2F] = asr channels 0..2 twice per frame, F0, N, ref128 (128), zeros;
  upsampler: per frame 300 samples: x_pre channels 0..4 (id, position, length, F0, N), ref128 (128),
           the frame's harmonic source values 0..127 (s128), x_pre channels 5..43 (ref128 via the front).
"""
import json
import math
import os
import shutil
import struct
import sys
import wave

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "styletts2")
F = TensorProto.FLOAT
I32 = TensorProto.INT32
SUB = "iteration_3/compiled"
K = 50
FRAME = 300


def c(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def n(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


COMMON = [c("ax0", [0]), c("ax1", [1]), c("ax2", [2]), c("ax3", [3]), c("zero", 0), c("one", 1),
          c("zerof", 0.0, np.float32), c("onef", 1.0, np.float32), c("big", [1 << 30]),
          c("i0", [0]), c("i1", [1]), c("i2", [2]), c("i3", [3]), c("i4", [4]), c("i5", [5]),
          c("i44", [44]), c("i128", [128]), c("i256", [256]), c("step2", [2])]


def pad_axis(src, out, axis, rank, have, width):
    """Zeros after `have` entries of `axis` up to `width`."""
    if width == have:
        return [n("Identity", [src], [out])]
    pads = [0] * (2 * rank)
    pads[rank + axis] = width - have
    name = out + "_pads"
    return [n("Constant", [], [name], value=numpy_helper.from_array(np.array(pads, np.int64), name)),
            n("Pad", [src, name], [out])]


def positions(src, out):
    """[1, L] float positions 0..L-1 of a [1, L] input."""
    return [n("Shape", [src], [out + "_s"]), n("Gather", [out + "_s", "one"], [out + "_l"], axis=0),
            n("Range", ["zero", out + "_l", "one"], [out + "_r"]), n("Cast", [out + "_r"], [out + "_rf"], to=F),
            n("Unsqueeze", [out + "_rf", "ax0"], [out])]


def stack(names, out, axis, unsq):
    nodes = [n("Unsqueeze", [x, unsq], [x + "_u" + out]) for x in names]
    return nodes + [n("Concat", [x + "_u" + out for x in names], [out], axis=axis)]


def text_encoder(ct):
    nodes = [n("Cast", ["tokens"], ["ids"], to=F)] + positions("tokens", "pos") + [
        n("Mul", ["ids", "zerof"], ["zeros"]),
        n("Cast", ["input_lengths"], ["len"], to=F), n("Add", ["zeros", "len"], ["lenrow"])]
    nodes += stack(["ids", "pos", "lenrow", "text_mask"], "t4", 1, "ax1")
    nodes += pad_axis("t4", "t_en", 1, 3, 4, ct)
    return model(nodes, [vi("tokens", I32, [1, "N"]), vi("input_lengths", I32, [1]), vi("text_mask", F, [1, "N"])],
                 [vi("t_en", F, [1, ct, "N"])], COMMON)


def bert(t, cb, cd, bad=False):
    nodes = [n("Cast", ["tokens"], ["ids"], to=F), n("Cast", ["attention_mask"], ["mask"], to=F)]
    nodes += positions("tokens", "pos")
    nodes += [n("Mul", ["ids", "zerof"], ["zeros"]), n("Add", ["zeros", "onef"], ["ones"]),
              n("Mul", ["pos", "mask"], ["posmask"])]
    nodes += stack(["ids", "mask", "ones", "posmask"], "h4", 2, "ax2")
    nodes += pad_axis("h4", "bert_dur", 2, 3, 4, cb)
    if bad:
        cd_shape = [1, 512, 64]
        nodes += [n("ConstantOfShape", ["bad_shape"], ["d_en"])]
        extra = [c("bad_shape", cd_shape)]
    else:
        cd_shape = [1, cd, t]
        nodes += stack(["ids", "mask", "pos", "ones"], "d4", 1, "ax1")
        nodes += pad_axis("d4", "d_en", 1, 3, 4, cd)
        extra = []
    # d_en is listed first: only the sort by name puts the hidden states first.
    return model(nodes, [vi("tokens", I32, [1, t]), vi("attention_mask", I32, [1, t])],
                 [vi("d_en", F, cd_shape), vi("bert_dur", F, [1, t, cb])], COMMON + extra)


def ref_encoder():
    nodes = [n("ReduceMean", ["mel"], ["mean3"], axes=[3], keepdims=0),
             n("ReduceMax", ["mel"], ["max3"], axes=[3], keepdims=0),
             n("ReduceMin", ["mel"], ["min3"], axes=[3], keepdims=0),
             n("Reshape", ["mean3", "flat80"], ["mean"]), n("Reshape", ["max3", "flat80"], ["max"]),
             n("Reshape", ["min3", "flat80"], ["min"]),
             n("Shape", ["mel"], ["ms"]), n("Slice", ["ms", "i3", "i4"], ["fr"]), n("Cast", ["fr"], ["frf"], to=F),
             n("Expand", ["frf", "sixteen"], ["fr16"]),
             n("Concat", ["mean", "max", "min", "fr16"], ["ref_s"], axis=1)]
    return model(nodes, [vi("mel", F, [1, 1, 80, "T"])], [vi("ref_s", F, [1, 256])],
                 COMMON + [c("flat80", [1, 80]), c("sixteen", [1, 16])])


def sampler(t, cb):
    nodes = [n("Reshape", ["noise_init", "flat256"], ["ni"]),
             n("Reshape", ["noises_aux", "rows4"], ["aux"]),
             n("MatMul", ["weights4", "aux"], ["auxw"]),
             n("Add", ["features", "ni"], ["b1"]), n("Add", ["b1", "auxw"], ["body"]),
             n("Slice", ["embedding", "i0", "i4", "ax2"], ["emb4"]),
             n("ReduceSum", ["emb4", "ax1"], ["stats"], keepdims=0),
             n("Slice", ["body", "i4", "i256", "ax1"], ["rest"]),
             n("Concat", ["stats", "rest"], ["s_pred"], axis=1)]
    return model(nodes, [vi("noise_init", F, [1, 1, 256]), vi("noises_aux", F, [4, 1, 1, 256]),
                         vi("embedding", F, [1, t, cb]), vi("features", F, [1, 256])],
                 [vi("s_pred", F, [1, 256])],
                 COMMON + [c("flat256", [1, 256]), c("rows4", [4, 256]),
                           c("weights4", [[1.0, 2.0, 3.0, 4.0]], np.float32)])


def duration_predictor(cd, cp, extra=False):
    nodes = [n("Slice", ["d_en", "i0", "i1", "ax1"], ["id3"]), n("Squeeze", ["id3", "ax1"], ["id"]),
             n("Slice", ["d_en", "i1", "i2", "ax1"], ["mask3"]), n("Squeeze", ["mask3", "ax1"], ["mask"]),
             n("Slice", ["d_en", "i2", "i3", "ax1"], ["pos3"]), n("Squeeze", ["pos3", "ax1"], ["pos"]),
             n("Slice", ["s", "i0", "i1", "ax1"], ["s0"]), n("Mul", ["id", "zerof"], ["zeros"]),
             n("Add", ["zeros", "s0"], ["s0row"])]
    nodes += stack(["id", "pos", "s0row", "mask"], "d4", 2, "ax2")
    nodes += pad_axis("d4", "d", 2, 3, 4, cp)
    nodes += [n("Mod", ["id", "five"], ["m"], fmod=1), n("Unsqueeze", ["m", "ax2"], ["m3"]),
              n("Sub", ["m3", "ks"], ["diff"]), n("Sub", ["diff", "half"], ["centred"]),
              n("Mul", ["centred", "forty"], ["logits"])]
    outputs = [vi("logits", F, [1, "N", K]), vi("d", F, [1, "N", cp])]
    if extra:
        nodes.append(n("Identity", ["s"], ["zeta"]))
        outputs.append(vi("zeta", F, [1, 128]))
    return model(nodes, [vi("d_en", F, [1, cd, "N"]), vi("s", F, [1, 128]), vi("text_mask", F, [1, "N"])], outputs,
                 COMMON + [c("five", 5.0, np.float32), c("ks", np.arange(K, dtype=np.float32), np.float32),
                           c("half", 0.5, np.float32), c("forty", 40.0, np.float32)])


def twice(src, out, shape_name):
    """[1, C, F] → [1, C·2F] or the like: every frame twice, reshaped by `shape_name`."""
    return [n("Unsqueeze", [src, "ax3"], [out + "_u"]), n("Expand", [out + "_u", "pair"], [out + "_e"]),
            n("Reshape", [out + "_e", shape_name], [out])]


def f0n():
    nodes = [n("Slice", ["en", "i0", "i1", "ax1"], ["ch0"]), n("Slice", ["en", "i1", "i2", "ax1"], ["ch1"])]
    nodes += twice("ch0", "F0_pred", "row") + twice("ch1", "N_pred", "row")
    nodes += [n("Slice", ["s", "i0", "i44", "ax1"], ["s44"]), n("Concat", ["s", "s", "s44"], ["s300"], axis=1),
              n("Mul", ["ch0", "zerof"], ["z3"]), n("Reshape", ["z3", "col"], ["zcol"]),
              n("Add", ["zcol", "s300"], ["perframe"]), n("Reshape", ["perframe", "har_shape"], ["har_source"])]
    return model(nodes, [vi("en", F, [1, "C", "F"]), vi("s", F, [1, 128])],
                 [vi("har_source", F, [1, 1, "H"]), vi("N_pred", F, [1, "X"]), vi("F0_pred", F, [1, "X"])],
                 COMMON + [c("pair", [1, 1, 1, 2]), c("row", [1, -1]), c("col", [-1, 1]), c("har_shape", [1, 1, -1])])


def decoder_pre(ct):
    nodes = [n("Slice", ["asr", "i0", "i3", "ax1"], ["a3"])] + twice("a3", "a3x2", "three_rows")
    nodes += [n("Unsqueeze", ["f0_pred", "ax1"], ["f0c"]), n("Unsqueeze", ["n_pred", "ax1"], ["nc"]),
              n("Mul", ["f0c", "zerof"], ["zrow"]), n("Unsqueeze", ["ref", "ax2"], ["refc"]),
              n("Add", ["zrow", "refc"], ["refx"]), n("Concat", ["a3x2", "f0c", "nc", "refx"], ["x133"], axis=1)]
    nodes += pad_axis("x133", "x_pre", 1, 3, 133, 512)
    return model(nodes, [vi("asr", F, [1, ct, "F"]), vi("f0_pred", F, [1, "X"]), vi("n_pred", F, [1, "X"]),
                         vi("ref", F, [1, 128])],
                 [vi("x_pre", F, [1, 512, "X"])], COMMON + [c("pair", [1, 1, 1, 2]), c("three_rows", [1, 3, -1])])


def decoder_upsample():
    nodes = [n("Slice", ["x_pre", "i0", "big", "ax2", "step2"], ["even"]), n("Squeeze", ["even", "ax0"], ["e2"]),
             n("Transpose", ["e2"], ["fe"], perm=[1, 0]),
             n("Slice", ["fe", "i0", "i5", "ax1"], ["c5"]), n("Slice", ["fe", "i5", "i44", "ax1"], ["c39"]),
             n("Slice", ["c5", "i0", "i1", "ax1"], ["one_col"]), n("Mul", ["one_col", "zerof"], ["zcol"]),
             n("Add", ["zcol", "ref"], ["refF"]),
             n("Reshape", ["har_source", "frames300"], ["har2"]), n("Slice", ["har2", "i0", "i128", "ax1"], ["har128"]),
             n("Concat", ["c5", "refF", "har128", "c39"], ["perframe"], axis=1),
             n("Reshape", ["perframe", "row"], ["audio"])]
    return model(nodes, [vi("x_pre", F, [1, 512, "X"]), vi("ref", F, [1, 128]), vi("har_source", F, [1, 1, "H"])],
                 [vi("audio", F, [1, "S"])], COMMON + [c("frames300", [-1, FRAME]), c("row", [1, -1])])


# Per stage: (input whose last axis counts the rows, output that takes the nudge, width, feed-forward
# width, layers): roughly the real network's multiply-adds per token or frame.
HEAVY = {
    "text_encoder": ("tokens", "t_en", 512, 1024, 3),
    "bert": ("tokens", "bert_dur", 768, 2048, 12),
    "ref_encoder": ("mel", "ref_s", 512, 1024, 2),
    "sampler": ("embedding_rows", "s_pred", 512, 2048, 15),
    "duration_predictor": ("d_en", "d", 512, 1024, 3),
    "f0n": ("en", "F0_pred", 512, 2048, 6),
    "decoder_pre": ("f0_pred", "x_pre", 1024, 2048, 3),
    "decoder_upsample": ("x_pre", "audio", 1024, 2048, 5),
}


def heavy(network, stage):
    """Adds `layers` projection and feed-forward blocks over one row per token or frame; their mean
    times 1e-7 goes into the stage's output. Weights are tiled from a small random block (folded
    once at load), so the files stay small."""
    rows_from, out, h, ff, layers = HEAVY[stage]
    g = network.graph
    rng = np.random.default_rng(7)
    block = lambda name: numpy_helper.from_array((rng.standard_normal((16, 16)) / math.sqrt(h)).astype(np.float32), name)
    g.initializer.extend([block("hw_b1"), block("hw_b2"), block("hw_b3"),
                          c("hw_t1", [h // 16, h // 16]), c("hw_t2", [h // 16, ff // 16]), c("hw_t3", [ff // 16, h // 16]),
                          c("hw_seed", np.ones((1, h)), np.float32), c("hw_tiny", 1e-7, np.float32),
                          c("hw_m1", [-1]), c("hw_one", [1]), c("hw_col", np.full((1, 1), 0.01), np.float32)])
    for node in g.node:
        node.output[:] = [out + "_raw" if o == out else o for o in node.output]
        node.input[:] = [out + "_raw" if i == out else i for i in node.input]
    # The sampler's rows are the embedding's positions (axis 1); the others' the last axis.
    if rows_from == "embedding_rows":
        nodes = [n("Shape", ["embedding"], ["hw_shape"]), n("Slice", ["hw_shape", "i1", "i2"], ["hw_last"])]
    else:
        nodes = [n("Shape", [rows_from], ["hw_shape"]), n("Slice", ["hw_shape", "hw_m1", "big"], ["hw_last"])]
    nodes += [n("Concat", ["hw_last", "hw_one"], ["hw_rows_shape"], axis=0),
              n("Expand", ["hw_col", "hw_rows_shape"], ["hw_rows"]), n("MatMul", ["hw_rows", "hw_seed"], ["hw_x0"]),
              n("Tile", ["hw_b1", "hw_t1"], ["hw_proj"]), n("Tile", ["hw_b2", "hw_t2"], ["hw_up"]),
              n("Tile", ["hw_b3", "hw_t3"], ["hw_down"])]
    x = "hw_x0"
    for i in range(layers):
        p = f"hw{i}_"
        nodes += [n("MatMul", [x, "hw_proj"], [p + "q"]), n("MatMul", [p + "q", "hw_proj"], [p + "k"]),
                  n("MatMul", [p + "k", "hw_proj"], [p + "v"]), n("MatMul", [p + "v", "hw_proj"], [p + "o"]),
                  n("Tanh", [p + "o"], [p + "a"]), n("MatMul", [p + "a", "hw_up"], [p + "u"]),
                  n("Relu", [p + "u"], [p + "r"]), n("MatMul", [p + "r", "hw_down"], [p + "d"]),
                  n("Tanh", [p + "d"], [p + "y"])]
        x = p + "y"
    nodes += [n("ReduceMean", [x], ["hw_mean"], keepdims=0), n("Mul", ["hw_mean", "hw_tiny"], ["hw_nudge"]),
              n("Add", [out + "_raw", "hw_nudge"], [out])]
    g.node.extend(nodes)
    from onnx import checker
    checker.check_model(network)
    return network


def manifest_line(kind, v):
    t = v.type.tensor_type
    dims = []
    for d in t.shape.dim:
        dims.append(str(d.dim_value) if d.HasField("dim_value") else "1..")
    types = {F: "float32", I32: "int32"}
    return f"{kind} {v.name} {types[t.elem_type]} {'x'.join(dims)}\n"


def prune(network):
    """Drops the shared constants a network does not use (the runtime warns about each)."""
    used = {i for node in network.graph.node for i in node.input}
    kept = [t for t in network.graph.initializer if t.name in used]
    del network.graph.initializer[:]
    network.graph.initializer.extend(kept)
    return network


def write_bundle(path, network):
    prune(network)
    manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata author Sonalith tests\n"
    manifest += "".join(manifest_line("input", v) for v in network.graph.input)
    manifest += "".join(manifest_line("output", v) for v in network.graph.output)
    testmodels.bundle(path, manifest, {"model.onnx": network})


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def models(ct, cb, cd, cp):
    """Bundle name → (stage for HEAVY, network)."""
    out = {
        "text_encoder_fp16.mlmodelc": ("text_encoder", text_encoder(ct)),
        "bert_fp16.mlmodelc": ("bert", bert(57, cb, cd)),
        "ref_encoder_fp16.mlmodelc": ("ref_encoder", ref_encoder()),
        "fused_diffusion_sampler_fp16.mlmodelc": ("sampler", sampler(57, cb)),
        "duration_predictor_fp16.mlmodelc": ("duration_predictor", duration_predictor(cd, cp)),
        "fused_f0n_har_source.mlmodelc": ("f0n", f0n()),
        "decoder_pre_fp16.mlmodelc": ("decoder_pre", decoder_pre(ct)),
        "decoder_upsample_fp16.mlmodelc": ("decoder_upsample", decoder_upsample()),
    }
    for t in (64, 128, 256):
        out[f"bert_fp16_t{t}.mlmodelc"] = ("bert", bert(t, cb, cd))
        out[f"fused_diffusion_sampler_fp16_t{t}.mlmodelc"] = ("sampler", sampler(t, cb))
    return out


def reference_wav(path):
    """One second at 24 kHz: a 180 Hz tone with harmonics under a slow swell, and a little noise."""
    rate = 24000
    t = np.arange(rate) / rate
    rng = np.random.default_rng(5)
    signal = (0.3 * np.sin(2 * np.pi * 180 * t) + 0.15 * np.sin(2 * np.pi * 360 * t) + 0.05 * np.sin(2 * np.pi * 1100 * t))
    signal *= 0.5 + 0.5 * np.sin(2 * np.pi * 1.5 * t) ** 2
    signal += 0.01 * rng.standard_normal(rate)
    pcm = np.clip(np.round(signal * 32767), -32768, 32767).astype("<i2")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def placeholder_bundle(path, tag):
    for f in ["coremldata.bin", "model.onnx"]:
        write_file(os.path.join(path, f), tag)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    hub = os.path.join(OUT, "hub", SUB)
    for name, (_, network) in models(4, 4, 4, 4).items():
        write_bundle(os.path.join(hub, name), network)
    write_bundle(os.path.join(OUT, "variants", "bad-d-en", "bert_fp16.mlmodelc"), bert(57, 4, 4, bad=True))
    write_bundle(os.path.join(OUT, "variants", "extra-output", "duration_predictor_fp16.mlmodelc"),
                 duration_predictor(4, 4, extra=True))

    kokoro = os.path.join(OUT, "kokoro-hub")
    placeholder_bundle(os.path.join(kokoro, "G2PEncoder.mlmodelc"), "g2p encoder")
    placeholder_bundle(os.path.join(kokoro, "G2PDecoder.mlmodelc"), "g2p decoder")
    write_file(os.path.join(kokoro, "g2p_vocab.json"), json.dumps({"graphemes": ["a"], "phonemes": ["a"]}))
    write_file(os.path.join(kokoro, "us_lexicon_cache.json"),
               json.dumps({"lower": {"hello": ["h", "ə", "l", "o"]}, "caseSensitive": {}}, ensure_ascii=False))

    reference_wav(os.path.join(OUT, "reference.wav"))

    bench = os.path.join(OUT, "bench", "styletts2")
    for name, (stage, network) in models(512, 768, 512, 640).items():
        if "_t64" in name:
            continue
        write_bundle(os.path.join(bench, name), heavy(network, stage))
    write_file(os.path.join(OUT, "stamp"), "ok\n")


main()
