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
  hub/multilingual/560ms/  the stateful encoder with decoder_joint only (a lean fused set).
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
    with open(os.path.join(root, "stamp"), "w") as out:
        out.write("ok\n")


if __name__ == "__main__":
    main()
