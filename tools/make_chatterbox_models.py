"""Writes the Chatterbox multilingual test repository into <testdata>/chatterbox/hub, the files of
"Corvanti/chatterbox-multilingual-coreml" as the loopback hub serves them: the four bundles at the
names, shapes and element types the engine uses, the tables, the default voice and the tokenizer.

Every table row carries its id and position in marked columns (16-bit, whole numbers, exact):
  text_emb row i:        col 0 = 1, col 1 = i // 128, col 2 = i % 128
  text_pos_emb row j:    col 3 = j + 1
  speech_emb row i:      col 4 = 1, col 5 = i // 128, col 6 = i % 128
  speech_pos_emb row p:  col 7 = p + 1
  t3_cond_emb (34 rows): col 8 = 1
The voice has 150 prompt tokens (37 i mod 6561) and 300 prompt frames.

The models read the marks back. The prefill writes the text ids of its conditional row into kv_k
layer 0 (batch 0, head 0, positions 0..255, values 0 and 1) and the text positions into kv_v
layer 29, so that the decode, which sees only the fed token, finds them in its state. At sampled
step s the conditional logits peak (20) on the token a(s) and, higher (30), on a(s) + 1, which the
unconditional row favours far more (80): with guidance a(s) wins (30 against 5, still ahead when
the repetition penalty halves it), without it a(s) + 1.
  s = 0 (prefill):  a = 6563, fed back but not spoken; 6562 (stop) when the text holds "~"
  s >= 1:           a = (7 x id + s) mod 6561, id the text id at position min(s // 2, N - 1)
  s >= 2N:          the stop, 6562
  text with "#":    a = 100 at every step, so that the alignment watch forces the stop
Attention (every head 1) sits on the text position min(s // 2, N - 1), so it walks across the text
and reaches its end before the stop. The flow writes each token into its two frames (channels 0
and 1: id // 128 and id % 128; channel 2: 1 on the frames in use; channel 3: z), and the vocoder
each frame into its 480 samples as id / 8192, plus 1e-6 x noise row 0 and 1e-6 x phase 1.
So the audio tells which tokens the loop produced.
"""
import json
import os
import struct
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "chatterbox", "hub")
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64

HIDDEN = 1024
VOCAB = 8194
LAYERS = 30
HASH_ID = 47
TILDE_ID = 48

_counter = [0]


def name(prefix):
    _counter[0] += 1
    return f"{prefix}_{_counter[0]}"


class Graph:
    """A small builder: each op returns the name of its output."""

    def __init__(self):
        self.nodes = []

    def const(self, value, dtype=np.float32):
        out = name("c")
        self.nodes.append(helper.make_node("Constant", [], [out],
                                           value=numpy_helper.from_array(np.asarray(value, dtype=dtype), out)))
        return out

    def op(self, kind, inputs, out=None, **attrs):
        out = out or name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def slice(self, x, starts, ends, axes):
        return self.op("Slice", [x, self.const(starts, np.int64), self.const(ends, np.int64),
                                 self.const(axes, np.int64)])

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.const(shape, np.int64)])

    def pad(self, x, pads):
        return self.op("Pad", [x, self.const(pads, np.int64)])

    def expand(self, x, shape):
        return self.op("Expand", [x, self.const(shape, np.int64)])

    def scalar(self, x):
        return self.reshape(x, [])

    def f(self, v):
        return self.const(v, np.float32)

    def cast(self, x, to):
        return self.op("Cast", [x], to=to)

    def eq(self, a, b):
        return self.cast(self.op("Equal", [a, b]), F)

    def zeros16(self, shape):
        return self.op("ConstantOfShape", [self.const(shape, np.int64)],
                       value=numpy_helper.from_array(np.zeros(1, dtype=np.float16), name("z")))


def peak_logits(g, a, b, plain, stop_like):
    """[2, 1, 8194]: cond 20 at a and 30 x plain at b; uncond 80 x plain at b and 20 x stop_like at a."""
    ids = g.const(np.arange(VOCAB, dtype=np.float32))
    oa = g.eq(ids, a)
    ob = g.eq(ids, b)
    cond = g.op("Add", [g.op("Mul", [oa, g.f(20.0)]), g.op("Mul", [ob, g.op("Mul", [plain, g.f(30.0)])])])
    uncond = g.op("Add", [g.op("Mul", [ob, g.op("Mul", [plain, g.f(80.0)])]),
                          g.op("Mul", [oa, g.op("Mul", [stop_like, g.f(20.0)])])])
    both = g.op("Concat", [g.reshape(cond, [1, 1, VOCAB]), g.reshape(uncond, [1, 1, VOCAB])], axis=0)
    return both


def attention(g, mask256, rows, out):
    """One-hot attention over 1024 key positions for all three heads."""
    padded = g.pad(mask256, [0, 768])
    return g.op("Expand", [g.reshape(padded, [1, 1, 1, 1024]), g.const([1, 3, rows, 1024], np.int64)], out=out)


def kv_layer(g, values, width):
    padded = g.pad(values, [0, 0, 768, 64 - width])            # [1024, 64]
    five = g.reshape(padded, [1, 1, 1, 1024, 64])
    full = g.pad(five, [0, 0, 0, 0, 0, 0, 1, 15, 0, 0])          # [1, 2, 16, 1024, 64]
    return g.cast(full, F16)


def text_id(g, hi, lo):
    return g.op("Add", [g.op("Mul", [hi, g.f(128.0)]), lo])


def prefill_model():
    g = Graph()
    e0 = g.reshape(g.slice("inputs_embeds", [0], [1], [0]), [256, HIDDEN])
    ids = text_id(g, g.reshape(g.slice(e0, [1], [2], [1]), [256]), g.reshape(g.slice(e0, [2], [3], [1]), [256]))
    marks = g.reshape(g.slice(e0, [3], [4], [1]), [256])
    tilde = g.op("ReduceMax", [g.eq(ids, g.f(float(TILDE_ID)))], keepdims=0)
    plain = g.op("Sub", [g.f(1.0), tilde])
    a = g.op("Add", [g.op("Mul", [tilde, g.f(6562.0)]), g.op("Mul", [plain, g.f(6563.0)])])
    b = g.op("Add", [a, g.f(1.0)])
    g.op("Identity", [peak_logits(g, a, b, plain, tilde)], out="logits")
    attention(g, g.eq(marks, g.f(1.0)), 2, "align_attn")
    k_layer = kv_layer(g, g.slice(e0, [1], [3], [1]), 2)
    v_layer = kv_layer(g, g.slice(e0, [3], [4], [1]), 1)
    rest = g.zeros16([LAYERS - 1, 2, 16, 1024, 64])
    g.op("Concat", [k_layer, rest], out="kv_k", axis=0)
    g.op("Concat", [rest, v_layer], out="kv_v", axis=0)
    return model(g.nodes,
                 [helper.make_tensor_value_info("inputs_embeds", F, [2, 256, HIDDEN]),
                  helper.make_tensor_value_info("input_len", I32, [1])],
                 [helper.make_tensor_value_info("logits", F, [2, 1, VOCAB]),
                  helper.make_tensor_value_info("align_attn", F, [1, 3, 2, 1024]),
                  helper.make_tensor_value_info("kv_k", F16, [LAYERS, 2, 16, 1024, 64]),
                  helper.make_tensor_value_info("kv_v", F16, [LAYERS, 2, 16, 1024, 64])])


def decode_model():
    g = Graph()
    s = g.op("Sub", [g.scalar(g.slice("inputs_embeds", [0, 0, 7], [1, 1, 8], [0, 1, 2])), g.f(1.0)])
    kv = g.reshape(g.cast(g.slice("kv_k_0", [0, 0, 0, 0], [1, 1, 256, 2], [0, 1, 2, 3]), F), [256, 2])
    ids = text_id(g, g.reshape(g.slice(kv, [0], [1], [1]), [256]), g.reshape(g.slice(kv, [1], [2], [1]), [256]))
    marks = g.reshape(g.cast(g.slice(f"kv_v_{LAYERS - 1}", [0, 0, 0, 0], [1, 1, 256, 1], [0, 1, 2, 3]), F), [256])
    n = g.op("ReduceMax", [marks], keepdims=0)
    j = g.op("Min", [g.op("Floor", [g.op("Div", [s, g.f(2.0)])]), g.op("Sub", [n, g.f(1.0)])])
    mask = g.eq(marks, g.op("Add", [j, g.f(1.0)]))
    tid = g.op("ReduceSum", [g.op("Mul", [mask, ids])], keepdims=0)
    x = g.op("Add", [g.op("Mul", [tid, g.f(7.0)]), s])
    normal = g.op("Sub", [x, g.op("Mul", [g.f(6561.0), g.op("Floor", [g.op("Div", [x, g.f(6561.0)])])])])
    hashed = g.op("ReduceMax", [g.eq(ids, g.f(float(HASH_ID)))], keepdims=0)
    unhashed = g.op("Sub", [g.f(1.0), hashed])
    at_end = g.cast(g.op("GreaterOrEqual", [s, g.op("Mul", [n, g.f(2.0)])]), F)
    stop = g.op("Mul", [at_end, unhashed])
    go = g.op("Sub", [g.f(1.0), stop])
    a = g.op("Add", [g.op("Mul", [hashed, g.f(100.0)]), g.op("Mul", [unhashed, normal])])
    a = g.op("Add", [g.op("Mul", [stop, g.f(6562.0)]), g.op("Mul", [go, a])])
    b = g.op("Add", [a, g.f(1.0)])
    plain = g.op("Mul", [go, unhashed])
    g.op("Identity", [peak_logits(g, a, b, plain, stop)], out="logits")
    attention(g, mask, 1, "align_attn")
    states, outs = [], []
    for kind in ("k", "v"):
        for layer in range(LAYERS):
            state = f"kv_{kind}_{layer}"
            g.op("Identity", [state], out=state + "_out")
            states.append(helper.make_tensor_value_info(state, F16, [2, 16, 1024, 64]))
            outs.append(helper.make_tensor_value_info(state + "_out", F16, [2, 16, 1024, 64]))
    return model(g.nodes,
                 [helper.make_tensor_value_info("inputs_embeds", F, [2, 1, HIDDEN]),
                  helper.make_tensor_value_info("cur_len", I32, [1])] + states,
                 [helper.make_tensor_value_info("logits", F, [2, 1, VOCAB]),
                  helper.make_tensor_value_info("align_attn", F, [1, 3, 1, 1024])] + outs)


def flow_model():
    g = Graph()
    t = g.cast("tokens", F)
    hi = g.op("Floor", [g.op("Div", [t, g.f(128.0)])])
    lo = g.op("Sub", [t, g.op("Mul", [hi, g.f(128.0)])])

    def twice(x):
        return g.reshape(g.expand(g.reshape(x, [1, 500, 1]), [1, 500, 2]), [1, 1, 1000])

    frames = g.const(np.arange(1000, dtype=np.float32).reshape(1, 1, 1000))
    used = g.cast(g.op("Less", [frames, g.op("Mul", [g.cast("token_len", F), g.f(2.0)])]), F)
    z3 = g.slice("z", [3], [4], [1])
    four = g.op("Concat", [twice(hi), twice(lo), used, z3], axis=1)
    g.op("Cast", [g.pad(four, [0, 0, 0, 0, 76, 0])], out="mel", to=F16)
    return model(g.nodes,
                 [helper.make_tensor_value_info("tokens", I32, [1, 500]),
                  helper.make_tensor_value_info("token_len", I32, [1]),
                  helper.make_tensor_value_info("prompt_len", I32, [1]),
                  helper.make_tensor_value_info("prompt_feat", F, [1, 1000, 80]),
                  helper.make_tensor_value_info("embedding", F, [1, 192]),
                  helper.make_tensor_value_info("z", F, [1, 80, 1000])],
                 [helper.make_tensor_value_info("mel", F16, [1, 80, 1000])])


def vocoder_model():
    g = Graph()
    hi = g.reshape(g.slice("mel", [0], [1], [1]), [1, 1000, 1])
    lo = g.reshape(g.slice("mel", [1], [2], [1]), [1, 1000, 1])
    value = g.op("Div", [text_id(g, hi, lo), g.f(8192.0)])
    per_sample = g.reshape(g.expand(value, [1, 1000, 480]), [1, 480000])
    noise = g.op("Mul", [g.reshape(g.slice("noise", [0], [1], [1]), [1, 480000]), g.f(1e-6)])
    phase = g.op("Mul", [g.scalar(g.slice("phase_vec", [1], [2], [1])), g.f(1e-6)])
    g.op("Add", [g.op("Add", [per_sample, noise]), phase], out="audio")
    return model(g.nodes,
                 [helper.make_tensor_value_info("mel", F, [1, 80, 1000]),
                  helper.make_tensor_value_info("phase_vec", F, [1, 9, 1]),
                  helper.make_tensor_value_info("noise", F, [1, 9, 480000])],
                 [helper.make_tensor_value_info("audio", F, [1, 480000])])


def manifest(lines, states=()):
    text = "sonalith-model-bundle 1\nbackend onnx\n"
    for s in states:
        text += f"state {s} float16 2x16x1024x64 {s}_out\n"
    return text + "".join(line + "\n" for line in lines)


def safetensors(path, tensors):
    """tensors: name -> (dtype text, numpy array)."""
    header, blobs, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for key, (dtype, array) in tensors.items():
        data = array.tobytes()
        header[key] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    raw = json.dumps(header).encode()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for b in blobs:
            f.write(b)


def marked(rows, columns):
    t = np.zeros((rows, HIDDEN), dtype=np.float16)
    for col, values in columns.items():
        t[:, col] = values
    return t


def tables():
    text = np.arange(2454)
    speech = np.arange(VOCAB)
    safetensors(os.path.join(OUT, "tables", "tables.safetensors"), {
        "text_emb": ("F16", marked(2454, {0: 1, 1: text // 128, 2: text % 128})),
        "speech_emb": ("F16", marked(VOCAB, {4: 1, 5: speech // 128, 6: speech % 128})),
        "text_pos_emb": ("F16", marked(256, {3: np.arange(256) + 1})),
        "speech_pos_emb": ("F16", marked(1024, {7: np.arange(1024) + 1})),
    })
    cond = np.zeros((1, 34, HIDDEN), dtype=np.float32)
    cond[0, :, 8] = 1
    prompt = (np.arange(150) * 37 % 6561).astype(np.int32)
    feat = np.tile(np.arange(80, dtype=np.float32) / 80, (300, 1)).reshape(1, 300, 80)
    safetensors(os.path.join(OUT, "tables", "voice-default.safetensors"), {
        "t3_cond_emb": ("F32", cond),
        "prompt_feat": ("F32", feat),
        "prompt_token": ("I32", prompt),
        "embedding": ("F32", np.linspace(-1, 1, 192, dtype=np.float32).reshape(1, 192)),
    })


LANGUAGES = ["ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it", "ms", "nl", "no", "pl", "pt", "sv",
             "sw", "tr", "zh"]


def tokenizer():
    vocab = {"[STOP]": 0, "[UNK]": 1, "[SPACE]": 2}
    for i, ch in enumerate("abcdefghijklmnopqrstuvwxyz"):
        vocab[ch] = 10 + i
    for ch, i in {".": 40, ",": 41, "!": 42, "?": 43, "'": 44, '"': 45, "-": 46, "#": HASH_ID, "~": TILDE_ID,
                  "[": 49, "\u0301": 50}.items():
        vocab[ch] = i
    vocab.update({"he": 60, "ll": 61, "hell": 62, "hello": 63})
    added = [{"id": 2, "content": "[SPACE]", "special": True}]
    for i, code in enumerate(LANGUAGES):
        vocab[f"[{code}]"] = 200 + i
        added.append({"id": 200 + i, "content": f"[{code}]", "special": True})
    doc = {
        "version": "1.0",
        "added_tokens": added,
        "model": {"type": "BPE", "vocab": vocab,
                  "merges": ["h e", ["l", "l"], 7, "he ll", ["hell", "o"]]},
    }
    path = os.path.join(OUT, "tokenizer", "grapheme_mtl_merged_expanded_v1.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def main():
    testmodels.bundle(os.path.join(OUT, "T3-Prefill-T256-M1024-fp16.mlmodelc"), manifest([
        "input inputs_embeds float32 2x256x1024", "input input_len int32 1",
        "output logits float32 2x1x8194", "output align_attn float32 1x3x2x1024",
        "output kv_k float16 30x2x16x1024x64", "output kv_v float16 30x2x16x1024x64"]),
        {"model.onnx": prefill_model()})
    states = [f"kv_{k}_{i}" for k in ("k", "v") for i in range(LAYERS)]
    testmodels.bundle(os.path.join(OUT, "T3-Decode-M1024-fp16-stateful.mlmodelc"), manifest([
        "input inputs_embeds float32 2x1x1024", "input cur_len int32 1",
        "output logits float32 2x1x8194", "output align_attn float32 1x3x1x1024"], states),
        {"model.onnx": decode_model()})
    testmodels.bundle(os.path.join(OUT, "Flow-N500-fp16.mlmodelc"), manifest([
        "input tokens int32 1x500", "input token_len int32 1", "input prompt_len int32 1",
        "input prompt_feat float32 1x1000x80", "input embedding float32 1x192", "input z float32 1x80x1000",
        "output mel float16 1x80x1000"]), {"model.onnx": flow_model()})
    testmodels.bundle(os.path.join(OUT, "HiFT-T1000-fp16.mlmodelc"), manifest([
        "input mel float32 1x80x1000", "input phase_vec float32 1x9x1", "input noise float32 1x9x480000",
        "output audio float32 1x480000"]), {"model.onnx": vocoder_model()})
    tables()
    tokenizer()
    with open(os.path.join(sys.argv[1], "chatterbox", "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
