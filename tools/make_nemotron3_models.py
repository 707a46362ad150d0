"""Small Nemotron 3 diarization models with the input and output names of the published bundles,
written as the hub tree of "nemotron-3-diarization-coreml", with the two assets and a float64
reference of the speaker-cache compression.

The networks hear the voices of tools/speaker_voices.py in the 128-band front end. A
pre-encoded frame (one encoder frame, 8 mel frames) holds, for each of its mel frames, the
levels of the eight voice bands and the mean of all 128 bands in its first 72 values: exactly
what "pre_encode_proj_t.bin" ([1024, 512]) makes of an encoder frame's 8 × 128 mel values, and
what the monolithic network computes itself. A mel frame holds a voice when that voice's band
is the loudest of the voice bands, above THRESHOLD and MARGIN above the mean (so that neither
silence nor zero-filled frames sound); an encoder frame holds a voice when all its mel frames
do. Slots go to voices in the order they first appear in cache, FIFO and chunk (the valid rows,
packed in that order), so identity lives only in the fed-back rows. "speaker_preds_10ms" gives
each mel frame's voice in its slot. The silence embedding sounds nowhere.

Written to <testdata>/nemotron3/nemotron-3-diarization-coreml/{monolithic,split}/*.mlmodelc (and
with the assets into <testdata>/nemotron3/local), a package sibling under <testdata>/nemotron3/package, shape variants under
<testdata>/nemotron3/variants, benchmark bundles under <testdata>/nemotron3/bench and the
reference in <testdata>/nemotron3/compression.json.
"""
import json
import math
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, numpy_helper

import make_sortformer_models as sm
import speaker_voices

F = TensorProto.FLOAT
H = TensorProto.FLOAT16
I32 = TensorProto.INT32
VOICES = 8
SPEAKERS = 8
DIMS = 512
MELS = 128
SUB = 8
FEATS = VOICES + 1  # per mel frame: the voice bands and the mean band
THRESHOLD = -6.0
MARGIN = 4.0
SILENCE = -20.0

# chunk_len, right_context, fifo_len, spkcache_len (no left context in any preset)
PRESETS = {
    "Nemotron3Diarizer_fast.mlmodelc": (9, 4, 40, 264),
    "Nemotron3Diarizer_ultra.mlmodelc": (3, 1, 264, 264),
    "Nemotron3Diarizer_low.mlmodelc": (9, 4, 264, 264),
    "Nemotron3Diarizer_offline.mlmodelc": (340, 40, 40, 264),
}
SPLIT = {"Nemotron3Diarizer_s32_split.mlmodelc": (32, 4, 40, 264)}


def bands():
    return [v["bands"]["mel128"] for v in speaker_voices.voices()]


def projection():
    """[1024, 512]: mel frame m of an encoder frame to values m·9 … m·9 + 8."""
    p = np.zeros((SUB * MELS, DIMS), dtype=np.float32)
    for m in range(SUB):
        for v, b in enumerate(bands()):
            p[m * MELS + b, m * FEATS + v] = 1.0
        p[m * MELS:(m + 1) * MELS, m * FEATS + VOICES] = 1.0 / MELS
    return p


def decode(g, rows, n, prefix):
    """rows [n, DIMS] -> (mel voices [n, SUB·VOICES], encoder voices [n, VOICES])."""
    g.slice(rows, prefix + "feat", [0], [SUB * FEATS], [1])
    g.reshape(prefix + "feat", prefix + "feat3", [n, SUB, FEATS])
    g.slice(prefix + "feat3", prefix + "bands", [0], [VOICES], [2])
    g.slice(prefix + "feat3", prefix + "mean", [VOICES], [FEATS], [2])
    g.node("ArgMax", [prefix + "bands"], prefix + "loudest", axis=2, keepdims=1)
    g.node("ReduceMax", [prefix + "bands"], prefix + "peak", axes=[2], keepdims=1)
    g.node("Greater", [prefix + "peak", g.const(prefix + "threshold", THRESHOLD)], prefix + "loud")
    g.node("Sub", [prefix + "peak", prefix + "mean"], prefix + "lift")
    g.node("Greater", [prefix + "lift", g.const(prefix + "margin", MARGIN)], prefix + "clear")
    g.node("And", [prefix + "loud", prefix + "clear"], prefix + "sounds")
    g.node("Cast", [prefix + "sounds"], prefix + "sounds_f", to=F)
    g.node("Equal", [prefix + "loudest", g.const(prefix + "ids", np.arange(VOICES).reshape(1, 1, VOICES), np.int64)],
           prefix + "is_loudest")
    g.node("Cast", [prefix + "is_loudest"], prefix + "is_loudest_f", to=F)
    g.node("Mul", [prefix + "is_loudest_f", prefix + "sounds_f"], prefix + "mel")
    g.node("ReduceMin", [prefix + "mel"], prefix + "enc", axes=[1], keepdims=0)
    g.reshape(prefix + "mel", prefix + "mel_rows", [n, SUB * VOICES])
    return prefix + "mel_rows", prefix + "enc"


def heads(g, mel, enc, valid, rows, work, work_rows):
    """Both prediction outputs (float16) from the decoded rows of the whole sequence."""
    probs = sm.slots_by_first_appearance(g, enc, valid, rows, "s_", speakers=SPEAKERS)
    g.node("MatMul", ["s_pack", mel], "packed_mel")
    g.reshape("packed_mel", "packed_mel_frames", [rows * SUB, VOICES])
    hires = g.node("MatMul", ["packed_mel_frames", "s_slot_of_voice"], "hires")
    if work:
        # A real model's arithmetic per call: every row through a chain as wide as `work`,
        # entering the output with weight 0. Weights made at load time, so the file stays small.
        g.node("MatMul", [work_rows, g.const("work_in", np.full((DIMS, work), 0.01))], "work0")
        g.node("ConstantOfShape", [g.const("work_shape", [work, work], np.int64)], "work_w",
               value=numpy_helper.from_array(np.array([1.0 / work], dtype=np.float32)))
        x = "work0"
        for i in range(12):
            x = g.node("MatMul", [x, "work_w"], "work%d" % (i + 1))
        g.node("ReduceSum", [x, g.const("work_axes", [0, 1], np.int64)], "work_sum", keepdims=1)
        g.node("Mul", ["work_sum", g.const("zero", 0.0)], "work_zero")
        probs = g.node("Add", [probs, "work_zero"], "probs_worked")
    g.reshape(probs, "preds3", [1, rows, SPEAKERS])
    g.node("Cast", ["preds3"], "speaker_preds", to=H)
    g.reshape(hires, "hires3", [1, rows * SUB, SPEAKERS])
    g.node("Cast", ["hires3"], "speaker_preds_10ms", to=H)
    return [("speaker_preds", H, [1, rows, SPEAKERS]), ("speaker_preds_10ms", H, [1, rows * SUB, SPEAKERS])]


def monolithic(geometry, work=0, drop=None, emb_frames=None):
    chunk_len, rc, fifo_len, cache_len = geometry
    frames = chunk_len + rc
    rows = cache_len + fifo_len + frames
    g = sm.Graph()
    # Pre-encoding: the voice bands and the mean band of every mel frame, as the projection makes them.
    g.reshape("chunk", "framed", [frames, SUB, MELS])
    g.node("Gather", ["framed", g.const("bands", bands(), np.int64)], "voice_bands", axis=2)
    g.node("ReduceMean", ["framed"], "mean_band", axes=[2], keepdims=1)
    g.node("Concat", ["voice_bands", "mean_band"], "feats", axis=2)
    g.reshape("feats", "feat_rows", [frames, SUB * FEATS])
    g.node("Pad", ["feat_rows", g.const("emb_pads", [0, 0, 0, DIMS - SUB * FEATS], np.int64)], "emb_rows")
    chunk_valid = sm.valid_rows(g, "chunk_lengths", frames, "chunk_valid", SUB)
    parts = []
    for name, n in (("spkcache", cache_len), ("fifo", fifo_len)):
        g.reshape(name, name + "_rows", [n, DIMS])
        parts.append(decode(g, name + "_rows", n, name + "_") + (sm.valid_rows(g, name + "_lengths", n, name + "_valid"),))
    parts.append(decode(g, "emb_rows", frames, "c_") + (chunk_valid,))
    g.node("Concat", [p[0] for p in parts], "all_mel", axis=0)
    g.node("Concat", [p[1] for p in parts], "all_enc", axis=0)
    g.node("Concat", [p[2] for p in parts], "all_valid", axis=0)
    g.node("Concat", ["spkcache_rows", "fifo_rows", "emb_rows"], "all_rows", axis=0)
    outs = heads(g, "all_mel", "all_enc", "all_valid", rows, work, "all_rows")
    e = emb_frames or frames
    if e != frames:
        g.slice("emb_rows", "emb_rows_cut", [0], [e], [0])
        g.reshape("emb_rows_cut", "embs", [1, e, DIMS])
    else:
        g.reshape("emb_rows", "embs", [1, frames, DIMS])
    g.node("Cast", ["embs"], "chunk_pre_encode_embs", to=H)
    outs.append(("chunk_pre_encode_embs", H, [1, e, DIMS]))
    if drop:
        outs = [o for o in outs if o[0] != drop]
    ins = [("chunk", F, [1, frames * SUB, MELS]), ("chunk_lengths", I32, [1]),
           ("spkcache", F, [1, cache_len, DIMS]), ("spkcache_lengths", I32, [1]),
           ("fifo", F, [1, fifo_len, DIMS]), ("fifo_lengths", I32, [1])]
    return sm.network(g, ins, outs, "nemotron3")


def split(geometry, work=0):
    chunk_len, rc, fifo_len, cache_len = geometry
    rows = cache_len + fifo_len + chunk_len + rc
    g = sm.Graph()
    g.reshape("packed", "packed_rows", [rows, DIMS])
    mel, enc = decode(g, "packed_rows", rows, "p_")
    g.reshape("output_mask", "mask_rows", [rows])
    g.reshape("attn_bias", "bias_rows", [rows])
    g.node("Greater", ["mask_rows", g.const("half", 0.5)], "masked_in")
    g.node("Greater", ["bias_rows", g.const("open", -1.0)], "attended")
    g.node("And", ["masked_in", "attended"], "valid_b")
    g.node("Cast", ["valid_b"], "valid", to=F)
    outs = heads(g, mel, enc, "valid", rows, work, "packed_rows")
    ins = [("packed", F, [1, rows, DIMS]), ("attn_bias", F, [1, 1, 1, rows]), ("output_mask", F, [1, rows, 1])]
    return sm.network(g, ins, outs, "nemotron3_split")


# ---- the float64 reference of the speaker-cache compression ----

def log_pred_scores(preds, t):
    """The Nemotron 3 scores: max(1 - p, t) in the 1 - p terms."""
    log_1_probs = np.log(np.maximum(1.0 - preds, t))
    return np.log(np.maximum(preds, t)) - log_1_probs + math.log(2.0) + log_1_probs.sum(axis=1, keepdims=True)


def compression_cases():
    rng = np.random.default_rng(45)
    cases = []
    # Frames at compression: a full cache plus one fast pop, plus one low pop, and odd sizes.
    for n, active in ((304, 8), (486, 5), (265, 3), (300, 1)):
        preds = rng.uniform(0.0, 0.4, size=(n, SPEAKERS))
        for f in range(n):
            preds[f, rng.integers(0, active)] = rng.uniform(0.3, 1.0)
        preds = preds.astype(np.float32)
        frames, silent = sm.compress_reference(preds.astype(np.float64), 264, 1, 0.05, 0.75, 1.5, 0.5, 0.25,
                                               scores_of=log_pred_scores)
        cases.append({"frames": n, "preds": [float(x) for x in preds.reshape(-1)], "selected": frames,
                      "silence": silent})
    return cases


def main(out_dir):
    root = os.path.join(out_dir, "nemotron3")
    hub = os.path.join(root, "nemotron-3-diarization-coreml")
    shutil.rmtree(root, ignore_errors=True)
    # Every bundle in its hub folder and, beside the assets, in one local folder.
    local = os.path.join(root, "local")
    for name, geometry in PRESETS.items():
        for folder in (os.path.join(hub, "monolithic"), local):
            sm.write(os.path.join(folder, name), monolithic(geometry))
    for name, geometry in SPLIT.items():
        for folder in (os.path.join(hub, "split"), local):
            sm.write(os.path.join(folder, name), split(geometry))
    silence = np.full(DIMS, SILENCE, dtype=np.float32)
    proj = projection()
    for folder in (hub, local, os.path.join(root, "package")):
        os.makedirs(folder, exist_ok=True)
        silence.tofile(os.path.join(folder, "learnable_sil_emb.bin"))
        proj.tofile(os.path.join(folder, "pre_encode_proj_t.bin"))
    fast = PRESETS["Nemotron3Diarizer_fast.mlmodelc"]
    sm.write(os.path.join(root, "package", "Nemotron3Diarizer_fast.mlpackage"), monolithic(fast),
             manifest_name="model.manifest")
    variants = os.path.join(root, "variants")
    sm.write(os.path.join(variants, "NoHighRes.mlmodelc"), monolithic(fast, drop="speaker_preds_10ms"))
    sm.write(os.path.join(variants, "ShortEmbeddings.mlmodelc"), monolithic(fast, emb_frames=12))
    for folder in (variants, os.path.join(root, "bench")):
        os.makedirs(folder, exist_ok=True)
        silence.tofile(os.path.join(folder, "learnable_sil_emb.bin"))
        proj.tofile(os.path.join(folder, "pre_encode_proj_t.bin"))
    bench = os.path.join(root, "bench")
    sm.write(os.path.join(bench, "Nemotron3Diarizer_fast.mlmodelc"), monolithic(fast, work=1024))
    sm.write(os.path.join(bench, "Nemotron3Diarizer_s32_split.mlmodelc"),
             split(SPLIT["Nemotron3Diarizer_s32_split.mlmodelc"], work=1024))
    with open(os.path.join(root, "compression.json"), "w") as f:
        json.dump({"cases": compression_cases()}, f)
    with open(os.path.join(root, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
