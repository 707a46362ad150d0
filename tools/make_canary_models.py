"""Writes a tiny Canary model set with the real file, feature names and shapes.

The networks do not recognise speech: the audio carries its own transcript, as the CTC set's
does (make_ctc_models.py), so one recording drives both. The first sample of every 80 ms frame
(1280 samples) holds either a token code, 0.5 + id / 2048, or ordinary sound below 0.5. The
preprocessor passes the first sample of every 160-sample hop on as all 128 bands of a mel
frame; the encoder takes the largest of each group of eight hops (one frame) and writes the
frame's token id into hidden value 0 of that frame. The decoder counts the filled positions of
"decoder_mask": after g generated tokens (the prompt being PROMPT tokens) it writes the
window's (g + 1)-th spoken token into hidden value 0 of the last filled position, or the end
token 3 when the window's tokens run out. The projection gives that value a logit of LOGIT.

The vocabulary is the CTC one, except that id 3 is the end tag, the CTC fillers are the words
"w0", "w1", ... and the last piece of "parlune" is misspelt (its last letter made "x"), so
the set writes a near spelling of that word for the keyword booster. A few "<|...|>" tags sit
at the top of the 16384 ids.

Output: <testdata>/canary/canary-1b-v2/ with Preprocessor.mlmodelc ("audio_signal"
[1, 240000] -> "processed" [1, 128, 1501], "processed_length"), Encoder.mlmodelc (float16
"encoder" [1, 1024, 188] with "encoder_length"), EncoderInt8.mlmodelc (float32, no
"encoder_length"), EncoderInt4.mlmodelc (float32 with it), Decoder.mlmodelc (float16
"decoder" [1, 128, 1024]), DecoderInt8.mlmodelc and DecoderInt4.mlmodelc (float32),
Projection.mlmodelc ("hidden" [1, 1024] -> "logits" [1, 16384]) and vocab.json;
<testdata>/canary/variants/DecoderShort.mlmodelc (a decoder of 64 positions);
<testdata>/canary/words.json: the first word id, the word count and the misspelt piece.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import make_ctc_models as ctc
import testmodels
from testmodels import model

SAMPLES = 240000
HOP = 160
HOPS = SAMPLES // HOP           # 1500
MEL = 128
MEL_FRAMES = HOPS + 1           # 1501
SUBSAMPLING = 8
FRAMES = -(-MEL_FRAMES // SUBSAMPLING)  # 188
HIDDEN = 1024
POSITIONS = 128
V = 16384
PROMPT = 10
EOS = 3
LOGIT = 10.0
TAGS = {16053: "<|en|>", 16054: "<|pnc|>", 16055: "<|startoftranscript|>", EOS: "<|endoftext|>"}

F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def ints(name, values):
    return const(name, np.array(values, dtype=np.int64))


def preprocessor():
    nodes = [
        ints("hop_shape", [1, HOPS, HOP]),
        helper.make_node("Reshape", ["audio_signal", "hop_shape"], ["hops"]),
        ints("s0", [0]), ints("s1", [1]), ints("axis2", [2]),
        helper.make_node("Slice", ["hops", "s0", "s1", "axis2"], ["firsts"]),
        ints("row", [1, 1, HOPS]),
        helper.make_node("Reshape", ["firsts", "row"], ["band"]),
        ints("pads", [0, 0, 0, 0, 0, MEL_FRAMES - HOPS]),
        helper.make_node("Pad", ["band", "pads"], ["padded"]),
        ints("repeats", [1, MEL, 1]),
        helper.make_node("Tile", ["padded", "repeats"], ["processed"]),
        # Centred frames: one more than whole hops.
        const("hop", np.array([HOP], dtype=np.int32)),
        const("one", np.array([1], dtype=np.int32)),
        helper.make_node("Div", ["audio_length", "hop"], ["whole_hops"]),
        helper.make_node("Add", ["whole_hops", "one"], ["processed_length"]),
    ]
    m = model(nodes,
              [helper.make_tensor_value_info("audio_signal", F, [1, SAMPLES]),
               helper.make_tensor_value_info("audio_length", I32, [1])],
              [helper.make_tensor_value_info("processed", F, [1, MEL, MEL_FRAMES]),
               helper.make_tensor_value_info("processed_length", I32, [1])], name="preprocessor")
    manifest = ("input audio_signal float32 1x%d\ninput audio_length int32 1\n"
                "output processed float32 1x%dx%d\noutput processed_length int32 1\n" % (SAMPLES, MEL, MEL_FRAMES))
    return m, manifest


def encoder(half, with_length):
    nodes = [
        ints("s0", [0]), ints("s1", [1]), ints("axis1", [1]),
        helper.make_node("Slice", ["features", "s0", "s1", "axis1"], ["band"]),
        ints("flat", [1, MEL_FRAMES]),
        helper.make_node("Reshape", ["band", "flat"], ["hops"]),
        ints("pads", [0, 0, 0, FRAMES * SUBSAMPLING - MEL_FRAMES]),
        helper.make_node("Pad", ["hops", "pads"], ["padded"]),
        ints("groups", [1, FRAMES, SUBSAMPLING]),
        helper.make_node("Reshape", ["padded", "groups"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["codes"], axes=[2], keepdims=0),
    ] + testmodels.token_codes("codes", "token_ids", V, 0) + [
        helper.make_node("Cast", ["token_ids"], ["id_values"], to=F),
        ints("hidden_row", [1, 1, FRAMES]),
        helper.make_node("Reshape", ["id_values", "hidden_row"], ["first_hidden"]),
        helper.make_node("ConstantOfShape", ["rest_shape"], ["rest"],
                         value=numpy_helper.from_array(np.zeros(1, dtype=np.float32))),
        helper.make_node("Concat", ["first_hidden", "rest"], ["hidden"], axis=1),
        helper.make_node("Cast", ["hidden"], ["encoder"], to=F16 if half else F),
    ]
    nodes.insert(0, ints("rest_shape", [1, HIDDEN - 1, FRAMES]))
    outputs = [helper.make_tensor_value_info("encoder", F16 if half else F, [1, HIDDEN, FRAMES])]
    if with_length:
        # Frames of the valid mel frames: ceil((n - 1) / 8).
        nodes += [const("seven", np.array([SUBSAMPLING - 1], dtype=np.int32)),
                  const("one", np.array([1], dtype=np.int32)),
                  const("eight", np.array([SUBSAMPLING], dtype=np.int32)),
                  helper.make_node("Sub", ["features_length", "one"], ["hopped"]),
                  helper.make_node("Add", ["hopped", "seven"], ["rounded_up"]),
                  helper.make_node("Div", ["rounded_up", "eight"], ["encoder_length"])]
        outputs.append(helper.make_tensor_value_info("encoder_length", I32, [1]))
    else:
        nodes.append(helper.make_node("Identity", ["features_length"], ["unused_length"]))
    m = model(nodes,
              [helper.make_tensor_value_info("features", F, [1, MEL, MEL_FRAMES]),
               helper.make_tensor_value_info("features_length", I32, [1])],
              outputs, name="encoder")
    out_type = "float16" if half else "float32"
    manifest = ("input features float32 1x%dx%d\ninput features_length int32 1\noutput encoder %s 1x%dx%d\n" %
                (MEL, MEL_FRAMES, out_type, HIDDEN, FRAMES) + ("output encoder_length int32 1\n" if with_length else ""))
    return m, manifest


def decoder(half, positions=POSITIONS):
    nodes = [
        ints("sum_axis", [1]),
        # Filled positions, and the prompt's length taken from them: g generated tokens.
        helper.make_node("ReduceSum", ["decoder_mask", "sum_axis"], ["filled"], keepdims=1),
        const("prompt_plus_one", np.array(PROMPT - 1, dtype=np.float32)),
        helper.make_node("Sub", ["filled", "prompt_plus_one"], ["wanted"]),  # g + 1
        # The window's spoken tokens in frame order, ranked 1, 2, ...
        ints("s0", [0]), ints("s1", [1]), ints("axis2", [2]),
        helper.make_node("Slice", ["encoder_embeddings", "s0", "s1", "axis2"], ["first_hidden"]),
        ints("frames_row", [1, FRAMES]),
        helper.make_node("Reshape", ["first_hidden", "frames_row"], ["frame_ids"]),
        const("half", np.array(0.5, dtype=np.float32)),
        helper.make_node("Greater", ["frame_ids", "half"], ["has_id"]),
        helper.make_node("Greater", ["encoder_mask", "half"], ["valid"]),
        helper.make_node("And", ["has_id", "valid"], ["spoken_flags"]),
        helper.make_node("Cast", ["spoken_flags"], ["spoken"], to=F),
        const("axis_frames", np.array(1, dtype=np.int64)),
        helper.make_node("CumSum", ["spoken", "axis_frames"], ["rank"]),
        helper.make_node("Equal", ["rank", "wanted"], ["at_rank"]),
        helper.make_node("Cast", ["at_rank"], ["at_rank_values"], to=F),
        helper.make_node("Mul", ["at_rank_values", "spoken"], ["chosen"]),
        helper.make_node("ReduceSum", ["chosen", "sum_axis"], ["found"], keepdims=1),
        helper.make_node("Mul", ["chosen", "frame_ids"], ["chosen_ids"]),
        helper.make_node("ReduceSum", ["chosen_ids", "sum_axis"], ["chosen_id"], keepdims=1),
        helper.make_node("Greater", ["found", "half"], ["any_left"]),
        const("end", np.array(float(EOS), dtype=np.float32)),
        helper.make_node("Where", ["any_left", "chosen_id", "end"], ["next"]),
        # Written at the last filled position only.
        const("positions", np.arange(positions, dtype=np.float32).reshape(1, positions)),
        const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["filled", "one"], ["last"]),
        helper.make_node("Equal", ["positions", "last"], ["is_last"]),
        helper.make_node("Cast", ["is_last"], ["is_last_values"], to=F),
        helper.make_node("Mul", ["is_last_values", "next"], ["column"]),
        ints("column_shape", [1, positions, 1]),
        helper.make_node("Reshape", ["column", "column_shape"], ["first_values"]),
        ints("rest_shape", [1, positions, HIDDEN - 1]),
        helper.make_node("ConstantOfShape", ["rest_shape"], ["rest"],
                         value=numpy_helper.from_array(np.zeros(1, dtype=np.float32))),
        helper.make_node("Concat", ["first_values", "rest"], ["hidden"], axis=2),
        helper.make_node("Cast", ["hidden"], ["decoder"], to=F16 if half else F),
        # Read but unused: the tokens themselves do not matter here.
        helper.make_node("Cast", ["input_ids"], ["unused_ids"], to=F),
    ]
    m = model(nodes,
              [helper.make_tensor_value_info("input_ids", I32, [1, positions]),
               helper.make_tensor_value_info("decoder_mask", F, [1, positions]),
               helper.make_tensor_value_info("encoder_embeddings", F, [1, FRAMES, HIDDEN]),
               helper.make_tensor_value_info("encoder_mask", F, [1, FRAMES])],
              [helper.make_tensor_value_info("decoder", F16 if half else F, [1, positions, HIDDEN])], name="decoder")
    manifest = ("input input_ids int32 1x%d\ninput decoder_mask float32 1x%d\n"
                "input encoder_embeddings float32 1x%dx%d\ninput encoder_mask float32 1x%d\n"
                "output decoder %s 1x%dx%d\n" % (positions, positions, FRAMES, HIDDEN, FRAMES,
                                                 "float16" if half else "float32", positions, HIDDEN))
    return m, manifest


def projection():
    nodes = [
        ints("s0", [0]), ints("s1", [1]), ints("axis1", [1]),
        helper.make_node("Slice", ["hidden", "s0", "s1", "axis1"], ["first"]),
        helper.make_node("Round", ["first"], ["rounded"]),
        const("lowest", np.array(0.0, dtype=np.float32)),
        const("highest", np.array(float(V - 1), dtype=np.float32)),
        helper.make_node("Clip", ["rounded", "lowest", "highest"], ["clipped"]),
        ints("flat", [1]),
        helper.make_node("Reshape", ["clipped", "flat"], ["id_value"]),
        helper.make_node("Cast", ["id_value"], ["id"], to=I64),
        ints("depth", [V]),
        const("values", np.array([0.0, LOGIT], dtype=np.float32)),
        helper.make_node("OneHot", ["id", "depth", "values"], ["logits"], axis=-1),
    ]
    m = model(nodes, [helper.make_tensor_value_info("hidden", F, [1, HIDDEN])],
              [helper.make_tensor_value_info("logits", F, [1, V])], name="projection")
    return m, "input hidden float32 1x%d\noutput logits float32 1x%d\n" % (HIDDEN, V)


def write_bundle(path, network):
    m, manifest = network
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind canary test model\n"
                      + manifest, {"model.onnx": m})


def encode(word, merges):
    """The CTC tokenizer's pieces of one word: its merges applied in learnt order."""
    pieces = [ctc.BOUNDARY] + list(word)
    for a, b in merges:
        i = 0
        while i + 1 < len(pieces):
            if pieces[i] == a and pieces[i + 1] == b:
                pieces[i:i + 2] = [a + b]
            else:
                i += 1
    return pieces


def vocabulary():
    merges = ctc.learn_merges(ctc.CORPUS)
    pieces = ctc.vocabulary(merges)
    first_word = next(i for i, p in enumerate(pieces) if p.startswith(ctc.BOUNDARY + "<filler"))
    table = {i: p for i, p in enumerate(pieces)}
    for i in range(first_word, len(pieces)):
        table[i] = "%sw%d" % (ctc.BOUNDARY, i - first_word)
    last = encode("parlune", merges)[-1]
    misspelt = last[:-1] + "x"
    table[pieces.index(last)] = misspelt
    table.update(TAGS)
    return table, first_word, len(pieces) - first_word, last, misspelt


def main():
    root = os.path.join(sys.argv[1], "canary")
    if os.path.isdir(root):
        shutil.rmtree(root)
    folder = os.path.join(root, "canary-1b-v2")
    write_bundle(os.path.join(folder, "Preprocessor.mlmodelc"), preprocessor())
    write_bundle(os.path.join(folder, "Encoder.mlmodelc"), encoder(half=True, with_length=True))
    write_bundle(os.path.join(folder, "EncoderInt8.mlmodelc"), encoder(half=False, with_length=False))
    write_bundle(os.path.join(folder, "EncoderInt4.mlmodelc"), encoder(half=False, with_length=True))
    write_bundle(os.path.join(folder, "Decoder.mlmodelc"), decoder(half=True))
    write_bundle(os.path.join(folder, "DecoderInt8.mlmodelc"), decoder(half=False))
    write_bundle(os.path.join(folder, "DecoderInt4.mlmodelc"), decoder(half=False))
    write_bundle(os.path.join(folder, "Projection.mlmodelc"), projection())
    write_bundle(os.path.join(root, "variants", "DecoderShort.mlmodelc"), decoder(half=False, positions=64))
    table, first_word, words, last, misspelt = vocabulary()
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({str(i): p for i, p in sorted(table.items())}, f, ensure_ascii=False)
    with open(os.path.join(root, "words.json"), "w", encoding="utf-8") as f:
        json.dump({"first_word": first_word, "words": words, "piece": last, "misspelt": misspelt}, f,
                  ensure_ascii=False)


if __name__ == "__main__":
    main()
