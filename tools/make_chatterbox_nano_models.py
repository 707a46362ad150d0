"""Writes the Chatterbox Nano test repository into <testdata>/chatterbox-nano/hub, the files of
"Corvanti/chatterbox-nano-coreml" as the loopback hub serves them: the bundles of both capacities
at the names, shapes and element types the engine uses, the tables, the default voice and a
byte-level BPE tokenizer learned here on a small corpus.

Table rows carry their id in marked columns (16-bit, whole numbers, exact):
  text_emb row i (50276 rows):   col 0 = 1, col 1 = i // 128, col 2 = i % 128
  speech_emb row i (6563 rows):  col 4 = 1, col 5 = i // 128, col 6 = i % 128
  t3_cond_emb (34 rows):         col 8 = 1
The voice has 150 prompt tokens (37 i mod 6561) and 300 prompt frames.

The prefill writes the text ids (hi, lo) into kv_k layer 0 head 0 and, into kv_v layer 11 head 0,
each text row's position 1..N and the prefill length L, so the decode finds them in its state.
At step s (s tokens sampled before) the logits peak (40) on one token:
  s = 0 (prefill):  (7 x id_0) mod 6561; the stop 6562 when the text holds "~"
  s = 1:            the start token 6561, fed back but not spoken
  2 <= s < 2N:      (7 x id_j + s) mod 6561, j = min(s // 2, N - 1)
  s >= 2N:          the stop
so a text of N ids speaks 2N - 1 tokens. The flow writes each token into its two frames
(channels 0 and 1: id // 128 and id % 128; channel 2: 1 on the frames in use; channel 3: z) and
the vocoder each frame into its 480 samples as id / 8192, plus 1e-6 x noise row 0 and
1e-6 x phase 1. So the audio tells which tokens the loop produced.
"""
import collections
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper

import testmodels
from make_chatterbox_models import Graph, safetensors

OUT = os.path.join(sys.argv[1], "chatterbox-nano", "hub")
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32

HIDDEN = 768
VOCAB = 6563
LAYERS = 12
HEADS = 12
CONTEXT = 1536
PREFILL = 512
TEXT_ROWS = 50276
TILDE_ID = ord("~")


def onehot_logits(g, a):
    ids = g.const(np.arange(VOCAB, dtype=np.float32))
    return g.reshape(g.op("Mul", [g.eq(ids, a), g.f(40.0)]), [1, 1, VOCAB])


def mod6561(g, x):
    return g.op("Sub", [x, g.op("Mul", [g.f(6561.0), g.op("Floor", [g.op("Div", [x, g.f(6561.0)])])])])


def layer_block(g, two_columns, at_end):
    """[512, 2] -> all layers [12, 12, 1536, 64] in 16-bit, the values in one layer's head 0."""
    padded = g.pad(two_columns, [0, 0, CONTEXT - PREFILL, 62])
    one = g.pad(g.reshape(padded, [1, 1, CONTEXT, 64]), [0, 0, 0, 0, 0, HEADS - 1, 0, 0])
    rest = g.op("ConstantOfShape", [g.const([LAYERS - 1, HEADS, CONTEXT, 64], np.int64)])
    parts = [rest, one] if at_end else [one, rest]
    return g.cast(g.op("Concat", parts, axis=0), F16)


def prefill_model():
    g = Graph()
    e = g.reshape("inputs_embeds", [PREFILL, HIDDEN])
    mark = g.slice(e, [0], [1], [1])
    hi = g.slice(e, [1], [2], [1])
    lo = g.slice(e, [2], [3], [1])
    ids = g.op("Add", [g.op("Mul", [hi, g.f(128.0)]), lo])
    idx = g.op("Mul", [g.op("CumSum", [mark, g.const(0, np.int64)]), mark])
    tilde = g.op("ReduceMax", [g.op("Mul", [g.eq(ids, g.f(float(TILDE_ID))), mark])], keepdims=0)
    id0 = g.op("ReduceSum", [g.op("Mul", [ids, g.eq(idx, g.f(1.0))])], keepdims=0)
    plain = g.op("Sub", [g.f(1.0), tilde])
    a = g.op("Add", [g.op("Mul", [tilde, g.f(6562.0)]),
                     g.op("Mul", [plain, mod6561(g, g.op("Mul", [id0, g.f(7.0)]))])])
    g.op("Identity", [onehot_logits(g, a)], out="logits")
    length = g.expand(g.reshape(g.cast("input_len", F), [1, 1]), [PREFILL, 1])
    g.op("Identity", [layer_block(g, g.op("Concat", [hi, lo], axis=1), False)], out="kv_k")
    g.op("Identity", [layer_block(g, g.op("Concat", [idx, length], axis=1), True)], out="kv_v")
    return testmodels.model(g.nodes,
                            [helper.make_tensor_value_info("inputs_embeds", F, [1, PREFILL, HIDDEN]),
                             helper.make_tensor_value_info("input_len", I32, [1])],
                            [helper.make_tensor_value_info("logits", F, [1, 1, VOCAB]),
                             helper.make_tensor_value_info("kv_k", F16, [LAYERS, HEADS, CONTEXT, 64]),
                             helper.make_tensor_value_info("kv_v", F16, [LAYERS, HEADS, CONTEXT, 64])])


def decode_model():
    g = Graph()
    kk = g.reshape(g.cast(g.slice("kv_k_0", [0, 0, 0, 0], [1, 1, PREFILL, 2], [0, 1, 2, 3]), F), [PREFILL, 2])
    ids = g.op("Add", [g.op("Mul", [g.slice(kk, [0], [1], [1]), g.f(128.0)]), g.slice(kk, [1], [2], [1])])
    vv = g.reshape(g.cast(g.slice(f"kv_v_{LAYERS - 1}", [0, 0, 0, 0], [1, 1, PREFILL, 2], [0, 1, 2, 3]), F),
                   [PREFILL, 2])
    idx = g.slice(vv, [0], [1], [1])
    length = g.op("ReduceMax", [g.slice(vv, [1], [2], [1])], keepdims=0)
    s = g.op("Add", [g.op("Sub", [g.scalar(g.cast("cur_len", F)), length]), g.f(1.0)])
    n = g.op("ReduceMax", [idx], keepdims=0)
    j = g.op("Min", [g.op("Floor", [g.op("Div", [s, g.f(2.0)])]), g.op("Sub", [n, g.f(1.0)])])
    idj = g.op("ReduceSum", [g.op("Mul", [ids, g.eq(idx, g.op("Add", [j, g.f(1.0)]))])], keepdims=0)
    normal = mod6561(g, g.op("Add", [g.op("Mul", [idj, g.f(7.0)]), s]))
    start = g.eq(s, g.f(1.0))
    stop = g.cast(g.op("GreaterOrEqual", [s, g.op("Mul", [n, g.f(2.0)])]), F)
    rest = g.op("Add", [g.op("Mul", [stop, g.f(6562.0)]), g.op("Mul", [g.op("Sub", [g.f(1.0), stop]), normal])])
    a = g.op("Add", [g.op("Mul", [start, g.f(6561.0)]), g.op("Mul", [g.op("Sub", [g.f(1.0), start]), rest])])
    g.op("Identity", [onehot_logits(g, a)], out="logits")
    states, outs = [], []
    for kind in ("k", "v"):
        for layer in range(LAYERS):
            state = f"kv_{kind}_{layer}"
            g.op("Identity", [state], out=state + "_out")
            states.append(helper.make_tensor_value_info(state, F16, [1, HEADS, CONTEXT, 64]))
            outs.append(helper.make_tensor_value_info(state + "_out", F16, [1, HEADS, CONTEXT, 64]))
    return testmodels.model(g.nodes,
                            [helper.make_tensor_value_info("inputs_embeds", F, [1, 1, HIDDEN]),
                             helper.make_tensor_value_info("cur_len", I32, [1])] + states,
                            [helper.make_tensor_value_info("logits", F, [1, 1, VOCAB])] + outs)


def flow_model(slots):
    frames_n = 2 * slots
    g = Graph()
    t = g.cast("tokens", F)
    hi = g.op("Floor", [g.op("Div", [t, g.f(128.0)])])
    lo = g.op("Sub", [t, g.op("Mul", [hi, g.f(128.0)])])

    def twice(x):
        return g.reshape(g.expand(g.reshape(x, [1, slots, 1]), [1, slots, 2]), [1, 1, frames_n])

    frames = g.const(np.arange(frames_n, dtype=np.float32).reshape(1, 1, frames_n))
    used = g.cast(g.op("Less", [frames, g.op("Mul", [g.cast("token_len", F), g.f(2.0)])]), F)
    z3 = g.slice("z", [3], [4], [1])
    four = g.op("Concat", [twice(hi), twice(lo), used, z3], axis=1)
    g.op("Cast", [g.pad(four, [0, 0, 0, 0, 76, 0])], out="mel", to=F16)
    return testmodels.model(g.nodes,
                            [helper.make_tensor_value_info("tokens", I32, [1, slots]),
                             helper.make_tensor_value_info("token_len", I32, [1]),
                             helper.make_tensor_value_info("prompt_len", I32, [1]),
                             helper.make_tensor_value_info("prompt_feat", F, [1, frames_n, 80]),
                             helper.make_tensor_value_info("embedding", F, [1, 192]),
                             helper.make_tensor_value_info("z", F, [1, 80, frames_n])],
                            [helper.make_tensor_value_info("mel", F16, [1, 80, frames_n])])


def vocoder_model(frames_n):
    samples = frames_n * 480
    g = Graph()
    hi = g.reshape(g.slice("mel", [0], [1], [1]), [1, frames_n, 1])
    lo = g.reshape(g.slice("mel", [1], [2], [1]), [1, frames_n, 1])
    value = g.op("Div", [g.op("Add", [g.op("Mul", [hi, g.f(128.0)]), lo]), g.f(8192.0)])
    per_sample = g.reshape(g.expand(value, [1, frames_n, 480]), [1, samples])
    noise = g.op("Mul", [g.reshape(g.slice("noise", [0], [1], [1]), [1, samples]), g.f(1e-6)])
    phase = g.op("Mul", [g.scalar(g.slice("phase_vec", [1], [2], [1])), g.f(1e-6)])
    g.op("Add", [g.op("Add", [per_sample, noise]), phase], out="audio")
    return testmodels.model(g.nodes,
                            [helper.make_tensor_value_info("mel", F, [1, 80, frames_n]),
                             helper.make_tensor_value_info("phase_vec", F, [1, 9, 1]),
                             helper.make_tensor_value_info("noise", F, [1, 9, samples])],
                            [helper.make_tensor_value_info("audio", F, [1, samples])])


def manifest(lines, states=()):
    text = "sonalith-model-bundle 1\nbackend onnx\n"
    for s in states:
        text += f"state {s} float16 1x{HEADS}x{CONTEXT}x64 {s}_out\n"
    return text + "".join(line + "\n" for line in lines)


def marked(rows, columns):
    t = np.zeros((rows, HIDDEN), dtype=np.float16)
    for col, values in columns.items():
        t[:, col] = values
    return t


def tables():
    text = np.arange(TEXT_ROWS)
    speech = np.arange(VOCAB)
    safetensors(os.path.join(OUT, "tables", "tables.safetensors"), {
        "text_emb": ("F16", marked(TEXT_ROWS, {0: 1, 1: text // 128, 2: text % 128})),
        "speech_emb": ("F16", marked(VOCAB, {4: 1, 5: speech // 128, 6: speech % 128})),
    })
    cond = np.zeros((1, 34, HIDDEN), dtype=np.float32)
    cond[0, :, 8] = 1
    safetensors(os.path.join(OUT, "tables", "voice-default.safetensors"), {
        "t3_cond_emb": ("F32", cond),
        "prompt_feat": ("F32", np.tile(np.arange(80, dtype=np.float32) / 80, (300, 1)).reshape(1, 300, 80)),
        "prompt_token": ("I32", (np.arange(150) * 37 % 6561).astype(np.int32)),
        "embedding": ("F32", np.linspace(-1, 1, 192, dtype=np.float32).reshape(1, 192)),
    })


def byte_chars():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


CORPUS = ("the quick brown fox jumps over the lazy dog. hello world, hello there! "
          "the weather is nice today and the children are playing in the garden. "
          "she sells sea shells by the sea shore. there is nothing in the world like a good story.")


def tokenizer():
    chars = byte_chars()
    words = collections.Counter()
    for i, w in enumerate(CORPUS.split(" ")):
        words[tuple(chars[b] for b in ((" " if i else "") + w).encode())] += 1
    vocab = {chars[b]: b for b in range(256)}
    merges = []
    for _ in range(60):
        pairs = collections.Counter()
        for w, c in words.items():
            for p in zip(w, w[1:]):
                pairs[p] += c
        if not pairs:
            break
        best = min(pairs, key=lambda p: (-pairs[p], p))
        merges.append(best)
        vocab[best[0] + best[1]] = 256 + len(merges) - 1
        merged = collections.Counter()
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] += c
        words = merged
    os.makedirs(os.path.join(OUT, "tokenizer"), exist_ok=True)
    with open(os.path.join(OUT, "tokenizer", "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(OUT, "tokenizer", "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges))
    with open(os.path.join(OUT, "tokenizer", "added_tokens.json"), "w", encoding="utf-8") as f:
        json.dump({"<|endoftext|>": 50256, "[laugh]": 50257}, f)


def main():
    testmodels.bundle(os.path.join(OUT, "T3Nano-Prefill-T512-M1536-fp16.mlmodelc"), manifest([
        f"input inputs_embeds float32 1x{PREFILL}x{HIDDEN}", "input input_len int32 1",
        f"output logits float32 1x1x{VOCAB}", f"output kv_k float16 {LAYERS}x{HEADS}x{CONTEXT}x64",
        f"output kv_v float16 {LAYERS}x{HEADS}x{CONTEXT}x64"]), {"model.onnx": prefill_model()})
    states = [f"kv_{k}_{i}" for k in ("k", "v") for i in range(LAYERS)]
    testmodels.bundle(os.path.join(OUT, "T3Nano-Decode-M1536-fp16-stateful.mlmodelc"), manifest([
        f"input inputs_embeds float32 1x1x{HIDDEN}", "input cur_len int32 1",
        f"output logits float32 1x1x{VOCAB}"], states), {"model.onnx": decode_model()})
    for slots in (500, 1000):
        frames_n = 2 * slots
        testmodels.bundle(os.path.join(OUT, f"FlowMean-N{slots}-fp16.mlmodelc"), manifest([
            f"input tokens int32 1x{slots}", "input token_len int32 1", "input prompt_len int32 1",
            f"input prompt_feat float32 1x{frames_n}x80", "input embedding float32 1x192",
            f"input z float32 1x80x{frames_n}", f"output mel float16 1x80x{frames_n}"]),
            {"model.onnx": flow_model(slots)})
        testmodels.bundle(os.path.join(OUT, f"HiFT-T{frames_n}-fp16.mlmodelc"), manifest([
            f"input mel float32 1x80x{frames_n}", "input phase_vec float32 1x9x1",
            f"input noise float32 1x9x{frames_n * 480}", f"output audio float32 1x{frames_n * 480}"]),
            {"model.onnx": vocoder_model(frames_n)})
    tables()
    tokenizer()
    with open(os.path.join(sys.argv[1], "chatterbox-nano", "stamp"), "w") as f:
        f.write("ok\n")


main()
