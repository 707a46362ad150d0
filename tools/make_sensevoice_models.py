"""Writes a tiny SenseVoice model set with the real file, feature names and shapes.

The networks do not recognise speech: the audio carries its own transcript. Every 60 ms
feature frame is 960 samples; its first sample holds either a token code, 0.5 + id / 2048, or
ordinary sound below 0.5. The preprocessor passes that sample on as all 560 features of the
frame (its waveform input is scaled by 32768, which it takes back). The encoder gives each
input frame's token a logit of LOGIT (the blank, id 0, when no code is there), a PADDING piece
to every frame at or past "speech_lengths", and puts four query frames in front: the language
tag that "language" selects, <|NEUTRAL|>, <|Speech|> and the tag that "textnorm" selects. So
the transcript of a clip is known frame by frame. Codes are exact in 16-bit PCM.

Output: <testdata>/sensevoice/sensevoice-small/ with SenseVoicePreprocessor.mlmodelc
("waveform" [1, N] -> "features" [1, T, 560]), SenseVoiceSmall.mlmodelc (float16 logits),
SenseVoiceSmall_int8.mlmodelc and SenseVoiceSmall_fp32.mlmodelc (float32 logits), all with
"speech" enumerated over the five buckets, and vocab.json as an array;
<testdata>/sensevoice/variants/ with vocab-object.json (the same pieces as an object, plus a
key that is no id), SenseVoicePreprocessor.mlpackage (the package form) and hello.wav (16 kHz 16-bit mono: "<|en|><|NEUTRAL|><|Speech|>
<|woitn|>hello world" with the default query ids).
"""
import json
import os
import shutil
import sys
import wave

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

FRAME = 960
DIM = 560
BUCKETS = [128, 256, 512, 1024, 1800]
QUERIES = 4
LOGIT = 30.0
BOUNDARY = "\u2581"
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64

PIECES = ["<unk>", "<s>", "</s>",
          "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>",
          "<|NEUTRAL|>", "<|HAPPY|>", "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>",
          BOUNDARY + "hello", BOUNDARY + "world", BOUNDARY + "sense", "voice", BOUNDARY + "par", "lune",
          ",", ".", BOUNDARY + "PADDING"]
PIECES += ["%sfiller%d" % (BOUNDARY, i) for i in range(64 - len(PIECES))]
V = len(PIECES)
ID = {p: i for i, p in enumerate(PIECES)}
# Language query 0 is "auto": the model detects English.
LANGUAGE_TAGS = ["<|en|>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>"]
# Text-normalization query 14 asks for inverse normalization, 15 for none.
TEXTNORM_TAGS = ["<|withitn|>", "<|woitn|>"]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def preprocessor():
    nodes = [
        const("scale", np.array(32768.0, dtype=np.float32)),
        helper.make_node("Div", ["waveform", "scale"], ["samples"]),
        helper.make_node("Shape", ["samples"], ["shape"]),
        const("one", np.array([1], dtype=np.int64)),
        helper.make_node("Gather", ["shape", "one"], ["n"], axis=0),
        const("frame", np.array([FRAME], dtype=np.int64)),
        helper.make_node("Mod", ["n", "frame"], ["rest"]),
        helper.make_node("Sub", ["frame", "rest"], ["fill"]),
        helper.make_node("Mod", ["fill", "frame"], ["tail"]),
        const("zeros3", np.array([0, 0, 0], dtype=np.int64)),
        helper.make_node("Concat", ["zeros3", "tail"], ["pads"], axis=0),
        helper.make_node("Pad", ["samples", "pads"], ["padded"]),
        const("frames_shape", np.array([1, -1, FRAME], dtype=np.int64)),
        helper.make_node("Reshape", ["padded", "frames_shape"], ["frames"]),
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["frames", "s0", "s1", "axis2"], ["firsts"]),
        const("repeats", np.array([1, 1, DIM], dtype=np.int64)),
        helper.make_node("Tile", ["firsts", "repeats"], ["features"]),
    ]
    m = model(nodes, [helper.make_tensor_value_info("waveform", F, [1, "n"])],
              [helper.make_tensor_value_info("features", F, [1, "t", DIM])], name="preprocessor")
    manifest = "input waveform float32 1x1..\noutput features float32 1x1..x%d\n" % DIM
    return m, manifest


def table_lookup(nodes, name, table, query, offset, count):
    """ids[name] = table[clip(query - offset, 0, count - 1)], shape [1, 1]."""
    nodes += [
        helper.make_node("Cast", [query], [name + "_q"], to=I64),
        const(name + "_offset", np.array([offset], dtype=np.int64)),
        helper.make_node("Sub", [name + "_q", name + "_offset"], [name + "_shifted"]),
        const(name + "_lo", np.array(0, dtype=np.int64)),
        const(name + "_hi", np.array(count - 1, dtype=np.int64)),
        helper.make_node("Clip", [name + "_shifted", name + "_lo", name + "_hi"], [name + "_index"]),
        const(name + "_table", np.array(table, dtype=np.int64)),
        helper.make_node("Gather", [name + "_table", name + "_index"], [name + "_id"], axis=0),
        const(name + "_shape", np.array([1, 1], dtype=np.int64)),
        helper.make_node("Reshape", [name + "_id", name + "_shape"], [name]),
    ]


def encoder(half):
    nodes = [
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["speech", "s0", "s1", "axis2"], ["first"]),
        const("flat", np.array([1, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["first", "flat"], ["codes"]),
    ] + testmodels.token_codes("codes", "spoken", V, 0) + [
        # Frames at or past the valid length: the padding piece.
        helper.make_node("Shape", ["codes"], ["codes_shape"]),
        helper.make_node("Gather", ["codes_shape", "s1"], ["bucket"], axis=0),
        const("zero", np.array(0, dtype=np.int64)),
        const("step", np.array(1, dtype=np.int64)),
        helper.make_node("Squeeze", ["bucket", "s0"], ["bucket_scalar"]),
        helper.make_node("Range", ["zero", "bucket_scalar", "step"], ["positions"]),
        helper.make_node("Cast", ["speech_lengths"], ["length"], to=I64),
        helper.make_node("GreaterOrEqual", ["positions", "length"], ["beyond"]),
        const("padding", np.array(ID[BOUNDARY + "PADDING"], dtype=np.int64)),
        helper.make_node("Where", ["beyond", "padding", "spoken"], ["frames"]),
        const("emotion", np.array([[ID["<|NEUTRAL|>"]]], dtype=np.int64)),
        const("event", np.array([[ID["<|Speech|>"]]], dtype=np.int64)),
    ]
    table_lookup(nodes, "language_tag", [ID[t] for t in LANGUAGE_TAGS], "language", 0, len(LANGUAGE_TAGS))
    table_lookup(nodes, "textnorm_tag", [ID[t] for t in TEXTNORM_TAGS], "textnorm", 14, len(TEXTNORM_TAGS))
    nodes += [
        helper.make_node("Concat", ["language_tag", "emotion", "event", "textnorm_tag", "frames"], ["targets"], axis=1),
        const("depth", np.array([V], dtype=np.int64)),
        const("values", np.array([0.0, LOGIT], dtype=np.float32)),
        helper.make_node("OneHot", ["targets", "depth", "values"], ["logits"], axis=-1),
    ]
    if half:
        nodes.append(helper.make_node("Cast", ["logits"], ["ctc_logits"], to=F16))
    else:
        nodes.append(helper.make_node("Identity", ["logits"], ["ctc_logits"]))
    out_type = "float16" if half else "float32"
    m = model(nodes,
              [helper.make_tensor_value_info("speech", F, [1, "b", DIM]),
               helper.make_tensor_value_info("speech_lengths", I32, [1]),
               helper.make_tensor_value_info("language", I32, [1]),
               helper.make_tensor_value_info("textnorm", I32, [1])],
              [helper.make_tensor_value_info("ctc_logits", F16 if half else F, [1, "f", V])], name="encoder")
    manifest = ("input speech float32 %s\ninput speech_lengths int32 1\ninput language int32 1\n"
                "input textnorm int32 1\noutput ctc_logits %s %s\n" %
                ("|".join("1x%dx%d" % (b, DIM) for b in BUCKETS), out_type,
                 "|".join("1x%dx%d" % (b + QUERIES, V) for b in BUCKETS)))
    return m, manifest


def write_bundle(path, network, manifest_name="coremldata.bin"):
    m, manifest = network
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind sensevoice test model\n"
                      + manifest, {"model.onnx": m}, manifest_name)


def spoken(pieces, frames):
    """Audio of `frames` feature frames saying `pieces` from frame 2 on, a blank frame between."""
    audio = 0.1 * np.sin(2 * np.pi * 200 * np.arange(frames * FRAME) / 16000.0)
    for i, piece in enumerate(pieces):
        audio[(2 + 2 * i) * FRAME] = 0.5 + ID[piece] / 2048.0
    return audio


def write_wav(path, audio):
    pcm = np.clip(np.round(audio * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())


def main():
    root = os.path.join(sys.argv[1], "sensevoice")
    if os.path.isdir(root):
        shutil.rmtree(root)
    folder = os.path.join(root, "sensevoice-small")
    variants = os.path.join(root, "variants")
    write_bundle(os.path.join(folder, "SenseVoicePreprocessor.mlmodelc"), preprocessor())
    write_bundle(os.path.join(folder, "SenseVoiceSmall.mlmodelc"), encoder(half=True))
    write_bundle(os.path.join(folder, "SenseVoiceSmall_int8.mlmodelc"), encoder(half=False))
    write_bundle(os.path.join(folder, "SenseVoiceSmall_fp32.mlmodelc"), encoder(half=False))
    write_bundle(os.path.join(variants, "SenseVoicePreprocessor.mlpackage"), preprocessor(), "model.manifest")
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(PIECES, f, ensure_ascii=False)
    as_object = {str(i): p for i, p in enumerate(PIECES)}
    as_object["version"] = "not an id"
    with open(os.path.join(variants, "vocab-object.json"), "w", encoding="utf-8") as f:
        json.dump(as_object, f, ensure_ascii=False)
    write_wav(os.path.join(variants, "hello.wav"), spoken([BOUNDARY + "hello", BOUNDARY + "world"], 12))


if __name__ == "__main__":
    main()
