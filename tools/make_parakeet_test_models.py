"""Writes a tiny Parakeet TDT v3 model set with the real feature names and shapes.

The networks do not recognise speech: they turn every burst of sound into one token. The
preprocessor takes frame energies, the encoder marks onsets (energy rising against the
previous 80 ms frame) in feature 0 of a 1024-wide frame, the decoder counts the non-blank
tokens fed to it in h[0, 0, 0] and passes the count out as decoder feature 0, and the joint
emits token FIRST_WORD + count at an onset and blank elsewhere. A recording with three
bursts therefore reads "hello from parlune".

Output: <testdata>/parakeet/parakeet-tdt-0.6b-v3-coreml/ holding Preprocessor.mlmodelc,
Encoder.mlmodelc, Decoder.mlmodelc, JointDecisionv3.mlmodelc and parakeet_vocab.json.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

HIDDEN = 1024
DECODER = 640
LAYERS = 2
MEL = 128
HOP = 160
SUBSAMPLING = 8
BLANK = 8192
FIRST_WORD = 100
WORDS = ["\u2581hello", "\u2581from", "\u2581parlune", "\u2581again"]
ONSET_THRESHOLD = 0.1

F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def preprocessor():
    # audio_signal [1, N] → per-hop RMS tiled over 128 "mel" bins: mel [1, 128, N / 160].
    nodes = [
        const("hop_shape", np.array([1, -1, HOP], dtype=np.int64)),
        helper.make_node("Reshape", ["audio_signal", "hop_shape"], ["hops"]),
        helper.make_node("Mul", ["hops", "hops"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean_square"], axes=[2], keepdims=0),
        helper.make_node("Sqrt", ["mean_square"], ["rms"]),
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["rms", "axis1"], ["rms3"]),
        const("tile", np.array([1, MEL, 1], dtype=np.int64)),
        helper.make_node("Tile", ["rms3", "tile"], ["mel"]),
        const("hop", np.array([HOP], dtype=np.int32)),
        helper.make_node("Div", ["audio_length", "hop"], ["mel_length"]),
    ]
    return model(nodes,
                 [helper.make_tensor_value_info("audio_signal", F, [1, "N"]),
                  helper.make_tensor_value_info("audio_length", I32, [1])],
                 [helper.make_tensor_value_info("mel", F, [1, MEL, "M"]),
                  helper.make_tensor_value_info("mel_length", I32, [1])],
                 name="preprocessor")


def encoder():
    # Max energy per 8 mel frames (one 80 ms frame), onset = rise against the previous frame,
    # scaled into feature 0 of a 1024-wide frame: encoder [1, 1024, ceil(M / 8)].
    nodes = [
        helper.make_node("Shape", ["mel"], ["mel_shape"]),
        const("i2", np.array([2], dtype=np.int64)),
        const("i3", np.array([3], dtype=np.int64)),
        helper.make_node("Slice", ["mel_shape", "i2", "i3"], ["frames"]),
        const("seven", np.array([SUBSAMPLING - 1], dtype=np.int64)),
        const("eight", np.array([SUBSAMPLING], dtype=np.int64)),
        helper.make_node("Add", ["frames", "seven"], ["frames_up"]),
        helper.make_node("Div", ["frames_up", "eight"], ["enc_frames"]),
        helper.make_node("Mul", ["enc_frames", "eight"], ["padded_frames"]),
        helper.make_node("Sub", ["padded_frames", "frames"], ["pad_right"]),
        const("zeros5", np.zeros(5, dtype=np.int64)),
        helper.make_node("Concat", ["zeros5", "pad_right"], ["pads"], axis=0),
        helper.make_node("Pad", ["mel", "pads"], ["mel_padded"]),
        const("one_d", np.array([1, MEL], dtype=np.int64)),
        helper.make_node("Concat", ["one_d", "enc_frames", "eight"], ["group_shape"], axis=0),
        helper.make_node("Reshape", ["mel_padded", "group_shape"], ["groups"]),
        helper.make_node("ReduceMax", ["groups"], ["energy"], axes=[3], keepdims=0),
        # energy [1, 128, T]; previous frame via a left pad and a slice.
        helper.make_node("Shape", ["energy"], ["energy_shape"]),
        helper.make_node("Slice", ["energy_shape", "i2", "i3"], ["t"]),
        const("pads_prev", np.array([0, 0, 1, 0, 0, 0], dtype=np.int64)),
        helper.make_node("Pad", ["energy", "pads_prev"], ["shifted"]),
        const("zero1", np.array([0], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["shifted", "zero1", "t", "axis2"], ["previous"]),
        helper.make_node("Sub", ["energy", "previous"], ["rise"]),
        helper.make_node("Relu", ["rise"], ["onset"]),
        const("first_bin_end", np.array([1], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["onset", "zero1", "first_bin_end", "axis1"], ["onset1"]),
        const("scale", np.array([10.0], dtype=np.float32)),
        helper.make_node("Mul", ["onset1", "scale"], ["feature0"]),
        const("pads_hidden", np.array([0, 0, 0, 0, HIDDEN - 1, 0], dtype=np.int64)),
        helper.make_node("Pad", ["feature0", "pads_hidden"], ["encoder"]),
        const("seven32", np.array([SUBSAMPLING - 1], dtype=np.int32)),
        const("eight32", np.array([SUBSAMPLING], dtype=np.int32)),
        helper.make_node("Add", ["mel_length", "seven32"], ["len_up"]),
        helper.make_node("Div", ["len_up", "eight32"], ["encoder_length"]),
    ]
    return model(nodes,
                 [helper.make_tensor_value_info("mel", F, [1, MEL, "M"]),
                  helper.make_tensor_value_info("mel_length", I32, [1])],
                 [helper.make_tensor_value_info("encoder", F, [1, HIDDEN, "T"]),
                  helper.make_tensor_value_info("encoder_length", I32, [1])],
                 name="encoder")


def decoder():
    # h[0, 0, 0] counts the non-blank tokens fed; decoder feature 0 carries the count.
    unit = np.zeros((LAYERS, 1, DECODER), dtype=np.float32)
    unit[0, 0, 0] = 1.0
    nodes = [
        const("blank", np.array([[BLANK]], dtype=np.int32)),
        helper.make_node("Equal", ["targets", "blank"], ["is_blank"]),
        helper.make_node("Not", ["is_blank"], ["is_token"]),
        helper.make_node("Cast", ["is_token"], ["token_flag"], to=F),
        const("unit", unit),
        helper.make_node("Mul", ["unit", "token_flag"], ["increment"]),
        helper.make_node("Add", ["h_in", "increment"], ["h_out"]),
        helper.make_node("Identity", ["c_in"], ["c_out"]),
        const("s0", np.array([0], dtype=np.int64)),
        const("s1", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["h_out", "s0", "s1", "s0"], ["layer0"]),
        helper.make_node("Transpose", ["layer0"], ["decoder"], perm=[0, 2, 1]),
    ]
    return model(nodes,
                 [helper.make_tensor_value_info("targets", I32, [1, 1]),
                  helper.make_tensor_value_info("target_length", I32, [1]),
                  helper.make_tensor_value_info("h_in", F, [LAYERS, 1, DECODER]),
                  helper.make_tensor_value_info("c_in", F, [LAYERS, 1, DECODER])],
                 [helper.make_tensor_value_info("decoder", F, [1, DECODER, 1]),
                  helper.make_tensor_value_info("h_out", F, [LAYERS, 1, DECODER]),
                  helper.make_tensor_value_info("c_out", F, [LAYERS, 1, DECODER])],
                 name="decoder")


def joint():
    nodes = [
        const("z3", np.array([0, 0, 0], dtype=np.int64)),
        const("o3", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Slice", ["encoder_step", "z3", "o3"], ["onset"]),
        helper.make_node("Slice", ["decoder_step", "z3", "o3"], ["count"]),
        const("threshold", np.array(ONSET_THRESHOLD, dtype=np.float32)),
        helper.make_node("Greater", ["onset", "threshold"], ["is_onset"]),
        helper.make_node("Cast", ["is_onset"], ["flag"], to=F),
        const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["one", "flag"], ["not_flag"]),
        const("first", np.array(float(FIRST_WORD), dtype=np.float32)),
        helper.make_node("Add", ["first", "count"], ["word"]),
        helper.make_node("Mul", ["flag", "word"], ["word_part"]),
        const("blankf", np.array(float(BLANK), dtype=np.float32)),
        helper.make_node("Mul", ["not_flag", "blankf"], ["blank_part"]),
        helper.make_node("Add", ["word_part", "blank_part"], ["token_f"]),
        helper.make_node("Cast", ["token_f"], ["token_id"], to=I32),
        const("p_word", np.array(0.9, dtype=np.float32)),
        const("p_blank", np.array(0.98, dtype=np.float32)),
        helper.make_node("Mul", ["flag", "p_word"], ["pw"]),
        helper.make_node("Mul", ["not_flag", "p_blank"], ["pb"]),
        helper.make_node("Add", ["pw", "pb"], ["token_prob"]),
        const("dur1", np.array([[[1]]], dtype=np.int32)),
        helper.make_node("Identity", ["dur1"], ["duration"]),
    ]
    return model(nodes,
                 [helper.make_tensor_value_info("encoder_step", F, [1, HIDDEN, 1]),
                  helper.make_tensor_value_info("decoder_step", F, [1, DECODER, 1])],
                 [helper.make_tensor_value_info("token_id", I32, [1, 1, 1]),
                  helper.make_tensor_value_info("token_prob", F, [1, 1, 1]),
                  helper.make_tensor_value_info("duration", I32, [1, 1, 1])],
                 name="joint")


MANIFESTS = {
    "Preprocessor.mlmodelc": "input audio_signal float32 1x1..480000\ninput audio_length int32 1\n"
                             "output mel float32 1x128x1..3000\noutput mel_length int32 1\n",
    "Encoder.mlmodelc": "input mel float32 1x128x1..3000\ninput mel_length int32 1\n"
                        "output encoder float32 1x1024x1..375\noutput encoder_length int32 1\n",
    "Decoder.mlmodelc": "input targets int32 1x1\ninput target_length int32 1\ninput h_in float32 2x1x640\n"
                        "input c_in float32 2x1x640\noutput decoder float32 1x640x1\n"
                        "output h_out float32 2x1x640\noutput c_out float32 2x1x640\n",
    "JointDecisionv3.mlmodelc": "input encoder_step float32 1x1024x1\ninput decoder_step float32 1x640x1\n"
                                "output token_id int32 1x1x1\noutput token_prob float32 1x1x1\n"
                                "output duration int32 1x1x1\n",
}


def write_bundle(path, m):
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind parakeet test model\n"
                      + MANIFESTS[os.path.basename(path)], {"model.onnx": m})


def vocabulary():
    vocab = ["\u2581t%d" % i for i in range(BLANK)]
    for i, w in enumerate(WORDS):
        vocab[FIRST_WORD + i] = w
    vocab[7883] = "."
    vocab[7956] = "?"
    vocab[8020] = "!"
    return vocab


def main():
    root = os.path.join(sys.argv[1], "parakeet", "parakeet-tdt-0.6b-v3-coreml")
    os.makedirs(root, exist_ok=True)
    for bundle, m in [("Preprocessor.mlmodelc", preprocessor()), ("Encoder.mlmodelc", encoder()),
                      ("Decoder.mlmodelc", decoder()), ("JointDecisionv3.mlmodelc", joint())]:
        write_bundle(os.path.join(root, bundle), m)
    with open(os.path.join(root, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(), f, ensure_ascii=False)


if __name__ == "__main__":
    main()
