"""Writes a tiny unified transducer model set with the real file names, feature names and shapes.

The networks do not recognise speech. Each burst of a quiet tone names its word by its pitch.
The front end normalises every mel band over the window, which keeps of a band only when it
sounds, so the tones are quiet enough (amplitude AMPLITUDE) and far enough apart that each one
reaches only its own bands: the centre band of a word is non-constant only while that word
sounds. The encoder reads the last-but-one mel frame of every 80 ms encoder frame (clear of
burst edges that lie 320 samples into a frame), takes the word whose centre band is highest,
marks an onset where a frame sounds and the one before it did not (the window's first frame
counts as preceded by sound, so a burst cut by the window start is not heard there) and offers
the word's token at that frame. The prediction network passes the last token in feature 0 of
its output; the joint decision emits the offered token unless it is the last one fed (blank
1024 otherwise), with the probability 0.5 + token / 2048 so timings show which token they carry.
Every window that hears a burst therefore decodes the same word at the same frame. Clicks on the
first sample of a frame (the CTC set's token codes, for boosting tests) stay clear of the mel frame
read; they only lower a band's other frames together, so a band sounds by its height above its
quietest frame in the window.

Output below <testdata>/unified/:
  parakeet-unified-en-0.6b/  streaming encoders 70_13_13, 70_7_7, 70_2_2, 70_7_1 (int8) and
                             70_13_13 (fp16), the offline encoder (int8), decoder, joint decision
                             with "token_prob", vocab.json, metadata.json;
  words.json                 the words with their tone frequency, token id and the amplitude.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper

from make_eou_models import band_centre, const, write_bundle
from testmodels import model

MEL = 128
D = 4  # offered token + 1, 1, sound, 0
BLANK = 1024
LAYERS, HIDDEN = 2, 640
AMPLITUDE = 5e-5
SOUND_Z = 0.1  # normalised level of a sounding band above its quietest frame in the window
WORDS = ["hello", "from", "parlune", "unified", "words"]
BANDS = [14, 38, 62, 86, 110]
IDS = [17, 205, 333, 512, 777]
CONTEXTS = [(70, 13, 13), (70, 7, 7), (70, 2, 2), (70, 7, 1)]
F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def encoder(total_mel, T):
    ids = np.array(IDS, dtype=np.float32)
    nodes = [
        const("starts", np.array([0, 0, 0], dtype=np.int64)),
        const("ends", np.array([1, MEL, 8 * T], dtype=np.int64)),
        helper.make_node("Slice", ["mel", "starts", "ends"], ["used"]),
        const("grouped_shape", np.array([1, MEL, T, 8], dtype=np.int64)),
        helper.make_node("Reshape", ["used", "grouped_shape"], ["grouped"]),
        const("pick", np.array([6], dtype=np.int64)),
        helper.make_node("Gather", ["grouped", "pick"], ["picked"], axis=3),          # [1, MEL, T, 1]
        const("frame_shape", np.array([1, MEL, T], dtype=np.int64)),
        helper.make_node("Reshape", ["picked", "frame_shape"], ["frames"]),
        const("bands", np.array(BANDS, dtype=np.int64)),
        helper.make_node("Gather", ["frames", "bands"], ["raw_levels"], axis=1),      # [1, K, T]
        # Against each band's quietest frame in the window: silence is exactly 0 there, or a
        # little below it beside clicks.
        helper.make_node("ReduceMin", ["raw_levels"], ["band_floor"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["raw_levels", "band_floor"], ["levels"]),
        helper.make_node("ReduceMax", ["levels"], ["peak"], axes=[1], keepdims=0),    # [1, T]
        helper.make_node("ArgMax", ["levels"], ["word"], axis=1, keepdims=0),         # [1, T]
        const("threshold", np.array(SOUND_Z, dtype=np.float32)),
        helper.make_node("Greater", ["peak", "threshold"], ["is_sound"]),
        helper.make_node("Cast", ["is_sound"], ["sound"], to=F),
        const("one_row", np.ones((1, 1), dtype=np.float32)),
        const("i0", np.array([0], dtype=np.int64)),
        const("i1", np.array([1], dtype=np.int64)),
        const("tm1", np.array([T - 1], dtype=np.int64)),
        helper.make_node("Slice", ["sound", "i0", "tm1", "i1"], ["sound_head"]),
        helper.make_node("Concat", ["one_row", "sound_head"], ["before"], axis=1),
        const("one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["one", "before"], ["was_silent"]),
        helper.make_node("Mul", ["sound", "was_silent"], ["onset"]),
        const("ids", ids),
        helper.make_node("Gather", ["ids", "word"], ["token"], axis=0),               # [1, T]
        helper.make_node("Add", ["token", "one"], ["token1"]),
        helper.make_node("Mul", ["onset", "token1"], ["offer"]),
        const("alive", np.ones((1, T), dtype=np.float32)),
        const("nothing", np.zeros((1, T), dtype=np.float32)),
        helper.make_node("Concat", ["offer", "alive", "sound", "nothing"], ["features"], axis=0),
        helper.make_node("Unsqueeze", ["features", "i0"], ["encoder"]),               # [1, D, T]
        # Valid frames: the valid mel frames in whole or part frames.
        const("seven", np.array([7], dtype=np.int32)),
        const("eight", np.array([8], dtype=np.int32)),
        helper.make_node("Add", ["mel_length", "seven"], ["rounded_up"]),
        helper.make_node("Div", ["rounded_up", "eight"], ["encoder_length"]),
    ]
    inputs = [helper.make_tensor_value_info("mel", F, [1, MEL, total_mel]),
              helper.make_tensor_value_info("mel_length", I32, [1])]
    outputs = [helper.make_tensor_value_info("encoder", F, [1, D, T]),
               helper.make_tensor_value_info("encoder_length", I32, [1])]
    features = [("input", "mel", "float32", [1, MEL, total_mel]), ("input", "mel_length", "int32", [1]),
                ("output", "encoder", "float32", [1, D, T]), ("output", "encoder_length", "int32", [1])]
    return model(nodes, inputs, outputs, name="encoder"), features


def decoder():
    state = [LAYERS, 1, HIDDEN]
    nodes = [
        helper.make_node("Cast", ["targets"], ["token_f"], to=F),
        const("col_shape", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["token_f", "col_shape"], ["token_col"]),
        const("noise", np.full((1, 1, 1), -7.0, dtype=np.float32)),
        helper.make_node("Concat", ["token_col", "noise"], ["decoder"], axis=1),      # [1, 2, 1]
        helper.make_node("Identity", ["h_in"], ["h_out"]),
        helper.make_node("Identity", ["c_in"], ["c_out"]),
    ]
    m = model(nodes, [helper.make_tensor_value_info("targets", I32, [1, 1]),
                      helper.make_tensor_value_info("target_length", I32, [1]),
                      helper.make_tensor_value_info("h_in", F, state), helper.make_tensor_value_info("c_in", F, state)],
              [helper.make_tensor_value_info("decoder", F, [1, 2, 1]),
               helper.make_tensor_value_info("h_out", F, state), helper.make_tensor_value_info("c_out", F, state)],
              name="decoder")
    return m, [("input", "targets", "int32", [1, 1]), ("input", "target_length", "int32", [1]),
               ("input", "h_in", "float32", state), ("input", "c_in", "float32", state),
               ("output", "decoder", "float32", [1, 2, 1]), ("output", "h_out", "float32", state),
               ("output", "c_out", "float32", state)]


def joint():
    nodes = [
        const("z3", np.array([0, 0, 0], dtype=np.int64)),
        const("o3", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Slice", ["encoder_step", "z3", "o3"], ["offer1"]),
        helper.make_node("Slice", ["decoder_step", "z3", "o3"], ["last"]),
        const("one", np.array(1.0, dtype=np.float32)),
        const("zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Sub", ["offer1", "one"], ["offered"]),
        helper.make_node("Greater", ["offer1", "zero"], ["has_offer"]),
        helper.make_node("Equal", ["offered", "last"], ["repeats"]),
        helper.make_node("Not", ["repeats"], ["fresh"]),
        helper.make_node("And", ["has_offer", "fresh"], ["emit"]),
        const("blank", np.array([[[float(BLANK)]]], dtype=np.float32)),
        helper.make_node("Where", ["emit", "offered", "blank"], ["target"]),
        const("flat", np.array([1], dtype=np.int64)),
        helper.make_node("Reshape", ["target", "flat"], ["target1"]),
        helper.make_node("Cast", ["target1"], ["token_id"], to=I32),
        const("scale", np.array(1.0 / 2048, dtype=np.float32)),
        const("half", np.array(0.5, dtype=np.float32)),
        helper.make_node("Mul", ["target1", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "half"], ["token_prob"]),
    ]
    m = model(nodes, [helper.make_tensor_value_info("encoder_step", F, [1, D, 1]),
                      helper.make_tensor_value_info("decoder_step", F, [1, 2, 1])],
              [helper.make_tensor_value_info("token_id", I32, [1]), helper.make_tensor_value_info("token_prob", F, [1])],
              name="joint")
    return m, [("input", "encoder_step", "float32", [1, D, 1]), ("input", "decoder_step", "float32", [1, 2, 1]),
               ("output", "token_id", "int32", [1]), ("output", "token_prob", "float32", [1])]


def main():
    out = os.path.join(sys.argv[1], "unified")
    folder = os.path.join(out, "parakeet-unified-en-0.6b")
    os.makedirs(folder, exist_ok=True)
    for left, chunk, right in CONTEXTS:
        T = left + chunk + right
        suffix = "%d_%d_%d" % (left, chunk, right)
        m, features = encoder(T * 1280 // 160 + 1, T)
        write_bundle(os.path.join(folder, "parakeet_unified_encoder_streaming_%s_int8.mlmodelc" % suffix), m, features)
        if suffix == "70_13_13":
            write_bundle(os.path.join(folder, "parakeet_unified_encoder_streaming_%s.mlmodelc" % suffix), m, features)
    m, features = encoder(240000 // 160 + 1, 240000 // 1280)
    write_bundle(os.path.join(folder, "parakeet_unified_encoder_int8.mlmodelc"), m, features)
    write_bundle(os.path.join(folder, "parakeet_unified_decoder.mlmodelc"), *decoder())
    write_bundle(os.path.join(folder, "parakeet_unified_joint_decision_single_step.mlmodelc"), *joint())
    vocab = {str(i): "\u2581x%d" % i for i in range(1024)}
    for w, i in zip(WORDS, IDS):
        vocab[str(i)] = "\u2581" + w
    with open(os.path.join(folder, "vocab.json"), "w") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "metadata.json"), "w") as f:
        json.dump({"sample_rate": 16000, "frame_samples": 1280, "mel_features": MEL, "decoder_layers": LAYERS,
                   "decoder_hidden": HIDDEN, "blank_idx": BLANK, "max_symbols_per_frame": 10}, f)
    with open(os.path.join(out, "words.json"), "w") as f:
        json.dump({"amplitude": AMPLITUDE,
                   "words": [{"piece": "\u2581" + w, "frequency": band_centre(b), "band": b, "id": i}
                             for w, b, i in zip(WORDS, BANDS, IDS)]}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
