"""Writes the NeuTTS test repository into <testdata>/neutts/hub, the files of
"Corvanti/neutts-2e-coreml" as the loopback hub serves them: the prefill, the stateful decode and
the codec at the names, shapes and element types the engine uses, a tokenizer.json learned on a
small corpus, and the four speaker references. Tokenizer variants go to <testdata>/neutts/variants.

Ids: 0..255 the byte symbols, 256.. the learned merges, 400.. the special and emotion tokens,
512 + c the speech token of code c (c < 65536); 66048 logits.

The language model continues a prompt of n ids by a known rule. Having fed token t at position p
(the prefill counts as feeding the prompt's last id at n - 1), the logits peak (100, the rest 0)
on the speech token of code (31 t + p) mod 65536, until N codes are out, N = 4 x the prompt's
text ids (those below 400); then on the end token. The prefill writes n and N into the first two
values of kv_k layer 0, where the decode, which sees only the fed token, finds them in its state.
The codec writes each code c into its 480 samples as c / 65536, so the audio tells the codes.
"""
import json
import os
import sys
from collections import Counter

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

ROOT = os.path.join(sys.argv[1], "neutts")
OUT = os.path.join(ROOT, "hub")
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32

LAYERS = 28
LAYER = 4 * 2048 * 128
T = 768
SPECIAL_BASE = 400
SPEECH_BASE = 512
VOCAB = SPEECH_BASE + 65536
SPECIALS = ["<|TEXT_PROMPT_START|>", "<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>",
            "<|SPEECH_GENERATION_END|>"]
EMOTIONS = ["angry", "disgusted", "fearful", "happy", "sad", "surprised"]
END_ID = SPECIAL_BASE + 3
PATTERN = ("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
           "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+")
CORPUS = ("the quick brown fox jumps over the lazy dog. she sells sea shells by the sea shore. "
          "hello there, how are you today? the weather is fine and the sun is out. "
          "emily, paul, sophie and steven read the news. this is a test of the speech engine. 12 12 12 12")
SPEAKERS = {
    "emily": "Hello there, this is Emily.",
    "paul": "The weather is fine today.",
    "sophie": "She sells sea shells.",
    "steven": "Steven reads the news.",
}


def byte_chars():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    out, n = {}, 0
    for b in range(256):
        if b in printable:
            out[b] = chr(b)
        else:
            out[b] = chr(0x100 + n)
            n += 1
    return out


def learn_merges(count):
    """Plain BPE learning over the corpus' space-led words, in byte symbols."""
    chars = byte_chars()
    words = Counter()
    for i, w in enumerate(CORPUS.split(" ")):
        text = (" " if i else "") + w
        words[tuple(chars[b] for b in text.encode("utf-8"))] += 1
    merges = []
    for _ in range(count):
        pairs = Counter()
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = Counter()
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
    return merges


def tokenizer_doc():
    chars = byte_chars()
    vocab = {chars[b]: b for b in range(256)}
    merges = learn_merges(SPECIAL_BASE - 256)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    assert len(vocab) <= SPECIAL_BASE
    added = []
    for i, token in enumerate(SPECIALS + [f"<|{e.upper()}|>" for e in EMOTIONS]):
        added.append({"id": SPECIAL_BASE + i, "content": token, "special": True})
    added += [{"id": SPEECH_BASE + c, "content": f"<|speech_{c}|>", "special": True} for c in range(65536)]
    return {
        "version": "1.0",
        "added_tokens": added,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": PATTERN}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "model": {"type": "BPE", "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


class Graph:
    def __init__(self):
        self.nodes = []
        self.n = 0

    def name(self, prefix):
        self.n += 1
        return f"{prefix}_{self.n}"

    def const(self, value, dtype=np.float32):
        out = self.name("c")
        self.nodes.append(helper.make_node("Constant", [], [out],
                                           value=numpy_helper.from_array(np.asarray(value, dtype=dtype), out)))
        return out

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def f(self, v):
        return self.const(v)

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.const(shape, np.int64)])

    def cast(self, x, to):
        return self.op("Cast", [x], to=to)

    def code(self, t, p):
        """(31 t + p) mod 65536, exact in 32-bit floats for these sizes."""
        x = self.op("Add", [self.op("Mul", [t, self.f(31.0)]), p])
        return self.op("Mod", [x, self.f(65536.0)], fmod=1)

    def peak(self, target, shape, dtype, out):
        ids = self.const(np.arange(VOCAB, dtype=np.float32).reshape(shape))
        hit = self.cast(self.op("Equal", [ids, target]), F)
        self.op("Cast", [self.op("Mul", [hit, self.f(100.0)])], out=out, to=dtype)

    def target(self, t, p, codes_out, stop_after):
        """The speech token of code(t, p) while fewer than N codes are out, else the end token."""
        stop = self.cast(self.op("GreaterOrEqual", [codes_out, stop_after]), F)
        speech = self.op("Add", [self.code(t, p), self.f(float(SPEECH_BASE))])
        go = self.op("Sub", [self.f(1.0), stop])
        return self.op("Add", [self.op("Mul", [stop, self.f(float(END_ID))]), self.op("Mul", [go, speech])])


def prefill_model():
    g = Graph()
    ids = g.reshape(g.cast("input_ids", F), [T])
    n = g.reshape(g.cast("input_length", F), [])
    pos = g.const(np.arange(T, dtype=np.float32))
    valid = g.cast(g.op("Less", [pos, n]), F)
    last_pos = g.op("Sub", [n, g.f(1.0)])
    last = g.op("ReduceSum", [g.op("Mul", [g.cast(g.op("Equal", [pos, last_pos]), F), ids])], keepdims=0)
    text = g.op("Mul", [valid, g.cast(g.op("Less", [ids, g.f(float(SPECIAL_BASE))]), F)])
    stop_after = g.op("Mul", [g.op("ReduceSum", [text], keepdims=0), g.f(4.0)])
    target = g.target(last, last_pos, g.f(0.0), stop_after)
    g.peak(target, [1, VOCAB], F, "logits_last")
    marks = g.op("Concat", [g.reshape(n, [1]), g.reshape(stop_after, [1])], axis=0)
    flat = g.op("Pad", [marks, g.const([0, LAYERS * LAYER - 2], np.int64)])
    g.reshape(flat, [LAYERS, LAYER])
    g.nodes[-1].output[0] = "kv_k"
    g.op("ConstantOfShape", [g.const([LAYERS, LAYER], np.int64)], out="kv_v",
         value=numpy_helper.from_array(np.zeros(1, dtype=np.float32), "zero"))
    return model(g.nodes,
                 [helper.make_tensor_value_info("input_ids", I32, [1, T]),
                  helper.make_tensor_value_info("input_length", I32, [1])],
                 [helper.make_tensor_value_info("logits_last", F, [1, VOCAB]),
                  helper.make_tensor_value_info("kv_k", F, [LAYERS, LAYER]),
                  helper.make_tensor_value_info("kv_v", F, [LAYERS, LAYER])])


def decode_model():
    g = Graph()
    t = g.reshape(g.cast("input_ids", F), [])
    p = g.reshape(g.cast("cur_len", F), [])
    head = g.cast(g.op("Slice", ["kv_k_0", g.const([0, 0, 0], np.int64), g.const([1, 1, 2], np.int64)]), F)
    head = g.reshape(head, [2])
    n = g.reshape(g.op("Slice", [head, g.const([0], np.int64), g.const([1], np.int64)]), [])
    stop_after = g.reshape(g.op("Slice", [head, g.const([1], np.int64), g.const([2], np.int64)]), [])
    codes_out = g.op("Add", [g.op("Sub", [p, n]), g.f(1.0)])
    g.peak(g.target(t, p, codes_out, stop_after), [1, 1, VOCAB], F16, "logits")
    states, outs = [], []
    for kind in ("k", "v"):
        for layer in range(LAYERS):
            state = f"kv_{kind}_{layer}"
            g.op("Identity", [state], out=state + "_out")
            states.append(helper.make_tensor_value_info(state, F16, [4, 2048, 128]))
            outs.append(helper.make_tensor_value_info(state + "_out", F16, [4, 2048, 128]))
    return model(g.nodes,
                 [helper.make_tensor_value_info("input_ids", I32, [1, 1]),
                  helper.make_tensor_value_info("cur_len", I32, [1])] + states,
                 [helper.make_tensor_value_info("logits", F16, [1, 1, VOCAB])] + outs)


def codec_model():
    g = Graph()
    c = g.op("Div", [g.cast("codes", F), g.f(65536.0)])
    c = g.op("Unsqueeze", [c, g.const([2], np.int64)])
    wide = g.op("Expand", [c, g.const([1, 1, 480], np.int64)])
    g.op("Reshape", [wide, g.const([1, -1], np.int64)], out="audio")
    return model(g.nodes, [helper.make_tensor_value_info("codes", I32, [1, "m"])],
                 [helper.make_tensor_value_info("audio", F, [1, "samples"])])


def manifest(lines, states=()):
    text = "sonalith-model-bundle 1\nbackend onnx\n"
    for s in states:
        text += f"state {s} float16 4x2048x128 {s}_out\n"
    return text + "".join(line + "\n" for line in lines)


def main():
    testmodels.bundle(os.path.join(OUT, "LM-Prefill-T768-M2048-fp16.mlmodelc"), manifest([
        "input input_ids int32 1x768", "input input_length int32 1",
        f"output logits_last float32 1x{VOCAB}", f"output kv_k float32 {LAYERS}x{LAYER}",
        f"output kv_v float32 {LAYERS}x{LAYER}"]), {"model.onnx": prefill_model()})
    states = [f"kv_{k}_{i}" for k in ("k", "v") for i in range(LAYERS)]
    testmodels.bundle(os.path.join(OUT, "LM-Decode-M2048-fp16-stateful.mlmodelc"), manifest([
        "input input_ids int32 1x1", "input cur_len int32 1", f"output logits float16 1x1x{VOCAB}"], states),
        {"model.onnx": decode_model()})
    testmodels.bundle(os.path.join(OUT, "NeuCodec-Decoder-fp16.mlmodelc"), manifest([
        "input codes int32 1x1..2000", "output audio float32 1x480..960000"]), {"model.onnx": codec_model()})

    doc = tokenizer_doc()
    write_json(os.path.join(OUT, "tokenizer.json"), doc)
    plain = json.loads(json.dumps(doc))
    plain["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {"String": " "}
    write_json(os.path.join(ROOT, "variants", "plain-string-pattern.json"), plain)
    bare = json.loads(json.dumps(doc))
    del bare["pre_tokenizer"]
    write_json(os.path.join(ROOT, "variants", "no-pre-tokenizer.json"), bare)
    broken = json.loads(json.dumps(doc))
    broken["model"]["merges"].insert(2, ["only-one"])
    write_json(os.path.join(ROOT, "variants", "malformed-merge.json"), broken)

    for k, (speaker, text) in enumerate(SPEAKERS.items()):
        codes = [(k * 9973 + 37 * i) % 65536 for i in range(20)] + [0, 65535]
        write_json(os.path.join(OUT, "samples", speaker + ".json"), {"codes": codes, "text": text})
    with open(os.path.join(ROOT, "stamp"), "w") as f:
        f.write("ok\n")


main()
