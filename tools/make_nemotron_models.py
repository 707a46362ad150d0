"""Writes tiny English cache-aware streaming model sets with the real file names, feature names,
shapes and token ids.

The encoder reads words from tones as the end-of-utterance sets do (make_eou_models.py): the
loudest mel band of every 80 ms encoder frame, an onset where sound follows silence, token
`band + 128 * parity` offered there, the previous frame's sound and the parity carried in
"cache_time". It reads only the chunk's own frames behind the `pre_encode_cache` cached ones.
Feature 1 of every frame is 1, so the load-time probe sees a working encoder. The prediction
network passes the token in column 0 of its two-column output; the joint's logits pick the
offered token unless it is the last one fed, else blank 1024.

Output below <testdata>/nemotron/:
  nemotron-streaming/2240ms/  built-in geometry, no metadata.json, with decoder_joint.mlmodelc;
  nemotron-streaming/560ms/   metadata.json (56 + 9 of 65 mel frames, small caches and states),
                              no decoder_joint.mlmodelc;
  zero-encoder/               the 560 ms set whose encoder answers only zeros;
  nemotron-streaming/hub/nemotron_coreml_560ms/
                              the 560 ms set as the hub serves it: with decoder_joint.mlmodelc and a
                              preprocessor.mlmodelc that the recognizer downloads but never loads;
  words.json                  the words with their tone frequency and token ids.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper

import make_eou_models as eou
from make_eou_models import const, gather_state, onset_nodes, scatter_state, write_bundle
from testmodels import model

MEL = 128
D = 4
BLANK = 1024
VOCAB = 1024
F = TensorProto.FLOAT
I32 = TensorProto.INT32

BUILT_IN = {"chunk_mel_frames": 224, "pre_encode_cache": 9, "total_mel_frames": 233, "decoder_hidden": 640,
            "decoder_layers": 2, "cache_channel_shape": [1, 24, 70, 1024], "cache_time_shape": [1, 24, 1024, 8]}
SMALL = {"sample_rate": 16000, "mel_features": 128, "chunk_mel_frames": 56, "chunk_ms": 560, "pre_encode_cache": 9,
         "total_mel_frames": 65, "vocab_size": 1024, "blank_idx": 1024, "encoder_dim": D, "decoder_hidden": 64,
         "decoder_layers": 1, "cache_channel_shape": [1, 2, 70, 32], "cache_time_shape": [1, 2, 32, 8]}


def encoder(g, zero=False):
    T = g["chunk_mel_frames"] // 8
    nodes = gather_state("cache_time", "state_in")
    nodes += onset_nodes("mel", T, 8, T, g["pre_encode_cache"], "state_in")
    nodes += [
        helper.make_node("Mul", ["sound", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "one"], ["alive"]),
        helper.make_node("Concat", ["offer", "alive", "sound", "nothing"], ["features"], axis=0),
        helper.make_node("Unsqueeze", ["features", "i0"], ["encoded_live"]),
    ]
    if zero:
        nodes += [helper.make_node("Mul", ["encoded_live", "zero"], ["encoded"])]
    else:
        nodes += [helper.make_node("Identity", ["encoded_live"], ["encoded"])]
    nodes += scatter_state("cache_time", "state_out", "cache_time_out")
    nodes += [
        helper.make_node("Identity", ["cache_channel"], ["cache_channel_out"]),
        const("len1", np.array([1], dtype=np.int32)),
        const("len_max", np.array([70], dtype=np.int32)),
        helper.make_node("Add", ["cache_len", "len1"], ["len_next"]),
        helper.make_node("Min", ["len_next", "len_max"], ["cache_len_out"]),
    ]
    total = g["total_mel_frames"]
    inputs = [helper.make_tensor_value_info("mel", F, [1, MEL, total]),
              helper.make_tensor_value_info("mel_length", I32, [1]),
              helper.make_tensor_value_info("cache_channel", F, g["cache_channel_shape"]),
              helper.make_tensor_value_info("cache_time", F, g["cache_time_shape"]),
              helper.make_tensor_value_info("cache_len", I32, [1])]
    outputs = [helper.make_tensor_value_info("encoded", F, [1, D, T]),
               helper.make_tensor_value_info("cache_channel_out", F, g["cache_channel_shape"]),
               helper.make_tensor_value_info("cache_time_out", F, g["cache_time_shape"]),
               helper.make_tensor_value_info("cache_len_out", I32, [1])]
    features = [("input", "mel", "float32", [1, MEL, total]), ("input", "mel_length", "int32", [1]),
                ("input", "cache_channel", "float32", g["cache_channel_shape"]),
                ("input", "cache_time", "float32", g["cache_time_shape"]), ("input", "cache_len", "int32", [1]),
                ("output", "encoded", "float32", [1, D, T]),
                ("output", "cache_channel_out", "float32", g["cache_channel_shape"]),
                ("output", "cache_time_out", "float32", g["cache_time_shape"]),
                ("output", "cache_len_out", "int32", [1])]
    return model(nodes, inputs, outputs, name="encoder"), features


def decoder_nodes(hidden, out):
    # [1, hidden, 2]: column 0 carries the token in feature 0, column 1 is noise.
    return [
        helper.make_node("Cast", ["token"], ["token_f"], to=F),
        const("col_shape", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["token_f", "col_shape"], ["token_col"]),
        const("pad_rest", np.array([0, 0, 0, 0, hidden - 1, 0], dtype=np.int64)),
        helper.make_node("Pad", ["token_col", "pad_rest"], ["token_column"]),
        const("noise", np.full((1, hidden, 1), -7.0, dtype=np.float32)),
        helper.make_node("Concat", ["token_column", "noise"], [out], axis=2),
    ]


def joint_nodes(encoder_step, decoder_step):
    return [
        const("j_z3", np.array([0, 0, 0], dtype=np.int64)),
        const("j_o3", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Slice", [encoder_step, "j_z3", "j_o3"], ["offer1"]),
        helper.make_node("Slice", [decoder_step, "j_z3", "j_o3"], ["last"]),
        const("j_one", np.array(1.0, dtype=np.float32)),
        const("j_zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Sub", ["offer1", "j_one"], ["offered"]),
        helper.make_node("Greater", ["offer1", "j_zero"], ["has_offer"]),
        helper.make_node("Equal", ["offered", "last"], ["repeats"]),
        helper.make_node("Not", ["repeats"], ["fresh"]),
        helper.make_node("And", ["has_offer", "fresh"], ["emit_word"]),
        const("j_blank", np.array([[[float(BLANK)]]], dtype=np.float32)),
        helper.make_node("Where", ["emit_word", "offered", "j_blank"], ["target"]),
        const("ids", np.arange(VOCAB + 1, dtype=np.float32).reshape(1, 1, 1, VOCAB + 1)),
        helper.make_node("Unsqueeze", ["target", "j_axis3"], ["target4"]),
        const("j_axis3", np.array([3], dtype=np.int64)),
        helper.make_node("Equal", ["ids", "target4"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["hit_f"], to=F),
        const("ten", np.array(10.0, dtype=np.float32)),
        helper.make_node("Mul", ["hit_f", "ten"], ["logits"]),
    ]


def ordered(nodes):
    # Constants first, so that a node may name a constant written after it above.
    return [n for n in nodes if n.op_type == "Constant"] + [n for n in nodes if n.op_type != "Constant"]


def decoder(g):
    h, L = g["decoder_hidden"], g["decoder_layers"]
    state = [L, 1, h]
    nodes = decoder_nodes(h, "decoder_out") + [helper.make_node("Identity", ["h_in"], ["h_out"]),
                                               helper.make_node("Identity", ["c_in"], ["c_out"])]
    m = model(nodes, [helper.make_tensor_value_info("token", I32, [1, 1]),
                      helper.make_tensor_value_info("token_length", I32, [1]),
                      helper.make_tensor_value_info("h_in", F, state), helper.make_tensor_value_info("c_in", F, state)],
              [helper.make_tensor_value_info("decoder_out", F, [1, h, 2]),
               helper.make_tensor_value_info("h_out", F, state), helper.make_tensor_value_info("c_out", F, state)],
              name="decoder")
    return m, [("input", "token", "int32", [1, 1]), ("input", "token_length", "int32", [1]),
               ("input", "h_in", "float32", state), ("input", "c_in", "float32", state),
               ("output", "decoder_out", "float32", [1, h, 2]), ("output", "h_out", "float32", state),
               ("output", "c_out", "float32", state)]


def joint(g):
    h = g["decoder_hidden"]
    m = model(ordered(joint_nodes("encoder", "decoder")),
              [helper.make_tensor_value_info("encoder", F, [1, D, 1]),
               helper.make_tensor_value_info("decoder", F, [1, h, 1])],
              [helper.make_tensor_value_info("logits", F, [1, 1, 1, VOCAB + 1])], name="joint")
    return m, [("input", "encoder", "float32", [1, D, 1]), ("input", "decoder", "float32", [1, h, 1]),
               ("output", "logits", "float32", [1, 1, 1, VOCAB + 1])]


def fused(g):
    h, L = g["decoder_hidden"], g["decoder_layers"]
    state = [L, 1, h]
    nodes = decoder_nodes(h, "decoder_both") + [
        const("f_start", np.array([0], dtype=np.int64)),
        const("f_end", np.array([1], dtype=np.int64)),
        const("f_axis", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["decoder_both", "f_start", "f_end", "f_axis"], ["decoder_step"]),
    ] + joint_nodes("encoder", "decoder_step") + [helper.make_node("Identity", ["h_in"], ["h_out"]),
                                                  helper.make_node("Identity", ["c_in"], ["c_out"])]
    m = model(ordered(nodes),
              [helper.make_tensor_value_info("token", I32, [1, 1]),
               helper.make_tensor_value_info("token_length", I32, [1]),
               helper.make_tensor_value_info("h_in", F, state), helper.make_tensor_value_info("c_in", F, state),
               helper.make_tensor_value_info("encoder", F, [1, D, 1])],
              [helper.make_tensor_value_info("logits", F, [1, 1, 1, VOCAB + 1]),
               helper.make_tensor_value_info("h_out", F, state), helper.make_tensor_value_info("c_out", F, state)],
              name="decoder_joint")
    return m, [("input", "token", "int32", [1, 1]), ("input", "token_length", "int32", [1]),
               ("input", "h_in", "float32", state), ("input", "c_in", "float32", state),
               ("input", "encoder", "float32", [1, D, 1]),
               ("output", "logits", "float32", [1, 1, 1, VOCAB + 1]), ("output", "h_out", "float32", state),
               ("output", "c_out", "float32", state)]


def write_set(folder, g, words, metadata=None, with_fused=False, zero=False):
    os.makedirs(os.path.join(folder, "encoder"), exist_ok=True)
    m, f = encoder(g, zero)
    write_bundle(os.path.join(folder, "encoder", "encoder_int8.mlmodelc"), m, f)
    m, f = decoder(g)
    write_bundle(os.path.join(folder, "decoder.mlmodelc"), m, f)
    m, f = joint(g)
    write_bundle(os.path.join(folder, "joint.mlmodelc"), m, f)
    if with_fused:
        m, f = fused(g)
        write_bundle(os.path.join(folder, "decoder_joint.mlmodelc"), m, f)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(eou.vocabulary(words), out, ensure_ascii=False)
    if metadata:
        with open(os.path.join(folder, "metadata.json"), "w") as out:
            json.dump(metadata, out)


def main():
    root = os.path.join(sys.argv[1], "nemotron")
    words = eou.word_table()
    write_set(os.path.join(root, "nemotron-streaming", "2240ms"), BUILT_IN, words, with_fused=True)
    write_set(os.path.join(root, "nemotron-streaming", "560ms"), SMALL, words, metadata=SMALL)
    hub = os.path.join(root, "nemotron-streaming", "hub", "nemotron_coreml_560ms")
    write_set(hub, SMALL, words, metadata=SMALL, with_fused=True)
    m, f = decoder(SMALL)
    write_bundle(os.path.join(hub, "preprocessor.mlmodelc"), m, f)
    zero = os.path.join(root, "zero-encoder")
    if os.path.exists(zero):
        shutil.rmtree(zero)
    write_set(zero, SMALL, words, metadata=SMALL, zero=True)
    with open(os.path.join(root, "words.json"), "w", encoding="utf-8") as out:
        json.dump({"words": words}, out, ensure_ascii=False)


if __name__ == "__main__":
    main()
