"""Writes the synthesis front end's test data into <testdata>/tts:

- cache/Models/kokoro: a synthesis cache with both G2P bundle pairs and g2p_vocab.json.
  English: letters a-z have ids 4-29 and each spells a known phoneme (LETTER_PHONEMES); "'" (30)
  decodes to an id without a phoneme; "~" (31) makes the decoding never end; "é" (32) is
  "eɪ"; the unknown id 3 decodes to "ʔ". Decoder row r answers the phoneme of letter r (encoder
  row r + 1) only when position_ids hold r + 2, causal_mask holds -10000 above the diagonal and 0
  elsewhere, and decoder_input_ids start with the start token 1; otherwise it answers "✗".
  Multilingual: the decoder answers the bytes after the prefix's ">: " with ASCII letters upper-
  cased and "#" turned into the lone continuation byte 0x80, then the end token; nothing but
  "no byte" when decoder_input_ids do not start with 0.
- bench/Models/kokoro: the English pair with the same answers, plus the arithmetic of a small
  encoder-decoder (3 layers each, width 256, shared weights) whose outputs nudge the logits by
  less than 0.001.
- filters.json: float32 references of the post-processing filters over one random signal.
- speech24k.wav (16-bit PCM, 24 kHz) and speech24k.json: the chain's float32 reference on it.
"""
import json
import math
import os
import shutil
import sys
import wave

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "tts")
F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64
f32 = np.float32

LETTER_PHONEMES = {
    "a": "æ", "b": "b", "c": "k", "d": "d", "e": "ɛ", "f": "f", "g": "ɡ", "h": "h", "i": "ɪ",
    "j": "dʒ", "k": "k", "l": "l", "m": "m", "n": "n", "o": "ɒ", "p": "p", "q": "k", "r": "ɹ",
    "s": "s", "t": "t", "u": "ʌ", "v": "v", "w": "w", "x": "ks", "y": "j", "z": "z",
}
PAD, BOS, EOS, UNK = 0, 1, 2, 3
APOSTROPHE, LOOP, E_ACUTE = 30, 31, 32
IN_VOCAB = 33
UNK_PHONEME, WRONG = 33, 34
OUT_VOCAB = 36


def const(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def vocabulary():
    graphemes = {"<pad>": PAD, "<s>": BOS, "</s>": EOS, "<unk>": UNK}
    for i, letter in enumerate(sorted(LETTER_PHONEMES)):
        graphemes[letter] = 4 + i
    graphemes.update({"'": APOSTROPHE, "~": LOOP, "é": E_ACUTE})
    phonemes = {str(4 + i): LETTER_PHONEMES[letter] for i, letter in enumerate(sorted(LETTER_PHONEMES))}
    phonemes.update({str(LOOP): "ː", str(E_ACUTE): "eɪ", str(UNK_PHONEME): "ʔ", str(WRONG): "✗",
                     "<pad>": "ignored"})
    return {"grapheme_to_id": graphemes, "id_to_phoneme": phonemes,
            "bos_token_id": BOS, "eos_token_id": EOS, "unk_token_id": UNK}


def answer_table():
    """Encoder rows: input id -> one-hot of the phoneme id that the decoder answers for it."""
    table = np.zeros((IN_VOCAB, OUT_VOCAB), np.float32)
    for i in range(IN_VOCAB):
        table[i, i] = 1.0
    table[UNK] = 0.0
    table[UNK, UNK_PHONEME] = 1.0
    return table


def english_answer_nodes():
    """Decoder nodes from (decoder_input_ids, encoder answers `answers`, position_ids, causal_mask)
    to `answer_logits` [1, k, OUT_VOCAB]."""
    return [
        node("Shape", ["decoder_input_ids"], ["dshape"]),
        node("Gather", ["dshape", "one"], ["k"], axis=0),
        node("Shape", ["answers"], ["eshape"]),
        node("Gather", ["eshape", "one"], ["n"], axis=0),
        node("Range", ["zero", "k", "one"], ["r"]),
        # The loop letter holds the last letter instead of letting the end row be read.
        node("Slice", ["answers", "loop_lo", "loop_hi", "ax2"], ["loop_col"]),
        node("ReduceMax", ["loop_col"], ["loop_max"], keepdims=0),
        node("Cast", ["loop_max"], ["loop_flag"], to=I64),
        node("Sub", ["n", "one"], ["n1"]),
        node("Sub", ["n1", "loop_flag"], ["last"]),
        node("Add", ["r", "one"], ["r1"]),
        node("Min", ["r1", "last"], ["idx"]),
        node("Gather", ["answers", "idx"], ["rows"], axis=1),
        # Position check: position_ids[r] == r + 2.
        node("Add", ["r", "two"], ["want_pos"]),
        node("Cast", ["want_pos"], ["want_pos_f"], to=F),
        node("Cast", ["position_ids"], ["pos_f"], to=F),
        node("Sub", ["pos_f", "want_pos_f"], ["pos_d"]),
        node("Abs", ["pos_d"], ["pos_err"]),
        # Mask check: -10000 where column > row, 0 elsewhere.
        node("Unsqueeze", ["r", "ax1"], ["r_col"]),
        node("Unsqueeze", ["r", "ax0"], ["r_row"]),
        node("Less", ["r_col", "r_row"], ["above"]),
        node("Cast", ["above"], ["above_f"], to=F),
        node("Mul", ["above_f", "minus10000"], ["want_mask"]),
        node("Sub", ["causal_mask", "want_mask"], ["mask_d"]),
        node("Abs", ["mask_d"], ["mask_abs"]),
        node("ReduceMax", ["mask_abs"], ["mask_err"], axes=[2], keepdims=0),
        # Start-token check.
        node("Slice", ["decoder_input_ids", "zero1", "one1", "ax1"], ["first"]),
        node("Cast", ["first"], ["first_f"], to=F),
        node("Sub", ["first_f", "bos_f"], ["first_d"]),
        node("Abs", ["first_d"], ["first_err"]),
        node("Add", ["pos_err", "mask_err"], ["err1"]),
        node("Add", ["err1", "first_err"], ["err"]),
        node("Min", ["err", "onef"], ["pen2"]),
        node("Unsqueeze", ["pen2", "ax2"], ["pen"]),
        node("Sub", ["onef", "pen"], ["ok"]),
        node("Mul", ["rows", "ok"], ["good"]),
        node("Mul", ["pen", "wrong_row"], ["bad"]),
        node("Add", ["good", "bad"], ["sum"]),
        node("Mul", ["sum", "ten"], ["answer_logits"]),
    ]


def english_answer_constants():
    wrong = np.zeros((1, 1, OUT_VOCAB), np.float32)
    wrong[0, 0, WRONG] = 1.0
    return [const("zero", 0), const("one", 1), const("two", 2), const("ax0", [0]), const("ax1", [1]),
            const("ax2", [2]), const("zero1", [0]), const("one1", [1]),
            const("loop_lo", [LOOP]), const("loop_hi", [LOOP + 1]),
            const("minus10000", -10000.0, np.float32), const("bos_f", float(BOS), np.float32),
            const("onef", 1.0, np.float32), const("ten", 10.0, np.float32),
            numpy_helper.from_array(wrong, "wrong_row")]


def english_pair(folder):
    encoder = model(
        [node("Gather", ["table", "input_ids"], ["encoder_hidden_states"], axis=0)],
        [helper.make_tensor_value_info("input_ids", I32, [1, "n"])],
        [helper.make_tensor_value_info("encoder_hidden_states", F, [1, "n", OUT_VOCAB])],
        [numpy_helper.from_array(answer_table(), "table")],
    )
    decoder = model(
        [node("Identity", ["encoder_hidden_states"], ["answers"])] + english_answer_nodes()
        + [node("Identity", ["answer_logits"], ["logits"])],
        decoder_inputs(OUT_VOCAB),
        [helper.make_tensor_value_info("logits", F, [1, "k", OUT_VOCAB])],
        english_answer_constants(),
    )
    write_pair(folder, "G2P", encoder, decoder, OUT_VOCAB)


def decoder_inputs(width):
    return [helper.make_tensor_value_info("decoder_input_ids", I32, [1, "k"]),
            helper.make_tensor_value_info("encoder_hidden_states", F, [1, "n", width]),
            helper.make_tensor_value_info("position_ids", I32, [1, "k"]),
            helper.make_tensor_value_info("causal_mask", F, [1, "k", "k"])]


def write_pair(folder, stem, encoder, decoder, width):
    testmodels.bundle(os.path.join(folder, stem + "Encoder.mlmodelc"),
                      "sonalith-model-bundle 1\nbackend onnx\ninput input_ids int32 1x1..4096\n"
                      f"output encoder_hidden_states float32 1x1..4096x{width}\n", {"model.onnx": encoder})
    testmodels.bundle(os.path.join(folder, stem + "Decoder.mlmodelc"),
                      "sonalith-model-bundle 1\nbackend onnx\n"
                      "input decoder_input_ids int32 1x1..64\n"
                      f"input encoder_hidden_states float32 1x1..4096x{width}\n"
                      "input position_ids int32 1x1..64\ninput causal_mask float32 1x1..64x1..64\n"
                      f"output logits float32 1x1..64x{OUT_VOCAB}\n", {"model.onnx": decoder})


H, FF, LAYERS = 256, 512, 3


def heavy_pair(folder):
    """The English answers plus a small encoder-decoder's arithmetic, its weights shared by the layers."""
    rng = np.random.default_rng(7)
    w = lambda *shape: numpy_helper.from_array((rng.standard_normal(shape) * 0.05).astype(np.float32))
    scale = const("scale", 1.0 / math.sqrt(H), np.float32)

    def weights(prefix):
        out = []
        for name, shape in [("wq", (H, H)), ("wo", (H, H)), ("w1", (H, FF)), ("w2", (FF, H))]:
            t = w(*shape)
            t.name = prefix + name
            out.append(t)
        return out

    def layer(prefix, x, i, memory=None, mask=None, wp=None):
        p = f"{prefix}{i}_"
        wp = wp or prefix
        nodes = [node("MatMul", [x, wp + "wq"], [p + "q"]),
                 node("Transpose", [memory or x], [p + "kt"], perm=[0, 2, 1]),
                 node("MatMul", [p + "q", p + "kt"], [p + "s0"]),
                 node("Mul", [p + "s0", "scale"], [p + "s1"])]
        scores = p + "s1"
        if mask:
            nodes.append(node("Add", [scores, mask], [p + "s2"]))
            scores = p + "s2"
        nodes += [node("Softmax", [scores], [p + "a"], axis=-1),
                  node("MatMul", [p + "a", memory or x], [p + "c"]),
                  node("MatMul", [p + "c", wp + "wo"], [p + "o"]),
                  node("Add", [x, p + "o"], [p + "h"]),
                  node("MatMul", [p + "h", wp + "w1"], [p + "f1"]),
                  node("Relu", [p + "f1"], [p + "f2"]),
                  node("MatMul", [p + "f2", wp + "w2"], [p + "f3"]),
                  node("Add", [p + "h", p + "f3"], [p + "out"])]
        return nodes, p + "out"

    enc_nodes = [node("Gather", ["table", "input_ids"], ["answers"], axis=0),
                 node("Gather", ["emb", "input_ids"], ["x0"], axis=0)]
    x = "x0"
    for i in range(LAYERS):
        n, x = layer("e", x, i)
        enc_nodes += n
    enc_nodes.append(node("Concat", ["answers", x], ["encoder_hidden_states"], axis=2))
    emb = w(IN_VOCAB, H)
    emb.name = "emb"
    encoder = model(
        enc_nodes,
        [helper.make_tensor_value_info("input_ids", I32, [1, "n"])],
        [helper.make_tensor_value_info("encoder_hidden_states", F, [1, "n", OUT_VOCAB + H])],
        [numpy_helper.from_array(answer_table(), "table"), emb, scale] + weights("e"),
    )

    dec_nodes = [node("Slice", ["encoder_hidden_states", "s0", "s_answer", "ax2"], ["answers"]),
                 node("Slice", ["encoder_hidden_states", "s_answer", "s_end", "ax2"], ["memory"]),
                 node("Gather", ["demb", "decoder_input_ids"], ["y0"], axis=0)]
    dec_nodes += english_answer_nodes()
    y = "y0"
    for i in range(LAYERS):
        n, y = layer("ds", y, i, mask="causal_mask", wp="d")
        dec_nodes += n
        n, y = layer("dc", y, i, memory="memory", wp="d")
        dec_nodes += n
    dec_nodes += [node("MatMul", [y, "wout"], ["proj"]), node("Tanh", ["proj"], ["nudge0"]),
                  node("Mul", ["nudge0", "milli"], ["nudge"]), node("Add", ["answer_logits", "nudge"], ["logits"])]
    demb = w(OUT_VOCAB, H)
    demb.name = "demb"
    wout = w(H, OUT_VOCAB)
    wout.name = "wout"
    # The self- and cross-attention layers share one set of weights as well.
    decoder = model(
        dec_nodes,
        decoder_inputs(OUT_VOCAB + H),
        [helper.make_tensor_value_info("logits", F, [1, "k", OUT_VOCAB])],
        english_answer_constants() + [demb, wout, scale, const("s0", [0]), const("s_answer", [OUT_VOCAB]),
                                      const("s_end", [OUT_VOCAB + H]), const("milli", 0.001, np.float32)]
        + weights("d"),
    )
    write_pair(folder, "G2P", encoder, decoder, OUT_VOCAB + H)


BYTE_VOCAB = 262


def multilingual_pair(folder):
    table = np.arange(BYTE_VOCAB, dtype=np.float32)
    for b in range(ord("a"), ord("z") + 1):
        table[b + 3] = b - 32 + 3
    table[ord("#") + 3] = 0x80 + 3
    encoder = model(
        [node("Gather", ["table", "input_ids"], ["tok"], axis=0),
         node("Unsqueeze", ["tok", "ax2"], ["tok3"]),
         node("Cast", ["attention_mask"], ["mask_f"], to=F),
         node("Unsqueeze", ["mask_f", "ax2"], ["mask3"]),
         node("Concat", ["tok3", "mask3"], ["last_hidden_state"], axis=2)],
        [helper.make_tensor_value_info("input_ids", I32, [1, "n"]),
         helper.make_tensor_value_info("attention_mask", I32, [1, "n"])],
        [helper.make_tensor_value_info("last_hidden_state", F, [1, "n", 2])],
        [numpy_helper.from_array(table, "table"), const("ax2", [2])],
    )
    decoder = model(
        [node("Shape", ["decoder_input_ids"], ["dshape"]),
         node("Gather", ["dshape", "one"], ["k"], axis=0),
         node("Range", ["zero", "k", "one"], ["r"]),
         node("Slice", ["encoder_hidden_states", "c0", "c1", "ax2"], ["tok3"]),
         node("Squeeze", ["tok3", "ax2"], ["tok"]),
         node("Shape", ["tok"], ["eshape"]),
         node("Gather", ["eshape", "one"], ["n"], axis=0),
         # The word starts three bytes after the prefix's first ">".
         node("Equal", ["tok", "gt"], ["is_gt"]),
         node("Cast", ["is_gt"], ["is_gt_f"], to=F),
         node("ArgMax", ["is_gt_f"], ["gt_at"], axis=1, keepdims=0),
         node("Add", ["gt_at", "three"], ["start"]),
         node("Add", ["r", "start"], ["pos"]),
         node("Cast", ["encoder_attention_mask"], ["mask_f"], to=F),
         node("ReduceSum", ["mask_f"], ["valid_n_f"], keepdims=0),
         node("Cast", ["valid_n_f"], ["valid_n"], to=I64),
         node("Less", ["pos", "valid_n"], ["inside"]),
         node("Sub", ["n", "one"], ["n1"]),
         node("Min", ["pos", "n1"], ["idx"]),
         node("Gather", ["tok", "idx"], ["byte_tok"], axis=1),
         node("Where", ["inside", "byte_tok", "eos_f"], ["answer"]),
         node("Slice", ["decoder_input_ids", "c0", "c1", "ax1"], ["first"]),
         node("Equal", ["first", "zero32"], ["starts_right"]),
         node("Where", ["starts_right", "answer", "nobyte_f"], ["token_f"]),
         node("Cast", ["token_f"], ["token"], to=I64),
         node("OneHot", ["token", "depth", "onehot_values"], ["logits"], axis=-1)],
        [helper.make_tensor_value_info("decoder_input_ids", I32, [1, "k"]),
         helper.make_tensor_value_info("encoder_hidden_states", F, [1, "n", 2]),
         helper.make_tensor_value_info("encoder_attention_mask", I32, [1, "n"])],
        [helper.make_tensor_value_info("logits", F, [1, "k", BYTE_VOCAB])],
        [const("zero", 0), const("one", 1), const("three", 3), const("c0", [0]), const("c1", [1]),
         const("ax1", [1]), const("ax2", [2]), const("gt", float(ord(">") + 3), np.float32),
         const("eos_f", 1.0, np.float32), const("nobyte_f", 2.0, np.float32), const("zero32", 0, np.int32),
         const("depth", [BYTE_VOCAB]), const("onehot_values", [0.0, 10.0], np.float32)],
    )
    testmodels.bundle(os.path.join(folder, "MultilingualG2PEncoder.mlmodelc"),
                      "sonalith-model-bundle 1\nbackend onnx\n"
                      "input input_ids int32 1x1..4096\ninput attention_mask int32 1x1..4096\n"
                      "output last_hidden_state float32 1x1..4096x2\n", {"model.onnx": encoder})
    testmodels.bundle(os.path.join(folder, "MultilingualG2PDecoder.mlmodelc"),
                      "sonalith-model-bundle 1\nbackend onnx\n"
                      "input decoder_input_ids int32 1x1..128\ninput encoder_hidden_states float32 1x1..4096x2\n"
                      "input encoder_attention_mask int32 1x1..4096\n"
                      f"output logits float32 1x1..128x{BYTE_VOCAB}\n", {"model.onnx": decoder})


# The filters exactly as the library computes them, every step rounded to float32.
TWO_PI = f32(6.283185)


def high_pass(x, rate, cutoff):
    x = x.copy()
    if len(x) < 2:
        return x
    rc = f32(1) / (f32(cutoff) * TWO_PI)
    dt = f32(1) / f32(rate)
    alpha = rc / (rc + dt)
    p, q = x[0], f32(0)
    for i in range(1, len(x)):
        y = alpha * (q + x[i] - p)
        p, q, x[i] = x[i], y, y
    return x


def low_pass(x, rate, cutoff):
    x = x.copy()
    if len(x) < 2:
        return x
    rc = f32(1) / (f32(cutoff) * TWO_PI)
    dt = f32(1) / f32(rate)
    alpha = dt / (dt + rc)
    q = x[0]
    for i in range(1, len(x)):
        y = (f32(1) - alpha) * q + alpha * x[i]
        q, x[i] = y, y
    return x


def shelf(x, rate, cutoff, gain):
    x = x.copy()
    if len(x) < 3:
        return x
    a = f32(math.pow(10.0, float(f32(gain) / f32(40))))
    w0 = TWO_PI * f32(cutoff) / f32(rate)
    c, s = f32(math.cos(float(w0))), f32(math.sin(float(w0)))
    al = s / f32(1.414)
    k = f32(2) * f32(math.sqrt(float(a))) * al
    one, two = f32(1), f32(2)
    b0 = a * ((a + one) + (a - one) * c + k)
    b1 = -two * a * ((a - one) + (a + one) * c)
    b2 = a * ((a + one) + (a - one) * c - k)
    a0 = (a + one) - (a - one) * c + k
    a1 = two * ((a - one) - (a + one) * c)
    a2 = (a + one) - (a - one) * c - k
    b0, b1, b2, a1, a2 = b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0
    z1 = z2 = f32(0)
    for i in range(len(x)):
        v = x[i]
        y = b0 * v + z1
        z1 = b1 * v - a1 * y + z2
        z2 = b2 * v - a2 * y
        x[i] = y
    return x


def chain(x, rate, de_ess, smoothing):
    x = high_pass(x, rate, 80)
    if de_ess < 0:
        x = shelf(x, rate, 6000, de_ess)
    if smoothing:
        x = low_pass(x, rate, 10000)
    return x


def floats(x):
    return [float(v) for v in x]


def filter_references():
    rng = np.random.default_rng(3)
    signal = (rng.standard_normal(1500) * 0.3 + 0.2).astype(np.float32)
    cases = []
    for rate, cutoff in [(24000, 80), (16000, 300)]:
        cases.append({"op": "removeRumble", "sampleRate": rate, "cutoffHz": cutoff,
                      "output": floats(high_pass(signal, rate, cutoff))})
    for rate, cutoff in [(24000, 10000), (22050, 4000)]:
        cases.append({"op": "smoothHighFrequencies", "sampleRate": rate, "cutoffHz": cutoff,
                      "output": floats(low_pass(signal, rate, cutoff))})
    for rate, cutoff, gain in [(24000, 6000, -6), (24000, 3000, 4), (44100, 8000, -12)]:
        cases.append({"op": "deEss", "sampleRate": rate, "cutoffHz": cutoff, "reductionDb": gain,
                      "output": floats(shelf(signal, rate, cutoff, gain))})
    for de_ess, smoothing in [(-6, False), (0, True), (-3, True)]:
        cases.append({"op": "chain", "sampleRate": 24000, "deEssAmount": de_ess, "smoothing": smoothing,
                      "output": floats(chain(signal, 24000, de_ess, smoothing))})
    with open(os.path.join(OUT, "filters.json"), "w") as f:
        json.dump({"input": floats(signal), "cases": cases}, f)


def speech_file():
    rate, n = 24000, 24000
    t = np.arange(n) / rate
    rng = np.random.default_rng(5)
    voiced = sum(0.12 / h * np.sin(2 * np.pi * 140 * h * t) for h in range(1, 12))
    rumble = 0.15 * np.sin(2 * np.pi * 25 * t) + 0.05
    hiss = 0.03 * rng.standard_normal(n)
    pcm = np.clip(np.round((voiced + rumble + hiss) * 32767), -32768, 32767).astype("<i2")
    with wave.open(os.path.join(OUT, "speech24k.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    # libsndfile reads 16-bit PCM as value / 32768.
    samples = (pcm.astype(np.float32) / f32(32768)).astype(np.float32)
    with open(os.path.join(OUT, "speech24k.json"), "w") as f:
        json.dump({"deEssAmount": -6, "smoothing": True, "output": floats(chain(samples, rate, -6, True))}, f)


if os.path.isdir(OUT):
    shutil.rmtree(OUT)
cache = os.path.join(OUT, "cache", "Models", "kokoro")
bench = os.path.join(OUT, "bench", "Models", "kokoro")
os.makedirs(cache)
os.makedirs(bench)
for folder in (cache, bench):
    with open(os.path.join(folder, "g2p_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(), f, ensure_ascii=False, indent=1)
english_pair(cache)
multilingual_pair(cache)
heavy_pair(bench)
filter_references()
speech_file()
with open(os.path.join(OUT, "stamp"), "w") as f:
    f.write("ok\n")
