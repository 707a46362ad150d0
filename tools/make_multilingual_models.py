"""Writes tiny multilingual cache-aware streaming model sets with the real file names, feature
names and shapes.

The networks compute little: the encoder writes its "prompt_id" into every element of
"encoded", the prediction network adds the fed token to its hidden state and subtracts it from
its cell state (so a seeded language tag shows in both), and the joints score blank highest.

Output below <testdata>/multilingual/:
  assets/                  every network as a compiled bundle (<name>.mlmodelc) and as a package
                           (<name>.mlpackage), the stateful encoder as encoder_stateful.*,
                           metadata.json, tokenizer.json and tokenizer-stray-blank.json (a second
                           "<blank>" under a word id), for tests that put folders together;
  hub/latin/1120ms/        a complete variant: every network compiled, encoder.mlpackage beside it;
  hub/multilingual/560ms/  the stateful encoder with decoder_joint only (a lean fused set);
  truth/                   networks that carry the truth of a recording, as truth_<name>.mlmodelc,
                           and truth_encoder_prompted.mlmodelc, whose words turn with the prompt;
  truth560/                the truth encoder and decoder_joint at 560 ms chunks (56 mel frames),
                           with their metadata.json, as truth_<name>.mlmodelc.

The truth networks: the encoder finds onsets of loud encoder frames (8 mel frames each) and
counts them in its channel cache (explicit or stateful), so a cache not carried shows as a lost
word. Its frame t of "encoded" holds [onsets so far, word of the frame's pitch, language tag of
"prompt_id"] (and the same in "encoder_proj"); the word is 5 + the loudest mel bin // 16. The
prediction network counts the non-blank tokens fed in "h_out" and "decoder_out". Every joint
emits the tag first, then the frame's word while the encoder's count is ahead of the tokens
emitted, else blank; so a chunk decoded twice shows as a doubled word. Word 12 ("こん") is a
near miss: its logits rank piece 13 ("にちは") just above it, for the vocabulary bias to turn.
The prompted encoder names word 5 + (group + language tag) mod 7 instead, so a chunk encoded with
another prompt than the one set shows as other words.
The encoder also keeps in its time cache the loudest level of each word group heard so far: a
burst more than MASK_MARGIN below that is masked, so only fresh states (a rescue) hear it.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from testmodels import bundle, model

F = TensorProto.FLOAT
I32 = TensorProto.INT32
MEL = 128
D = 16
H = 640
LAYERS = 2
VOCAB = 32
BLANK = 32
K = 4
CHANNEL = [1, 2, 56, D]
TIME = [1, 2, D, 8]
TAGS = {0: "<en>", 1: "<de>", 2: "<fr>", 3: "<ja>", 4: "<zh>"}
WORDS = ["\u2581hello", "\u2581world", "\u2581guten", "\u2581tag", "\u2581bonjour", "\u2581le", "\u2581monde",
         "\u3053\u3093", "\u306b\u3061\u306f", "\u4f60\u597d", "s", "ing", "\u2581a", "\u2581b", "\u2581", "."]


def metadata(chunk_mel_frames):
    return {"sample_rate": 16000, "mel_features": MEL, "chunk_mel_frames": chunk_mel_frames,
            "chunk_ms": chunk_mel_frames * 10, "pre_encode_cache": 9, "total_mel_frames": chunk_mel_frames + 9,
            "vocab_size": VOCAB, "blank_idx": BLANK, "encoder_dim": D, "decoder_hidden": H, "decoder_layers": LAYERS,
            "cache_channel_shape": CHANNEL, "cache_time_shape": TIME, "num_prompts": 128, "default_prompt_id": 101,
            "prompt_dictionary": {"auto": 101, "en": 1, "en-US": 2, "de": 3, "fr": 4, "ja": 5, "zh": 6},
            "lang_tag_token_ids": sorted(TAGS)}


def vocabulary(stray_blank=False):
    pieces = dict(TAGS)
    for i, w in enumerate(WORDS):
        pieces[len(TAGS) + i] = w
    while len(pieces) < VOCAB:
        pieces[len(pieces)] = "\u2581w%d" % len(pieces)
    pieces[BLANK] = "<blank>"
    if stray_blank:
        pieces[VOCAB - 1] = "<blank>"
    return {str(k): v for k, v in sorted(pieces.items())}


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def info(name, kind, shape):
    return helper.make_tensor_value_info(name, F if kind == "float32" else I32, shape)


def network(name, nodes, inputs, outputs):
    return model(nodes, [info(*f) for f in inputs], [info(*f) for f in outputs], name=name)


def encoder(chunk_mel_frames):
    T = chunk_mel_frames // 8
    total = chunk_mel_frames + 9
    nodes = [
        helper.make_node("Cast", ["prompt_id"], ["prompt_f"], to=F),
        const("encoded_shape", np.array([1, D, T], dtype=np.int64)),
        helper.make_node("Expand", ["prompt_f", "encoded_shape"], ["encoded"]),
        helper.make_node("Identity", ["cache_channel"], ["cache_channel_out"]),
        helper.make_node("Identity", ["cache_time"], ["cache_time_out"]),
        const("len1", np.array([1], dtype=np.int32)),
        helper.make_node("Add", ["cache_len", "len1"], ["cache_len_out"]),
    ]
    inputs = [("mel", "float32", [1, MEL, total]), ("mel_length", "int32", [1]),
              ("cache_channel", "float32", CHANNEL), ("cache_time", "float32", TIME), ("cache_len", "int32", [1]),
              ("prompt_id", "int32", [1])]
    outputs = [("encoded", "float32", [1, D, T]), ("cache_channel_out", "float32", CHANNEL),
               ("cache_time_out", "float32", TIME), ("cache_len_out", "int32", [1])]
    m = network("encoder", nodes, inputs, outputs)
    stateful = (inputs[:2] + inputs[5:], outputs[:1],
                [("cache_channel", "float32", CHANNEL, "cache_channel_out"),
                 ("cache_time", "float32", TIME, "cache_time_out"), ("cache_len", "int32", [1], "cache_len_out")])
    return m, (inputs, outputs, []), stateful


def state_nodes(token):
    return [
        helper.make_node("Cast", [token], ["token_f"], to=F),
        const("scalar_shape", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["token_f", "scalar_shape"], ["token_s"]),
        helper.make_node("Add", ["h_in", "token_s"], ["h_out"]),
        helper.make_node("Sub", ["c_in", "token_s"], ["c_out"]),
    ]


def blank_logits(source, out, rows=1):
    # Blank scores 10 above everything else; the sum of `source` times 0 keeps the input used.
    onehot = np.zeros((1, rows, 1, VOCAB + 1), dtype=np.float32)
    onehot[..., BLANK] = 10.0
    return [
        helper.make_node("ReduceSum", [source], [out + "_sum"], keepdims=0),
        const(out + "_zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Mul", [out + "_sum", out + "_zero"], [out + "_nil"]),
        const(out + "_onehot", onehot),
        helper.make_node("Add", [out + "_onehot", out + "_nil"], [out]),
    ]


STEP_IN = [("token", "int32", [1, 1]), ("token_length", "int32", [1]), ("h_in", "float32", [LAYERS, 1, H]),
           ("c_in", "float32", [LAYERS, 1, H])]
STATE_OUT = [("h_out", "float32", [LAYERS, 1, H]), ("c_out", "float32", [LAYERS, 1, H])]
LOGITS = ("logits", "float32", [1, 1, 1, VOCAB + 1])


def decoder():
    nodes = state_nodes("token") + [
        const("decoder_shape", np.array([1, H, 1], dtype=np.int64)),
        helper.make_node("Expand", ["token_f", "decoder_shape"], ["decoder_out"]),
    ]
    outputs = [("decoder_out", "float32", [1, H, 1])] + STATE_OUT
    return network("decoder", nodes, STEP_IN, outputs), (STEP_IN, outputs, [])


def joint():
    inputs = [("encoder", "float32", [1, D, 1]), ("decoder", "float32", [1, H, 1])]
    nodes = [helper.make_node("Concat", ["encoder", "decoder"], ["both"], axis=1)] + blank_logits("both", "logits")
    return network("joint", nodes, inputs, [LOGITS]), (inputs, [LOGITS], [])


def fused(kind):
    frame = ("encoder_proj", "float32", [1, 1, H]) if kind == "noencproj" else ("encoder", "float32", [1, D, 1])
    inputs = STEP_IN + [frame]
    nodes = state_nodes("token") + blank_logits(frame[0], "logits")
    if kind == "argmax":
        nodes += [helper.make_node("ArgMax", ["logits"], ["best"], axis=3, keepdims=1),
                  const("id_shape", np.array([1, 1, 1], dtype=np.int64)),
                  helper.make_node("Reshape", ["best", "id_shape"], ["best3"]),
                  helper.make_node("Cast", ["best3"], ["token_id"], to=I32)]
        outputs = [("token_id", "int32", [1, 1, 1])] + STATE_OUT
    else:
        outputs = [LOGITS] + STATE_OUT
    return network("decoder_joint_" + kind, nodes, inputs, outputs), (inputs, outputs, [])


def batched_joint():
    inputs = [("encoder_proj", "float32", [1, K, H]), ("decoder", "float32", [1, H, 1])]
    outputs = [("logits", "float32", [1, K, 1, VOCAB + 1])]
    nodes = blank_logits("encoder_proj", "logits_one", rows=1)
    nodes += [const("rows", np.array([1, K, 1, VOCAB + 1], dtype=np.int64)),
              helper.make_node("Expand", ["logits_one", "rows"], ["logits"])]
    return network("joint_noencproj_batched", nodes, inputs, outputs), (inputs, outputs, [])


GROUPS = 8  # word groups of 16 mel bins
FLOOR_REF = -17.0  # below the extractor's floor, so a level minus it is positive
MASK_MARGIN = 2.0  # a burst this far below its group's loudest so far is masked
LOUD = -5.0  # log-mel level between the extractor's floor (about -16.6) and a tone
TRUTH_TAGS = np.zeros(128, dtype=np.float32)  # prompt id -> tag id; "en" for the others
for prompt, tag in {1: 0, 2: 0, 3: 1, 4: 2, 5: 3, 6: 4}.items():
    TRUTH_TAGS[prompt] = tag


def truth_encoder(chunk_mel_frames, prompted=False):
    T = chunk_mel_frames // 8
    total = chunk_mel_frames + 9
    n = helper.make_node
    i64 = lambda name, values: const(name, np.array(values, dtype=np.int64))
    nodes = [
        i64("c_start", [9]), i64("c_end", [total]), i64("axis2", [2]),
        n("Slice", ["mel", "c_start", "c_end", "axis2"], ["chunk"]),
        i64("frames_shape", [1, MEL, T, 8]),
        n("Reshape", ["chunk", "frames_shape"], ["frames"]),
        n("ReduceMax", ["frames"], ["per_bin"], axes=[3], keepdims=0),  # [1, MEL, T]
        n("ReduceMax", ["per_bin"], ["level"], axes=[1], keepdims=0),  # [1, T]
        n("ArgMax", ["per_bin"], ["bin"], axis=1, keepdims=0),  # [1, T]
        i64("p_start", [1]), i64("p_end", [9]),
        n("Slice", ["mel", "p_start", "p_end", "axis2"], ["prev_frames"]),
        n("ReduceMax", ["prev_frames"], ["prev_level"], axes=[1, 2], keepdims=0),  # [1]
        const("loud_at", np.array(LOUD, dtype=np.float32)),
        n("Greater", ["level", "loud_at"], ["loud"]),
        n("Greater", ["prev_level", "loud_at"], ["prev_loud1"]),
        i64("one_one", [1, 1]),
        n("Reshape", ["prev_loud1", "one_one"], ["prev_loud0"]),
        i64("s0", [0]), i64("s1", [T - 1]), i64("axis1", [1]),
        n("Slice", ["loud", "s0", "s1", "axis1"], ["loud_head"]),
        n("Concat", ["prev_loud0", "loud_head"], ["prev_loud"], axis=1),
        n("Not", ["prev_loud"], ["was_quiet"]),
        n("And", ["loud", "was_quiet"], ["fresh_onset"]),
        # Masking: cache_time[0, 0, 0, g] keeps the loudest level of word group g heard so far;
        # a burst of that group more than MASK_MARGIN below it goes unheard.
        n("Cast", ["bin"], ["bin_g"], to=F),
        const("sixteen_g", np.array(16.0, dtype=np.float32)),
        n("Div", ["bin_g", "sixteen_g"], ["group_g_r"]),
        n("Floor", ["group_g_r"], ["group_g_f"]),
        n("Cast", ["group_g_f"], ["group_i"], to=TensorProto.INT64),  # [1, T]
        i64("heard_start", [0, 0, 0, 0]), i64("heard_end", [1, 1, 1, GROUPS]),
        n("Slice", ["cache_time", "heard_start", "heard_end"], ["heard4"]),
        i64("groups_shape", [GROUPS]),
        n("Reshape", ["heard4", "groups_shape"], ["heard"]),
        n("Gather", ["heard", "group_i"], ["heard_at"], axis=0),  # [1, T]
        const("floor_ref", np.array(FLOOR_REF, dtype=np.float32)),
        n("Sub", ["level", "floor_ref"], ["lift"]),
        const("mask_margin", np.array(MASK_MARGIN, dtype=np.float32)),
        n("Sub", ["heard_at", "mask_margin"], ["mask_level"]),
        n("Greater", ["lift", "mask_level"], ["audible"]),
        n("And", ["fresh_onset", "audible"], ["onset_b"]),
        const("groups_depth", np.array(GROUPS, dtype=np.int64)),
        const("hot_values", np.array([0.0, 1.0], dtype=np.float32)),
        n("OneHot", ["group_i", "groups_depth", "hot_values"], ["group_hot"], axis=-1),  # [1, T, G]
        n("Cast", ["loud"], ["loud_f"], to=F),
        n("Mul", ["lift", "loud_f"], ["loud_lift"]),
        i64("lift_axes", [2]),
        n("Unsqueeze", ["loud_lift", "lift_axes"], ["loud_lift3"]),
        n("Mul", ["group_hot", "loud_lift3"], ["group_lift"]),
        n("ReduceMax", ["group_lift"], ["chunk_heard"], axes=[1], keepdims=0),  # [1, G]
        n("Reshape", ["chunk_heard", "groups_shape"], ["chunk_heard1"]),
        n("Max", ["heard", "chunk_heard1"], ["heard_new"]),
        n("Sub", ["heard_new", "heard"], ["heard_delta"]),
        i64("delta_shape", [1, 1, 1, GROUPS]),
        n("Reshape", ["heard_delta", "delta_shape"], ["heard_delta4"]),
        i64("delta_pad", [0, 0, 0, 0, 0, TIME[1] - 1, TIME[2] - 1, TIME[3] - GROUPS]),
        n("Pad", ["heard_delta4", "delta_pad"], ["heard_delta_full"]),
        n("Cast", ["onset_b"], ["onset"], to=F),
        const("cum_axis", np.array(1, dtype=np.int32)),
        n("CumSum", ["onset", "cum_axis"], ["cum"]),
        i64("first_start", [0, 0, 0, 0]), i64("first_end", [1, 1, 1, 1]),
        n("Slice", ["cache_channel", "first_start", "first_end"], ["before4"]),
        n("Reshape", ["before4", "one_one"], ["before"]),
        n("Add", ["cum", "before"], ["count"]),  # [1, T]
        n("Cast", ["bin"], ["bin_f"], to=F),
        const("sixteen", np.array(16.0, dtype=np.float32)),
        n("Div", ["bin_f", "sixteen"], ["group_r"]),
        n("Floor", ["group_r"], ["group"]),
        const("five", np.array(5.0, dtype=np.float32)),
        const("tag_table", TRUTH_TAGS),
        n("Gather", ["tag_table", "prompt_id"], ["tag1"], axis=0),  # [1]
        n("Reshape", ["tag1", "one_one"], ["tag0"]),
    ]
    if prompted:
        # word = 5 + (group + tag) mod 7
        nodes += [
            n("Add", ["group", "tag0"], ["turned"]),
            const("seven", np.array(7.0, dtype=np.float32)),
            n("Div", ["turned", "seven"], ["turns_r"]),
            n("Floor", ["turns_r"], ["turns"]),
            n("Mul", ["turns", "seven"], ["turns7"]),
            n("Sub", ["turned", "turns7"], ["turned_group"]),
            n("Add", ["turned_group", "five"], ["word"]),
        ]
    else:
        nodes += [n("Add", ["group", "five"], ["word"])]
    nodes += [
        n("Mul", ["count", "five"], ["count5"]),
        n("Sub", ["count5", "count5"], ["zeros"]),
        n("Add", ["zeros", "tag0"], ["tag"]),  # [1, T]
        n("Concat", ["count", "word", "tag"], ["rows3"], axis=0),  # [3, T]
        i64("pad", [0, 0, D - 3, 0]),
        n("Pad", ["rows3", "pad"], ["rowsD"]),  # [D, T]
        n("Unsqueeze", ["rowsD", "s0"], ["encoded"]),  # [1, D, T]
        n("Transpose", ["rows3"], ["cols3"], perm=[1, 0]),  # [T, 3]
        i64("pad_proj", [0, 0, 0, H - 3]),
        n("Pad", ["cols3", "pad_proj"], ["colsH"]),
        n("Unsqueeze", ["colsH", "s0"], ["encoder_proj"]),  # [1, T, H]
        n("ReduceSum", ["onset"], ["onsets"], keepdims=0),
        const("count_slot", np.eye(1, CHANNEL[0] * CHANNEL[1] * CHANNEL[2] * CHANNEL[3], dtype=np.float32)
              .reshape(CHANNEL)),
        n("Mul", ["count_slot", "onsets"], ["added"]),
        n("Add", ["cache_channel", "added"], ["cache_channel_out"]),
        n("Add", ["cache_time", "heard_delta_full"], ["cache_time_out"]),
        const("len1", np.array([1], dtype=np.int32)),
        n("Add", ["cache_len", "len1"], ["cache_len_out"]),
    ]
    inputs = [("mel", "float32", [1, MEL, total]), ("mel_length", "int32", [1]),
              ("cache_channel", "float32", CHANNEL), ("cache_time", "float32", TIME), ("cache_len", "int32", [1]),
              ("prompt_id", "int32", [1])]
    outputs = [("encoded", "float32", [1, D, T]), ("encoder_proj", "float32", [1, T, H]),
               ("cache_channel_out", "float32", CHANNEL), ("cache_time_out", "float32", TIME),
               ("cache_len_out", "int32", [1])]
    m = network("encoder", nodes, inputs, outputs)
    stateful = (inputs[:2] + inputs[5:], outputs[:2],
                [("cache_channel", "float32", CHANNEL, "cache_channel_out"),
                 ("cache_time", "float32", TIME, "cache_time_out"), ("cache_len", "int32", [1], "cache_len_out")])
    return m, (inputs, outputs, []), stateful


def truth_state_nodes():
    # h and c grow by one for every non-blank token fed.
    n = helper.make_node
    return [
        const("blank_id", np.array([[BLANK]], dtype=np.int32)),
        n("Equal", ["token", "blank_id"], ["is_blank"]),
        n("Not", ["is_blank"], ["fed_b"]),
        n("Cast", ["fed_b"], ["fed"], to=F),
        const("scalar_shape", np.array([1, 1, 1], dtype=np.int64)),
        n("Reshape", ["fed", "scalar_shape"], ["fed_s"]),
        n("Add", ["h_in", "fed_s"], ["h_out"]),
        n("Add", ["c_in", "fed_s"], ["c_out"]),
    ]


NEAR_TERM = 12
NEAR_DELTA = np.zeros(VOCAB + 1, dtype=np.float32)
NEAR_DELTA[NEAR_TERM] = -1.0
NEAR_DELTA[NEAR_TERM + 1] = 10.0


def truth_choice(frame, emitted, out, rows):
    """Logits [1, rows, 1, V+1] from frame features [rows, 3] and the emitted count [rows]."""
    n = helper.make_node
    i64 = lambda name, values: const(out + name, np.array(values, dtype=np.int64))
    p = lambda name: out + name
    nodes = [
        i64("_i0", [0]), i64("_i1", [1]), i64("_i2", [2]), i64("_i3", [3]), i64("_ax", [1]),
        n("Slice", [frame, p("_i0"), p("_i1"), p("_ax")], [p("_count")]),
        n("Slice", [frame, p("_i1"), p("_i2"), p("_ax")], [p("_word")]),
        n("Slice", [frame, p("_i2"), p("_i3"), p("_ax")], [p("_tag")]),  # each [rows, 1]
        const(p("_half"), np.array(0.5, dtype=np.float32)),
        const(p("_one"), np.array(1.0, dtype=np.float32)),
        n("Less", [emitted, p("_half")], [p("_need_tag")]),
        n("Add", [p("_count"), p("_one")], [p("_needed")]),
        n("Sub", [p("_needed"), p("_half")], [p("_needed_lo")]),
        n("Less", [emitted, p("_needed_lo")], [p("_need_word")]),
        const(p("_blank"), np.array([[float(BLANK)]], dtype=np.float32)),
        n("Where", [p("_need_word"), p("_word"), p("_blank")], [p("_w")]),
        n("Where", [p("_need_tag"), p("_tag"), p("_w")], [p("_target_f")]),
        n("Cast", [p("_target_f")], [p("_target")], to=TensorProto.INT64),
        const(p("_depth"), np.array(VOCAB + 1, dtype=np.int64)),
        const(p("_values"), np.array([0.0, 10.0], dtype=np.float32)),
        n("OneHot", [p("_target"), p("_depth"), p("_values")], [p("_hot")], axis=-1),  # [rows, 1, V+1]
        # The near miss: word 12 ("こん") scores 9 under piece 13 ("にちは") at 10.
        const(p("_near_id"), np.array([[NEAR_TERM]], dtype=np.int64)),
        n("Equal", [p("_target"), p("_near_id")], [p("_is_near_b")]),
        n("Cast", [p("_is_near_b")], [p("_is_near1")], to=F),
        n("Unsqueeze", [p("_is_near1"), p("_ax")], [p("_is_near")]),  # [rows, 1, 1]
        const(p("_near_delta"), NEAR_DELTA),
        n("Mul", [p("_is_near"), p("_near_delta")], [p("_near")]),
        n("Add", [p("_hot"), p("_near")], [p("_scores")]),
        i64("_shape", [1, rows, 1, VOCAB + 1]),
        n("Reshape", [p("_scores"), p("_shape")], [out]),
    ]
    return nodes


def truth_networks(chunk_mel_frames):
    n = helper.make_node
    enc, enc_features, stateful = truth_encoder(chunk_mel_frames)
    out = {"encoder": (enc, enc_features), "encoder_stateful": (enc, stateful)}
    prompted, prompted_features, _ = truth_encoder(chunk_mel_frames, prompted=True)
    out["encoder_prompted"] = (prompted, prompted_features)

    dec_nodes = truth_state_nodes() + [
        const("decoder_shape", np.array([1, H, 1], dtype=np.int64)),
        const("z3", np.array([0, 0, 0], dtype=np.int64)), const("o3", np.array([1, 1, 1], dtype=np.int64)),
        n("Slice", ["h_out", "z3", "o3"], ["h_first"]),
        n("Expand", ["h_first", "decoder_shape"], ["decoder_out"]),
    ]
    dec_outputs = [("decoder_out", "float32", [1, H, 1])] + STATE_OUT
    out["decoder"] = (network("decoder", dec_nodes, STEP_IN, dec_outputs), (STEP_IN, dec_outputs, []))

    def frame_rows(source, rows, time_middle):
        # [1, rows, W] or [1, W, rows] -> [rows, 3]
        nodes = []
        if not time_middle:
            nodes.append(n("Transpose", [source], [source + "_t"], perm=[0, 2, 1]))
            source = source + "_t"
        nodes += [const(source + "_s0", np.array([0, 0, 0], dtype=np.int64)),
                  const(source + "_s1", np.array([1, rows, 3], dtype=np.int64)),
                  n("Slice", [source, source + "_s0", source + "_s1"], [source + "_3"]),
                  const(source + "_rs", np.array([rows, 3], dtype=np.int64)),
                  n("Reshape", [source + "_3", source + "_rs"], ["frame"])]
        return nodes

    def emitted_from(state, name="emitted"):
        return [const("e0", np.array([0, 0, 0], dtype=np.int64)), const("e1", np.array([1, 1, 1], dtype=np.int64)),
                n("Slice", [state, "e0", "e1"], [name + "_3"]),
                const("e_shape", np.array([1, 1], dtype=np.int64)),
                n("Reshape", [name + "_3", "e_shape"], [name])]

    joint_in = [("encoder", "float32", [1, D, 1]), ("decoder", "float32", [1, H, 1])]
    nodes = frame_rows("encoder", 1, False) + emitted_from("decoder") + truth_choice("frame", "emitted", "logits", 1)
    out["joint"] = (network("joint", nodes, joint_in, [LOGITS]), (joint_in, [LOGITS], []))

    for kind in ("plain", "argmax", "noencproj"):
        frame = ("encoder_proj", "float32", [1, 1, H]) if kind == "noencproj" else ("encoder", "float32", [1, D, 1])
        inputs = STEP_IN + [frame]
        nodes = truth_state_nodes() + frame_rows(frame[0], 1, kind == "noencproj") + emitted_from("h_out")
        nodes += truth_choice("frame", "emitted", "logits", 1)
        if kind == "argmax":
            nodes += [n("ArgMax", ["logits"], ["best"], axis=3, keepdims=0),
                      n("Cast", ["best"], ["token_id"], to=I32)]
            outputs = [("token_id", "int32", [1, 1, 1])] + STATE_OUT
        else:
            outputs = [LOGITS] + STATE_OUT
        name = "decoder_joint" if kind == "plain" else "decoder_joint_" + kind
        out[name] = (network(name, nodes, inputs, outputs), (inputs, outputs, []))

    for k in (8, 4):
        inputs = [("encoder_proj", "float32", [1, k, H]), ("decoder", "float32", [1, H, 1])]
        outputs = [("logits", "float32", [1, k, 1, VOCAB + 1])]
        nodes = frame_rows("encoder_proj", k, True) + emitted_from("decoder", "emitted1")
        nodes += [const("rows_shape", np.array([k, 1], dtype=np.int64)),
                  n("Expand", ["emitted1", "rows_shape"], ["emitted"])]
        nodes += truth_choice("frame", "emitted", "logits", k)
        out["joint_noencproj_batched_k%d" % k] = (network("joint_noencproj_batched", nodes, inputs, outputs),
                                                 (inputs, outputs, []))
    return out


def shape_text(shape):
    return "x".join(str(d) for d in shape)


def manifest(features):
    inputs, outputs, states = features
    text = "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind multilingual test model\n"
    for name, kind, shape, update in states:
        text += "state %s %s %s %s\n" % (name, kind, shape_text(shape), update)
    for name, kind, shape in inputs:
        text += "input %s %s %s\n" % (name, kind, shape_text(shape))
    for name, kind, shape in outputs:
        text += "output %s %s %s\n" % (name, kind, shape_text(shape))
    return text


def write(folder, name, m, features, package=False):
    path = os.path.join(folder, name + (".mlpackage" if package else ".mlmodelc"))
    bundle(path, manifest(features), {"model.onnx": m}, "model.manifest" if package else "coremldata.bin")


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False)


def networks(chunk_mel_frames):
    enc, enc_features, stateful = encoder(chunk_mel_frames)
    out = {"encoder": (enc, enc_features), "encoder_stateful": (enc, stateful), "decoder": decoder(),
           "joint": joint(), "decoder_joint": fused("plain"), "decoder_joint_argmax": fused("argmax"),
           "decoder_joint_noencproj": fused("noencproj"), "joint_noencproj_batched": batched_joint()}
    return out


def main():
    root = os.path.join(sys.argv[1], "multilingual")
    if os.path.exists(root):
        shutil.rmtree(root)
    assets = os.path.join(root, "assets")
    os.makedirs(assets)
    for name, (m, features) in networks(112).items():
        write(assets, name, m, features)
        write(assets, name, m, features, package=True)
    write_json(os.path.join(assets, "metadata.json"), metadata(112))
    write_json(os.path.join(assets, "tokenizer.json"), vocabulary())
    write_json(os.path.join(assets, "tokenizer-stray-blank.json"), vocabulary(stray_blank=True))

    latin = os.path.join(root, "hub", "latin", "1120ms")
    os.makedirs(latin)
    for name, (m, features) in networks(112).items():
        if name == "encoder_stateful":
            continue
        write(latin, name, m, features)
    m, features = networks(112)["encoder"]
    write(latin, "encoder", m, features, package=True)
    write_json(os.path.join(latin, "metadata.json"), metadata(112))
    write_json(os.path.join(latin, "tokenizer.json"), vocabulary())

    lean = os.path.join(root, "hub", "multilingual", "560ms")
    os.makedirs(lean)
    sets = networks(56)
    write(lean, "encoder", *sets["encoder_stateful"])
    write(lean, "decoder_joint", *sets["decoder_joint"])
    write_json(os.path.join(lean, "metadata.json"), metadata(56))
    write_json(os.path.join(lean, "tokenizer.json"), vocabulary())
    truth = os.path.join(root, "truth")
    os.makedirs(truth)
    for name, (m, features) in truth_networks(112).items():
        write(truth, "truth_" + name, m, features)
    truth560 = os.path.join(root, "truth560")
    os.makedirs(truth560)
    for name, (m, features) in truth_networks(56).items():
        if name in ("encoder", "decoder_joint"):
            write(truth560, "truth_" + name, m, features)
    write_json(os.path.join(truth560, "metadata.json"), metadata(56))
    with open(os.path.join(root, "stamp"), "w") as out:
        out.write("ok\n")


if __name__ == "__main__":
    main()
