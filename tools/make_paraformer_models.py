"""Writes a tiny Paraformer model set with the real file, feature names and shapes.

The networks do not recognise speech: the audio carries its own transcript. Every 60 ms
feature frame is 960 samples; its first sample holds either a token code, 0.5 + id / 2048, or
ordinary sound below 0.5. The preprocessor passes that sample on as all 560 features of the
frame (its waveform input is scaled by 32768, which it takes back). The encoder writes the
frame's token id into value 0 of its 512 and a CIF weight of 0.25 for a coded frame (0 for
any other) into value 1; the CIF weight model passes value 1 on. A token said over four coded
frames in a row (a burst) so weighs exactly 1 and integrate-and-fire makes one embedding of
it whose value 0 is the id; the decoder gives each embedding's id a logit of LOGIT. So the
text and the bursts' times are known.

Output: <testdata>/paraformer/paraformer-large-zh/ with ParaformerPreprocessor.mlmodelc
("waveform" [1, N] -> "features" [1, T, 560]), ParaformerEncoder.mlmodelc (float16 "enc_out")
and ParaformerEncoder_int8.mlmodelc (float32), both with "speech" over the five buckets,
ParaformerCifAlphas.mlmodelc ("enc_out" -> "alphas" [1, B]), ParaformerDecoder.mlmodelc
(float16 logits) and ParaformerDecoder_int8.mlmodelc (float32), and vocab.json as an array;
<testdata>/paraformer/variants/ with vocab-object.json (the same pieces as an object, plus a
key that is no id) and ParaformerEncoder.mlpackage (the package form).
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

FRAME = 960
DIM = 560
ENC = 512
BUCKETS = [128, 256, 512, 1024, 1800]
DEC_FRAMES = 512
TOKENS = 128
WEIGHT = 0.25
LOGIT = 30.0
BOUNDARY = "\u2581"
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64

PIECES = ["<blank>", "<s>", "</s>", "<unk>",
          "\u4f60", "\u597d", "\u4e16", "\u754c", "\u6211", "\u4eec", "\u8bf4", "\u8bdd", "\u4eca", "\u5929",
          "\u5f88", "\u9ad8", "\u5174", "\u4e2d", "\u6587", "\u5b57",
          BOUNDARY + "hello", BOUNDARY + "world", BOUNDARY + "par@@", "lune", "", "\uff0c", "\u3002"]
V = len(PIECES)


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


def encoder(half):
    nodes = [
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        const("s2", np.array([2], dtype=np.int64)),
        const("s512", np.array([ENC], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["speech", "s0", "s1", "axis2"], ["first"]),
    ] + testmodels.token_codes("first", "token_ids", V, 0) + [
        helper.make_node("Cast", ["token_ids"], ["id_values"], to=F),
        const("zero_id", np.array(0, dtype=np.int64)),
        helper.make_node("Greater", ["token_ids", "zero_id"], ["spoken"]),
        helper.make_node("Cast", ["spoken"], ["spoken_values"], to=F),
        const("weight", np.array(WEIGHT, dtype=np.float32)),
        helper.make_node("Mul", ["spoken_values", "weight"], ["weights"]),
        # The other 510 values: zeros as wide as the bucket.
        helper.make_node("Slice", ["speech", "s2", "s512", "axis2"], ["rest"]),
        const("nothing", np.array(0.0, dtype=np.float32)),
        helper.make_node("Mul", ["rest", "nothing"], ["zeros"]),
        helper.make_node("Concat", ["id_values", "weights", "zeros"], ["frames"], axis=2),
    ]
    if half:
        nodes.append(helper.make_node("Cast", ["frames"], ["enc_out"], to=F16))
    else:
        nodes.append(helper.make_node("Identity", ["frames"], ["enc_out"]))
    out_type = "float16" if half else "float32"
    m = model(nodes,
              [helper.make_tensor_value_info("speech", F, [1, "b", DIM]),
               helper.make_tensor_value_info("speech_lengths", I32, [1])],
              [helper.make_tensor_value_info("enc_out", F16 if half else F, [1, "b", ENC])], name="encoder")
    manifest = ("input speech float32 %s\ninput speech_lengths int32 1\noutput enc_out %s %s\n" %
                ("|".join("1x%dx%d" % (b, DIM) for b in BUCKETS), out_type,
                 "|".join("1x%dx%d" % (b, ENC) for b in BUCKETS)))
    return m, manifest


def cif_alphas():
    nodes = [
        const("s1", np.array([1], dtype=np.int64)),
        const("s2", np.array([2], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["enc_out", "s1", "s2", "axis2"], ["weights"]),
        const("flat", np.array([1, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["weights", "flat"], ["alphas"]),
    ]
    m = model(nodes, [helper.make_tensor_value_info("enc_out", F, [1, "b", ENC])],
              [helper.make_tensor_value_info("alphas", F, [1, "b"])], name="cif")
    manifest = ("input enc_out float32 %s\noutput alphas float32 %s\n" %
                ("|".join("1x%dx%d" % (b, ENC) for b in BUCKETS), "|".join("1x%d" % b for b in BUCKETS)))
    return m, manifest


def decoder(half):
    nodes = [
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["ac", "s0", "s1", "axis2"], ["first"]),
        const("flat", np.array([1, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["first", "flat"], ["values"]),
        helper.make_node("Round", ["values"], ["rounded"]),
        const("lowest", np.array(0.0, dtype=np.float32)),
        const("highest", np.array(float(V - 1), dtype=np.float32)),
        helper.make_node("Clip", ["rounded", "lowest", "highest"], ["clipped"]),
        helper.make_node("Cast", ["clipped"], ["ids"], to=I64),
        const("depth", np.array([V], dtype=np.int64)),
        const("scores", np.array([0.0, LOGIT], dtype=np.float32)),
        helper.make_node("OneHot", ["ids", "depth", "scores"], ["onehot"], axis=-1),
    ]
    if half:
        nodes.append(helper.make_node("Cast", ["onehot"], ["logits"], to=F16))
    else:
        nodes.append(helper.make_node("Identity", ["onehot"], ["logits"]))
    out_type = "float16" if half else "float32"
    m = model(nodes,
              [helper.make_tensor_value_info("enc", F, [1, DEC_FRAMES, ENC]),
               helper.make_tensor_value_info("elen", I32, [1]),
               helper.make_tensor_value_info("ac", F, [1, TOKENS, ENC]),
               helper.make_tensor_value_info("tn", I32, [1])],
              [helper.make_tensor_value_info("logits", F16 if half else F, [1, TOKENS, V])], name="decoder")
    manifest = ("input enc float32 1x%dx%d\ninput elen int32 1\ninput ac float32 1x%dx%d\ninput tn int32 1\n"
                "output logits %s 1x%dx%d\n" % (DEC_FRAMES, ENC, TOKENS, ENC, out_type, TOKENS, V))
    return m, manifest


def write_bundle(path, network, manifest_name="coremldata.bin"):
    m, manifest = network
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind paraformer test model\n"
                      + manifest, {"model.onnx": m}, manifest_name)


def main():
    root = os.path.join(sys.argv[1], "paraformer")
    if os.path.isdir(root):
        shutil.rmtree(root)
    folder = os.path.join(root, "paraformer-large-zh")
    variants = os.path.join(root, "variants")
    write_bundle(os.path.join(folder, "ParaformerPreprocessor.mlmodelc"), preprocessor())
    write_bundle(os.path.join(folder, "ParaformerEncoder.mlmodelc"), encoder(half=True))
    write_bundle(os.path.join(folder, "ParaformerEncoder_int8.mlmodelc"), encoder(half=False))
    write_bundle(os.path.join(folder, "ParaformerCifAlphas.mlmodelc"), cif_alphas())
    write_bundle(os.path.join(folder, "ParaformerDecoder.mlmodelc"), decoder(half=True))
    write_bundle(os.path.join(folder, "ParaformerDecoder_int8.mlmodelc"), decoder(half=False))
    write_bundle(os.path.join(variants, "ParaformerEncoder.mlpackage"), encoder(half=True), "model.manifest")
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(PIECES, f, ensure_ascii=False)
    as_object = {str(i): p for i, p in enumerate(PIECES)}
    as_object["version"] = "not an id"
    with open(os.path.join(variants, "vocab-object.json"), "w", encoding="utf-8") as f:
        json.dump(as_object, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
