"""Small streaming diarization models with the input and output names of the published LS-EEND
bundles, written as the hub tree of "ls-eend-coreml".

The network hears the voices of tools/speaker_voices.py in the 23-band front end (features come
normalized by their running mean): a voice sounds in an output frame when its band, taken at its
lowest over the frame's mel frames, is the highest of the voice bands and at least THRESHOLD.
It reports each frame `convDelay` frames late through "cnn_window", and gives a voice the next
free decoder slot the first time it is reported; the slot of each voice lives in "dec_kv".
Masked frames neither report nor enter the decoder state.

Written to <testdata>/lseend/ls-eend-coreml/optimized/<variant>/<step>/ls_eend_<variant>_<step>.mlmodelc.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import speaker_voices
import testmodels

F = TensorProto.FLOAT
THRESHOLD = 1.5
VOICES = 8


def geometry(chunk):
    return {"chunk_size": chunk, "frame_duration_seconds": 0.1, "max_speakers": 4, "sample_rate": 16000,
            "max_nspks": 4, "hop_length": 160, "win_length": 400, "n_mels": 23, "context_size": 9,
            "subsampling": 10, "conv_delay": 2, "n_units": VOICES, "n_heads": 1, "enc_n_layers": 1,
            "dec_n_layers": 1, "conv_kernel_size": 4}


def camel(key):
    head, *rest = key.split("_")
    return head + "".join(w.capitalize() for w in rest)


def mel_frames(g):
    return (g["chunk_size"] - 1) * g["subsampling"] + 2 * g["context_size"] + 1


def shapes(g):
    d = g["n_units"] // g["n_heads"]
    return {
        "enc_kv": [g["enc_n_layers"], 1, g["n_heads"], d, d],
        "enc_scale": [g["enc_n_layers"], 1],
        "enc_conv_cache": [g["enc_n_layers"], 1, g["conv_kernel_size"], g["n_units"]],
        "cnn_window": [1, g["n_units"], 2 * g["conv_delay"]],
        "dec_kv": [g["dec_n_layers"], g["max_nspks"], g["n_heads"], d, d],
        "dec_scale": [g["dec_n_layers"], 1],
    }


def network(g, work=0):
    C, sub, ctx, S = g["chunk_size"], g["subsampling"], g["context_size"], g["max_nspks"]
    delay, W = g["conv_delay"], 2 * g["conv_delay"]
    d = g["n_units"] // g["n_heads"]
    bands = [v["bands"]["mel23"] for v in speaker_voices.voices()]
    inits = []
    nodes = []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, ins, outs, **kw):
        nodes.append(helper.make_node(op, ins, outs if isinstance(outs, list) else [outs], **kw))
        return outs

    def reduce_sum(x, out, axes, keepdims):
        return node("ReduceSum", [x, const(out + "_axes", axes, np.int64)], out, keepdims=keepdims)

    def slice_(x, out, starts, ends, axes):
        n = out + "_"
        return node("Slice", [x, const(n + "s", starts, np.int64), const(n + "e", ends, np.int64),
                              const(n + "a", axes, np.int64)], out)

    # Per output frame: the quietest of its mel frames in each voice band -> [C, V]; a click in
    # a few mel frames does not make a voice.
    slice_("features", "body", [ctx], [ctx + C * sub], [1])
    node("Reshape", ["body", const("frames_shape", [C, sub, g["n_mels"]], np.int64)], "framed")
    node("ReduceMin", ["framed"], "frame_mel", axes=[1], keepdims=0)
    node("Gather", ["frame_mel", const("bands", bands, np.int64)], "voice_level", axis=1)
    # The loudest voice band, when it stands out -> one-hot activity a [C, V].
    node("ArgMax", ["voice_level"], "loudest", axis=1, keepdims=1)
    node("ReduceMax", ["voice_level"], "peak", axes=[1], keepdims=1)
    node("Greater", ["peak", const("threshold", THRESHOLD)], "sounds")
    node("Cast", ["sounds"], "sounds_f", to=F)
    node("Equal", ["loudest", const("voice_ids", np.arange(VOICES).reshape(1, VOICES), np.int64)], "is_loudest")
    node("Cast", ["is_loudest"], "is_loudest_f", to=F)
    node("Mul", ["is_loudest_f", "sounds_f"], "activity")
    # The convolution stage's delay: window ++ activity (voices x time); report the frames `delay` back.
    node("Reshape", ["cnn_window", const("window_shape", [VOICES, W], np.int64)], "window")
    node("Transpose", ["activity"], "activity_t", perm=[1, 0])
    node("Concat", ["window", "activity_t"], "timeline", axis=1)
    slice_("timeline", "reported_t", [W - delay], [W - delay + C], [1])
    slice_("timeline", "window_next", [C], [C + W], [1])
    node("Reshape", ["window_next", const("window_out_shape", [1, VOICES, W], np.int64)], "cnn_window_new")
    node("Transpose", ["reported_t"], "reported_raw", perm=[1, 0])
    node("Unsqueeze", ["valid_mask", const("mask_axes", [1], np.int64)], "mask_col")
    node("Mul", ["reported_raw", "mask_col"], "reported")  # [C, V]
    # Slots: row 0 of each slot's decoder matrix is the one-hot of its voice.
    node("Reshape", ["dec_kv", const("dec_flat_shape", [S, d * d], np.int64)], "dec_flat")
    slice_("dec_flat", "assigned", [0], [VOICES], [1])  # [S, V]
    slice_("dec_flat", "dec_rest", [VOICES], [d * d], [1])
    reduce_sum("assigned", "taken", [0], 0)  # [V]
    reduce_sum("taken", "used", [0], 1)  # [1]
    node("ReduceMax", ["reported"], "heard", axes=[0], keepdims=0)
    node("Sub", [const("one", 1.0), "taken"], "untaken")
    node("Mul", ["heard", "untaken"], "fresh")  # [V]
    node("ArgMax", ["reported"], "first", axis=0, keepdims=0)
    node("Cast", ["first"], "first_f", to=F)
    node("Mul", ["first_f", const("voices_f", float(VOICES))], "first_scaled")
    node("Add", ["first_scaled", const("voice_order", np.arange(VOICES, dtype=np.float32))], "order")
    node("Sub", ["one", "fresh"], "stale")
    node("Mul", ["stale", const("far", 1e6)], "push")
    node("Add", ["order", "push"], "key")  # [V]
    node("Unsqueeze", ["key", const("col_axes", [1], np.int64)], "key_col")
    node("Unsqueeze", ["key", const("row_axes", [0], np.int64)], "key_row")
    node("Less", ["key_row", "key_col"], "before")  # [k, j]: j comes before k
    node("Cast", ["before"], "before_f", to=F)
    node("Mul", ["before_f", "fresh"], "before_fresh")
    reduce_sum("before_fresh", "rank", [1], 0)
    node("Add", ["rank", "used"], "slot")  # [V]
    node("Unsqueeze", ["slot", const("slot_axes", [1], np.int64)], "slot_col")
    node("Equal", ["slot_col", const("slot_ids", np.arange(S, dtype=np.float32).reshape(1, S))], "at_slot")
    node("Cast", ["at_slot"], "at_slot_f", to=F)
    node("Unsqueeze", ["fresh", const("fresh_axes", [1], np.int64)], "fresh_col")
    node("Mul", ["at_slot_f", "fresh_col"], "granted")  # [V, S]
    node("Transpose", ["granted"], "granted_t", perm=[1, 0])
    node("Add", ["assigned", "granted_t"], "assigned_next")  # [S, V]
    node("Concat", ["assigned_next", "dec_rest"], "dec_flat_next", axis=1)
    node("Reshape", ["dec_flat_next", const("dec_shape", shapes(g)["dec_kv"], np.int64)], "dec_kv_new")
    node("Transpose", ["assigned_next"], "slot_of_voice", perm=[1, 0])
    probs = "probs_flat"
    node("MatMul", ["reported", "slot_of_voice"], probs)  # [C, S]
    if work:
        # A real model's arithmetic per call: every mel frame of the chunk through a chain as wide
        # as `work`, one layer per encoder and decoder layer, entering the output with weight 0.
        node("Reshape", ["body", const("work_rows", [C * sub, g["n_mels"]], np.int64)], "work_in_rows")
        node("MatMul", ["work_in_rows", const("work_in", np.full((g["n_mels"], work), 0.01))], "work0")
        x = "work0"
        for i in range(g["enc_n_layers"] + g["dec_n_layers"]):
            node("MatMul", [x, const("work_w%d" % i, np.full((work, work), 1.0 / work))], "work%d" % (i + 1))
            x = "work%d" % (i + 1)
        reduce_sum(x, "work_sum", [0, 1], 1)
        node("Mul", ["work_sum", const("zero", 0.0)], "work_zero")
        node("Add", ["probs_flat", "work_zero"], "probs_worked")
        probs = "probs_worked"
    node("Reshape", [probs, const("probs_shape", [1, C, g["max_speakers"]], np.int64)], "probs")
    node("Identity", ["enc_kv"], "enc_kv_new")
    node("Add", ["enc_scale", "one"], "enc_scale_new")
    node("Identity", ["enc_conv_cache"], "enc_conv_cache_new")
    reduce_sum("valid_mask", "decoded", [0], 1)
    node("Add", ["dec_scale", "decoded"], "dec_scale_new")

    st = shapes(g)
    ins = [("features", [1, mel_frames(g), g["n_mels"]])] + list(st.items()) + [("valid_mask", [C])]
    outs = [("probs", [1, C, g["max_speakers"]])] + [(k + "_new", v) for k, v in st.items()]
    m = testmodels.model(nodes, [helper.make_tensor_value_info(n, F, s) for n, s in ins],
                         [helper.make_tensor_value_info(n, F, s) for n, s in outs], inits, name="ls_eend")
    return m, ins, outs


def write(path, g, config_keys, work=0):
    m, ins, outs = network(g, work)
    config = json.dumps(config_keys, separators=(",", ":"))
    manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata config %s\n" % config
    for direction, features in (("input", ins), ("output", outs)):
        for name, shape in features:
            manifest += "%s %s float32 %s\n" % (direction, name, "x".join(str(d) for d in shape))
    testmodels.bundle(path, manifest, {"model.onnx": m})


def main(out_dir):
    root = os.path.join(out_dir, "lseend", "ls-eend-coreml", "optimized")
    for variant, step, chunk, camel_case in (("ami", "100ms", 1, False), ("ami", "500ms", 5, False),
                                             ("dih3", "500ms", 5, True)):
        g = geometry(chunk)
        keys = {camel(k): v for k, v in g.items()} if camel_case else g
        write(os.path.join(root, variant, step, "ls_eend_%s_%s.mlmodelc" % (variant, step)), g, keys)
    # The benchmark's model: the 500 ms geometry spending real arithmetic per call, with the
    # depth of a published model (six layers in all).
    g = dict(geometry(5), enc_n_layers=5)
    write(os.path.join(out_dir, "lseend", "bench", "ls_eend_ami_500ms.mlmodelc"), g, g, work=256)
    with open(os.path.join(out_dir, "lseend", "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
