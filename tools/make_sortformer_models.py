"""Small Sortformer diarization models with the input and output names of the published bundles,
written as the hub tree of "diar-streaming-sortformer-coreml", and a float64 reference of the
speaker-cache compression.

The networks hear the voices of tools/speaker_voices.py in the 128-band front end: an encoder
frame (8 mel frames) holds a voice when that voice's band, at its lowest over the frame's mel
frames, is the highest of the voice bands and above THRESHOLD. The streaming network writes the
voice as the frame's pre-encoder embedding (a one-hot in the first values, zeros elsewhere) and
reads the voices of the cache and FIFO rows back from theirs. Its probabilities cover the valid
cache rows, the valid FIFO rows and the chunk, packed in that order; slots go to voices in the
order they first appear in that sequence. The offline network numbers the voices of each window
in the same way.

A variant overstates its chunk length for full chunks, so that a stream fails after its first
chunk. Written to <testdata>/sortformer/diar-streaming-sortformer-coreml/v3/fp16/*.mlmodelc, with the
variants under <testdata>/sortformer/variants and the reference in
<testdata>/sortformer/compression.json.
"""
import json
import math
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import speaker_voices
import testmodels

F = TensorProto.FLOAT
THRESHOLD = -6.0
VOICES = 8
SPEAKERS = 4
DIMS = 512
MELS = 128
SUB = 8

# chunk_len, chunk_left_context, chunk_right_context, fifo_len, spkcache_len
DEFAULT = (6, 1, 7, 40, 188)
HIGH_CONTEXT = (340, 1, 40, 40, 188)


class Graph:
    def __init__(self):
        self.nodes, self.inits = [], []

    def const(self, name, value, dtype=np.float32):
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(self, op, ins, out, **kw):
        self.nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    def slice(self, x, out, starts, ends, axes):
        n = out + "_"
        return self.node("Slice", [x, self.const(n + "s", starts, np.int64), self.const(n + "e", ends, np.int64),
                                   self.const(n + "a", axes, np.int64)], out)

    def reshape(self, x, out, shape):
        return self.node("Reshape", [x, self.const(out + "_shape", shape, np.int64)], out)


def voice_frames(g, framed, frames, prefix):
    """framed [frames, SUB, MELS] -> one-hot voices [frames, VOICES]."""
    bands = [v["bands"]["mel128"] for v in speaker_voices.voices()]
    g.node("ReduceMin", [framed], prefix + "quiet", axes=[1], keepdims=0)
    g.node("Gather", [prefix + "quiet", g.const(prefix + "bands", bands, np.int64)], prefix + "level", axis=1)
    g.node("ArgMax", [prefix + "level"], prefix + "loudest", axis=1, keepdims=1)
    g.node("ReduceMax", [prefix + "level"], prefix + "peak", axes=[1], keepdims=1)
    g.node("Greater", [prefix + "peak", g.const(prefix + "threshold", THRESHOLD)], prefix + "sounds")
    g.node("Cast", [prefix + "sounds"], prefix + "sounds_f", to=F)
    g.node("Equal", [prefix + "loudest", g.const(prefix + "ids", np.arange(VOICES).reshape(1, VOICES), np.int64)],
           prefix + "is_loudest")
    g.node("Cast", [prefix + "is_loudest"], prefix + "is_loudest_f", to=F)
    return g.node("Mul", [prefix + "is_loudest_f", prefix + "sounds_f"], prefix + "voices")


def valid_rows(g, length, rows, out, per_row=1):
    """[rows] float mask of row r with r * per_row < length (length an int32 [1])."""
    g.node("Cast", [length], out + "_len", to=F)
    starts = g.const(out + "_starts", np.arange(rows, dtype=np.float32) * per_row)
    g.node("Less", [starts, out + "_len"], out + "_b")
    return g.node("Cast", [out + "_b"], out, to=F)


def slots_by_first_appearance(g, onehot, valid, rows, prefix, speakers=SPEAKERS):
    """Packs the valid rows to the front and gives voices slots in order of first appearance:
    onehot [rows, VOICES], valid [rows] -> probabilities [rows, speakers]. Leaves the packing
    [rows, rows] as prefix + "pack" and the voice-to-slot map [VOICES, speakers] as
    prefix + "slot_of_voice"."""
    g.node("CumSum", [valid, g.const(prefix + "axis0", 0, np.int64)], prefix + "count")
    g.node("Sub", [prefix + "count", g.const(prefix + "one", 1.0)], prefix + "pos")
    g.reshape(prefix + "pos", prefix + "pos_row", [1, rows])
    g.reshape(valid, prefix + "valid_row", [1, rows])
    g.node("Equal", [prefix + "pos_row", g.const(prefix + "dest", np.arange(rows, dtype=np.float32).reshape(rows, 1))],
           prefix + "at")
    g.node("Cast", [prefix + "at"], prefix + "at_f", to=F)
    g.node("Mul", [prefix + "at_f", prefix + "valid_row"], prefix + "pack")  # [dest, src]
    g.reshape(valid, prefix + "valid_col", [rows, 1])
    g.node("Mul", [onehot, prefix + "valid_col"], prefix + "masked")
    g.node("MatMul", [prefix + "pack", prefix + "masked"], prefix + "packed")  # [rows, V]
    big = float(10 * rows)
    index = g.const(prefix + "index", np.arange(rows, dtype=np.float32).reshape(rows, 1))
    g.node("Sub", [index, g.const(prefix + "big", big)], prefix + "shift")
    g.node("Mul", [prefix + "packed", prefix + "shift"], prefix + "keyed")
    g.node("Add", [prefix + "keyed", prefix + "big"], prefix + "key")  # r where the voice sounds, else big
    g.node("ReduceMin", [prefix + "key"], prefix + "first", axes=[0], keepdims=0)  # [V]
    g.node("Less", [prefix + "first", prefix + "big"], prefix + "appears_b")
    g.node("Cast", [prefix + "appears_b"], prefix + "appears", to=F)
    g.reshape(prefix + "first", prefix + "first_col", [VOICES, 1])
    g.reshape(prefix + "first", prefix + "first_row", [1, VOICES])
    g.node("Less", [prefix + "first_row", prefix + "first_col"], prefix + "earlier")  # [v, u]: u before v
    g.node("Cast", [prefix + "earlier"], prefix + "earlier_f", to=F)
    g.node("ReduceSum", [prefix + "earlier_f", g.const(prefix + "axis1", [1], np.int64)], prefix + "rank",
           keepdims=1)  # [V, 1]
    g.node("Equal", [prefix + "rank", g.const(prefix + "slots", np.arange(speakers, dtype=np.float32).reshape(1, -1))],
           prefix + "is_slot")
    g.node("Cast", [prefix + "is_slot"], prefix + "is_slot_f", to=F)
    g.reshape(prefix + "appears", prefix + "appears_col", [VOICES, 1])
    g.node("Mul", [prefix + "is_slot_f", prefix + "appears_col"], prefix + "slot_of_voice")  # [V, S]
    return g.node("MatMul", [prefix + "packed", prefix + "slot_of_voice"], prefix + "probs")


def streaming(geometry, plain=False, half=False, work=0, overstate=None):
    chunk_len, lc, rc, fifo_len, cache_len = geometry
    frames = chunk_len + lc + rc
    mel_frames = frames * SUB
    rows = cache_len + fifo_len + frames
    g = Graph()
    g.reshape("chunk", "framed", [frames, SUB, MELS])
    voices = voice_frames(g, "framed", frames, "c_")
    chunk_valid = valid_rows(g, "chunk_lengths", frames, "chunk_valid", SUB)
    g.reshape("chunk_valid", "chunk_valid_col", [frames, 1])
    g.node("Mul", [voices, "chunk_valid_col"], "chunk_voices")
    g.node("Pad", ["chunk_voices", g.const("emb_pads", [0, 0, 0, DIMS - VOICES], np.int64)], "emb_rows")
    g.reshape("emb_rows", "embs", [1, frames, DIMS])
    g.node("Add", ["chunk_lengths", g.const("seven", [SUB - 1], np.int32)], "len_up")
    g.node("Div", ["len_up", g.const("eight", [SUB], np.int32)], "lengths_true")
    if overstate:
        # Reports more frames than it returns for chunks of `overstate` mel frames.
        g.node("Equal", ["chunk_lengths", g.const("overstated", [overstate], np.int32)], "lying")
        g.node("Cast", ["lying"], "lying_i", to=TensorProto.INT32)
        g.node("Mul", ["lying_i", g.const("excess", [100], np.int32)], "excess_frames")
        g.node("Add", ["lengths_true", "excess_frames"], "lengths_out")
    else:
        g.node("Identity", ["lengths_true"], "lengths_out")
    # The voices of the fed-back rows, from their embeddings.
    for name, n in (("spkcache", cache_len), ("fifo", fifo_len)):
        g.reshape(name, name + "_rows", [n, DIMS])
        g.slice(name + "_rows", name + "_head", [0], [VOICES], [1])
        g.node("Greater", [name + "_head", g.const(name + "_half", 0.5)], name + "_on")
        g.node("Cast", [name + "_on"], name + "_voices", to=F)
        valid_rows(g, name + "_lengths", n, name + "_valid")
    g.node("Concat", ["spkcache_voices", "fifo_voices", "chunk_voices"], "all_voices", axis=0)
    g.node("Concat", ["spkcache_valid", "fifo_valid", "chunk_valid"], "all_valid", axis=0)
    probs = slots_by_first_appearance(g, "all_voices", "all_valid", rows, "s_")
    if work:
        # A real model's arithmetic per call: every mel frame of the chunk through a chain as wide
        # as `work`, entering the output with weight 0.
        g.reshape("chunk", "work_in_rows", [mel_frames, MELS])
        g.node("MatMul", ["work_in_rows", g.const("work_in", np.full((MELS, work), 0.01))], "work0")
        x = "work0"
        # Weights made at load time, so that the file stays small.
        g.node("ConstantOfShape", [g.const("work_shape", [work, work], np.int64)], "work_w",
               value=numpy_helper.from_array(np.array([1.0 / work], dtype=np.float32)))
        for i in range(12):
            x = g.node("MatMul", [x, "work_w"], "work%d" % (i + 1))
        g.node("ReduceSum", [x, g.const("work_axes", [0, 1], np.int64)], "work_sum", keepdims=1)
        g.node("Mul", ["work_sum", g.const("zero", 0.0)], "work_zero")
        probs = g.node("Add", [probs, "work_zero"], "probs_worked")
    suffix = "" if plain else "_out"
    g.reshape(probs, "speaker_preds" + suffix, [1, rows, SPEAKERS])
    g.node("Identity", ["lengths_out"], "chunk_pre_encoder_lengths" + suffix)
    emb_type = TensorProto.FLOAT16 if half else F
    if half:
        g.node("Cast", ["embs"], "chunk_pre_encoder_embs" + suffix, to=emb_type)
    else:
        g.node("Identity", ["embs"], "chunk_pre_encoder_embs" + suffix)
    ins = [("chunk", F, [1, mel_frames, MELS]), ("chunk_lengths", TensorProto.INT32, [1]),
           ("spkcache", F, [1, cache_len, DIMS]), ("spkcache_lengths", TensorProto.INT32, [1]),
           ("fifo", F, [1, fifo_len, DIMS]), ("fifo_lengths", TensorProto.INT32, [1])]
    outs = [("speaker_preds" + suffix, F, [1, rows, SPEAKERS]),
            ("chunk_pre_encoder_embs" + suffix, emb_type, [1, frames, DIMS]),
            ("chunk_pre_encoder_lengths" + suffix, TensorProto.INT32, [1])]
    return network(g, ins, outs, "sortformer")


def offline():
    window = 384
    g = Graph()
    g.node("Transpose", ["mel"], "mel_t", perm=[0, 2, 1])
    g.reshape("mel_t", "framed", [window, SUB, MELS])
    voices = voice_frames(g, "framed", window, "o_")
    valid = valid_rows(g, "mel_length", window, "valid", SUB)
    probs = slots_by_first_appearance(g, voices, valid, window, "w_")
    g.reshape(probs, "speaker_preds", [1, window, SPEAKERS])
    ins = [("mel", F, [1, MELS, window * SUB]), ("mel_length", TensorProto.INT32, [1])]
    outs = [("speaker_preds", F, [1, window, SPEAKERS])]
    return network(g, ins, outs, "sortformer_offline")


def network(g, ins, outs, name):
    m = testmodels.model(g.nodes, [helper.make_tensor_value_info(n, t, s) for n, t, s in ins],
                         [helper.make_tensor_value_info(n, t, s) for n, t, s in outs], g.inits, name=name)
    names = {F: "float32", TensorProto.INT32: "int32", TensorProto.FLOAT16: "float16"}
    manifest = ""
    for direction, features in (("input", ins), ("output", outs)):
        for n, t, s in features:
            manifest += "%s %s %s %s\n" % (direction, n, names[t], "x".join(str(d) for d in s))
    return m, manifest


def metadata(geometry):
    keys = ("chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len")
    return "".join("metadata %s %d\n" % (k, v) for k, v in zip(keys, geometry))


def write(path, net, meta="", manifest_name="coremldata.bin"):
    m, io = net
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\n" + meta + io, {"model.onnx": m}, manifest_name)


# ---- the float64 reference of the speaker-cache compression ----

def log_pred_scores(preds, t):
    """The Sortformer scores: p clipped into [0, 1 - t] in the 1 - p terms."""
    p = preds
    log_probs = np.log(np.maximum(p, t))
    log_1_probs = np.log(1.0 - np.clip(p, 0.0, 1.0 - t))
    return log_probs - log_1_probs + math.log(2.0) + log_1_probs.sum(axis=1, keepdims=True)


def compress_reference(preds, K, sil, boost_latest, strong_rate, weak_rate, min_pos_rate, t,
                       scores_of=log_pred_scores):
    n, S = preds.shape
    per = K // S - sil
    strong, weak, min_pos = int(strong_rate * per), int(weak_rate * per), int(min_pos_rate * per)
    scores = scores_of(preds, t)
    positive = (preds > 0.5) & (scores > 0)
    counts = positive.sum(axis=0)
    disabled = (preds <= 0.5) | ((preds > 0.5) & (scores <= 0) & (counts >= min_pos)[None, :])
    scores[disabled] = -np.inf
    scores[K:n] += boost_latest
    for k, scale in ((min(n, strong), 2.0), (min(n, weak), 1.0)):
        for s in range(S):
            column = scores[:, s]
            finite = [f for f in range(n) if np.isfinite(column[f])]
            # Highest first, earlier frame first among equals.
            picked = sorted(finite, key=lambda f: (-column[f], f))[:k]
            for f in picked:
                scores[f, s] += scale * math.log(2.0)
    padded = np.concatenate([scores, np.full((sil, S), np.inf)], axis=0)
    N = n + sil
    flat = padded.T.reshape(-1)  # speaker-major: s * N + f
    order = sorted(range(N * S), key=lambda i: (-flat[i], i))[:min(K, N * S)]
    chosen = sorted(i for i in order if flat[i] != -np.inf)
    indices = chosen + [99999] * (K - len(chosen))
    indices.sort()
    frames, silent = [], []
    for i in indices:
        if i == 99999:
            frames.append(0)
            silent.append(True)
            continue
        f = i % N
        frames.append(0 if f >= N - sil else f)
        silent.append(f >= N - sil)
    return frames, silent


def compression_cases():
    rng = np.random.default_rng(44)
    cases = []
    for n, active in ((217, 4), (219, 2), (250, 3), (200, 1)):
        preds = rng.uniform(0.0, 0.4, size=(n, SPEAKERS))
        for f in range(n):
            speaker = rng.integers(0, active)
            preds[f, speaker] = rng.uniform(0.3, 1.0)
        preds = preds.astype(np.float32)
        frames, silent = compress_reference(preds.astype(np.float64), 188, 3, 0.05, 0.75, 1.5, 0.5, 0.25)
        cases.append({"frames": n, "preds": [float(x) for x in preds.reshape(-1)], "selected": frames,
                      "silence": silent})
    return cases


def main(out_dir):
    root = os.path.join(out_dir, "sortformer")
    fp16 = os.path.join(root, "diar-streaming-sortformer-coreml", "v3", "fp16")
    variants = os.path.join(root, "variants")
    write(os.path.join(fp16, "Sortformer_v2.1.mlmodelc"), streaming(DEFAULT), metadata(DEFAULT))
    write(os.path.join(fp16, "SortformerNvidiaHigh_v2.1.mlmodelc"), streaming(HIGH_CONTEXT), metadata(HIGH_CONTEXT))
    write(os.path.join(fp16, "SortformerOffline_v2.1.mlmodelc"), offline())
    write(os.path.join(variants, "PlainNames.mlmodelc"), streaming(DEFAULT, plain=True, half=True), metadata(DEFAULT))
    write(os.path.join(variants, "NoMetadata.mlmodelc"), streaming(DEFAULT))
    write(os.path.join(variants, "OverstatedLength.mlmodelc"), streaming(DEFAULT, overstate=112), metadata(DEFAULT))
    write(os.path.join(variants, "OtherGeometry.mlmodelc"), streaming(DEFAULT), metadata((12, 1, 7, 40, 188)))
    write(os.path.join(variants, "Sortformer_v2.1.mlpackage"), streaming(DEFAULT), metadata(DEFAULT),
          "model.manifest")
    write(os.path.join(root, "bench", "Sortformer_v2.1.mlmodelc"), streaming(DEFAULT, work=256), metadata(DEFAULT))
    with open(os.path.join(root, "compression.json"), "w") as f:
        json.dump({"cases": compression_cases()}, f)
    with open(os.path.join(root, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
