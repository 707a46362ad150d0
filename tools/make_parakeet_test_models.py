"""Writes a tiny Parakeet TDT v3 model set with the real feature names and shapes.

The networks do not recognise speech: they turn every burst of sound into one token. The
preprocessor takes frame energies, the encoder marks onsets (energy rising against the
previous 80 ms frame) in feature 0 of a 1024-wide frame, the decoder counts the non-blank
tokens fed to it in h[0, 0, 0] and passes the count out as decoder feature 0, and the joint
emits token FIRST_WORD + count at an onset and blank elsewhere. A recording with three
bursts therefore reads "hello from parlune".

A second set reads the word from the burst itself rather than from the count, so that the
same burst reads the same in every overlapping window of a long recording: its joint emits
token FIRST_WORD + level - 1 at an onset, where the level is the onset feature in steps of
LEVEL_STEP, that is, a burst whose RMS is level * LEVEL_STEP / 10. Beside it, a recording of
LONG_TEXT some 40 s long, one burst per word, and its truth (text and onset times).

Output: <testdata>/parakeet/parakeet-tdt-0.6b-v3-coreml/ holding Preprocessor.mlmodelc,
Encoder.mlmodelc, Decoder.mlmodelc, JointDecisionv3.mlmodelc and parakeet_vocab.json;
<testdata>/parakeet-levels/ holding the second set in parakeet-tdt-0.6b-v3-coreml/, and
long-recording.wav (16 kHz mono) with long-recording.json.
"""
import json
import math
import os
import sys
import wave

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
LEVEL_STEP = 0.4
LEVEL_WORDS = ["\u2581" + w for w in ("the long recording is read in overlapping windows and merged at seams "
                                      "into one text again").split()]
LONG_TEXT = ("the long recording is read in overlapping windows and merged at the seams into one text. "
             "one long text is merged again at the seams. "
             "windows read in the recording and merged into the text again")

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


def joint_model(nodes, name):
    """Finishes a joint whose `nodes` compute `flag`, `not_flag` and `word`: the word on an onset, else
    blank, with fixed probabilities and a duration of one frame."""
    nodes = nodes + [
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
                 name=name)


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
    ]
    return joint_model(nodes, "joint")


def joint_by_level():
    # As joint(), but the word is the onset's level: FIRST_WORD + round(onset / LEVEL_STEP) - 1.
    nodes = [
        const("z3", np.array([0, 0, 0], dtype=np.int64)),
        const("o3", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Slice", ["encoder_step", "z3", "o3"], ["onset"]),
        const("threshold", np.array(ONSET_THRESHOLD, dtype=np.float32)),
        helper.make_node("Greater", ["onset", "threshold"], ["is_onset"]),
        helper.make_node("Cast", ["is_onset"], ["flag"], to=F),
        const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["one", "flag"], ["not_flag"]),
        const("step", np.array(LEVEL_STEP, dtype=np.float32)),
        helper.make_node("Div", ["onset", "step"], ["steps"]),
        helper.make_node("Round", ["steps"], ["level"]),
        const("first_less_one", np.array(float(FIRST_WORD - 1), dtype=np.float32)),
        helper.make_node("Add", ["level", "first_less_one"], ["word_unclipped"]),
        const("lowest", np.array(float(FIRST_WORD), dtype=np.float32)),
        const("highest", np.array(float(FIRST_WORD + len(LEVEL_WORDS) - 1), dtype=np.float32)),
        helper.make_node("Clip", ["word_unclipped", "lowest", "highest"], ["word"]),
    ]
    return joint_model(nodes, "joint_by_level")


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


def vocabulary(words=WORDS):
    vocab = ["\u2581t%d" % i for i in range(BLANK)]
    for i, w in enumerate(words):
        vocab[FIRST_WORD + i] = w
    vocab[7883] = "."
    vocab[7956] = "?"
    vocab[8020] = "!"
    return vocab


def write_set(root, joint_model, words):
    os.makedirs(root, exist_ok=True)
    for bundle, m in [("Preprocessor.mlmodelc", preprocessor()), ("Encoder.mlmodelc", encoder()),
                      ("Decoder.mlmodelc", decoder()), ("JointDecisionv3.mlmodelc", joint_model)]:
        write_bundle(os.path.join(root, bundle), m)
    with open(os.path.join(root, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(words), f, ensure_ascii=False)


def write_long_recording(folder):
    # One 0.32 s burst of 400 Hz per word: four whole cycles per hop, so that every hop inside
    # a burst has the RMS of its level exactly. Onsets fall on whole encoder frames (80 ms),
    # spaced like unhurried speech, with a longer pause between sentences.
    rate, frame = 16000, HOP * SUBSAMPLING
    gaps = [12, 15, 13, 17, 14]
    words, starts = [], []
    onset = 6
    for s, sentence in enumerate(LONG_TEXT.split(". ")):
        if s > 0:
            onset += 12
        for word in sentence.split():
            if starts:
                onset += gaps[len(starts) % len(gaps)]
            words.append(word)
            starts.append(onset)
    total = (starts[-1] + 4 + 12) * frame
    audio = np.zeros(total)
    t = np.arange(4 * frame) / rate
    for word, onset in zip(words, starts):
        level = LEVEL_WORDS.index("\u2581" + word) + 1
        amplitude = level * LEVEL_STEP / 10 * math.sqrt(2)
        audio[onset * frame:(onset + 4) * frame] = amplitude * np.sin(2 * np.pi * 400 * t)
    with wave.open(os.path.join(folder, "long-recording.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.round(audio * 32767).astype("<i2").tobytes())
    with open(os.path.join(folder, "long-recording.json"), "w", encoding="utf-8") as f:
        json.dump({"text": " ".join(words), "starts": [s * frame / rate for s in starts],
                   "duration": total / rate}, f)


def main():
    write_set(os.path.join(sys.argv[1], "parakeet", "parakeet-tdt-0.6b-v3-coreml"), joint(), WORDS)
    levels = os.path.join(sys.argv[1], "parakeet-levels")
    write_set(os.path.join(levels, "parakeet-tdt-0.6b-v3-coreml"), joint_by_level(), LEVEL_WORDS)
    write_long_recording(levels)


if __name__ == "__main__":
    main()
