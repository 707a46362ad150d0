"""Writes tiny end-of-utterance streaming model sets, one folder per preset, with the real file
names, feature names, shapes and token ids.

The networks do not recognise speech. Each burst of a tone names its word by its pitch: the
encoder takes the loudest mel band of every encoder frame, marks an onset where a frame holds
sound and the one before it did not, and offers token `band + 128 * parity` there, the parity
counting onsets so that the same word said twice in a row is still two tokens. The previous
frame's sound, the onset parity, the length of the silence so far and whether anything was
heard yet travel in "cache_last_time", so a cache that is not fed back, a chunk fed twice or
a chunk skipped shows as a doubled or lost word. After PAUSE_MS of silence that followed
speech the encoder marks its frames as the end of an utterance (not before an onset still to
come within the chunk's decoded frames), and the joint emits the end-of-utterance token 1024
there. Only the first `validOutputLen` frames carry into the caches; later ones are look-ahead.

The prediction network passes the last token out in the last column of its two-column output
(the first holds noise, so an unsliced output shows); the joint emits the offered token unless
it is the last one emitted, else 1024 at the end of an utterance, else blank 1026.

Output: <testdata>/eou/parakeet-eou-streaming/{160ms,320ms,1280ms}/ with streaming_encoder,
decoder, joint_decision and decoder_joint_decision_fused bundles and vocab.json; and
<testdata>/eou/words.json: the words with their tone frequency and token ids.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

MEL = 128
HIDDEN = 640
D = 4  # encoder features: offered token + 1, end of utterance, sound, 0
EOU = 1024
BLANK = 1026
SOUND_THRESHOLD = -3.0  # log-mel; silence is ln(2^-24) = -16.6, a tone of amplitude 0.5 about 3
PAUSE_MS = 640
WORDS = ["hello", "from", "parlune", "streaming", "words", "again", "today", "now"]
WORD_BANDS = [64, 72, 80, 88, 96, 104, 112, 120]
BAND_SLACK = 2  # neighbouring bands read as the same word

# name: (chunk samples, shift samples, mel frames, valid output frames, pre-cache frames)
PRESETS = {
    "160ms": (2560, 1280, 17, 2, 16),
    "320ms": (10080, 5120, 64, 4, 9),
    "1280ms": (20480, 20480, 129, 16, 16),
}
CHANNEL_SHAPE = [17, 1, 70, 512]
TIME_SHAPE = [17, 1, 512, 8]

F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def hz_to_mel(f):
    return f / (200.0 / 3) if f < 1000 else 15.0 + np.log(f / 1000.0) / (np.log(6.4) / 27.0)


def mel_to_hz(m):
    return (200.0 / 3) * m if m < 15.0 else 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0)


def band_centre(band, n_mels=MEL, f_max=8000.0):
    top = hz_to_mel(f_max)
    return float(mel_to_hz(top * (band + 1) / (n_mels + 1)))


def word_table():
    return [{"piece": "\u2581" + w, "frequency": round(band_centre(b)), "band": b,
             "ids": [b + d + 128 * p for p in (0, 1) for d in range(-BAND_SLACK, BAND_SLACK + 1)]}
            for w, b in zip(WORDS, WORD_BANDS)]


def vocabulary(words):
    vocab = {str(i): "\u2581x%d" % i for i in range(256)}
    for w in words:
        for i in w["ids"]:
            vocab[str(i)] = w["piece"]
    vocab["1024"] = "<EOU>"
    vocab["1025"] = "<unk>"
    return vocab


def onset_nodes(mel, frames, per_frame, valid, first_frame, state_in, prefix=""):
    """Nodes that read `frames` encoder frames of `per_frame` mel frames from `mel` starting at mel
    frame `first_frame`, and the state (previous sound, parity, silent run, heard) from the 4
    values of `state_in`. They compute: p+"offer" (token + 1 at onsets, else 0) [1, T], p+"sound",
    p+"run", p+"heard", p+"onset" [1, T] and p+"state_out" [4] taken at frame valid - 1."""
    p = prefix
    T, H = frames, per_frame
    tri_low = np.tril(np.ones((T, T), dtype=np.float32))            # t' <= t
    later = np.zeros((T, T), dtype=np.float32)                       # t < t' < valid
    for t in range(T):
        later[t, t + 1:valid] = 1.0
    nodes = [
        const(p + "starts", np.array([0, 0, first_frame], dtype=np.int64)),
        const(p + "ends", np.array([1, MEL, first_frame + T * H], dtype=np.int64)),
        helper.make_node("Slice", [mel, p + "starts", p + "ends"], [p + "used"]),
        const(p + "grouped_shape", np.array([1, MEL, T, H], dtype=np.int64)),
        helper.make_node("Reshape", [p + "used", p + "grouped_shape"], [p + "grouped"]),
        helper.make_node("ReduceMax", [p + "grouped"], [p + "energy"], axes=[3], keepdims=0),  # [1, MEL, T]
        helper.make_node("ReduceMax", [p + "energy"], [p + "peak"], axes=[1], keepdims=0),     # [1, T]
        helper.make_node("ArgMax", [p + "energy"], [p + "band"], axis=1, keepdims=0),          # [1, T]
        const(p + "threshold", np.array(SOUND_THRESHOLD, dtype=np.float32)),
        helper.make_node("Greater", [p + "peak", p + "threshold"], [p + "is_sound"]),
        helper.make_node("Cast", [p + "is_sound"], [p + "sound"], to=F),
        # state: [previous sound, parity, silent run, heard]
        const(p + "i0", np.array([0], dtype=np.int64)),
        const(p + "i1", np.array([1], dtype=np.int64)),
        const(p + "i2", np.array([2], dtype=np.int64)),
        const(p + "i3", np.array([3], dtype=np.int64)),
        const(p + "i4", np.array([4], dtype=np.int64)),
        helper.make_node("Slice", [state_in, p + "i0", p + "i1"], [p + "prev_sound"]),
        helper.make_node("Slice", [state_in, p + "i1", p + "i2"], [p + "parity"]),
        helper.make_node("Slice", [state_in, p + "i2", p + "i3"], [p + "run_in"]),
        helper.make_node("Slice", [state_in, p + "i3", p + "i4"], [p + "heard_in"]),
        const(p + "row_shape", np.array([1, 1], dtype=np.int64)),
        helper.make_node("Reshape", [p + "prev_sound", p + "row_shape"], [p + "prev_sound2"]),
        const(p + "tm1", np.array([T - 1], dtype=np.int64)),
        helper.make_node("Slice", [p + "sound", p + "i0", p + "tm1", p + "i1"], [p + "sound_head"]),
        helper.make_node("Concat", [p + "prev_sound2", p + "sound_head"], [p + "before"], axis=1),
        const(p + "one", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", [p + "one", p + "before"], [p + "was_silent"]),
        helper.make_node("Mul", [p + "sound", p + "was_silent"], [p + "onset"]),
        const(p + "axis_scalar", np.array(1, dtype=np.int64)),
        helper.make_node("CumSum", [p + "onset", p + "axis_scalar"], [p + "onsets_so_far"]),
        helper.make_node("Add", [p + "onsets_so_far", p + "parity"], [p + "parity_sum"]),
        const(p + "two", np.array(2.0, dtype=np.float32)),
        helper.make_node("Mod", [p + "parity_sum", p + "two"], [p + "parity_t"], fmod=1),
        helper.make_node("Cast", [p + "band"], [p + "band_f"], to=F),
        const(p + "c128", np.array(128.0, dtype=np.float32)),
        helper.make_node("Mul", [p + "parity_t", p + "c128"], [p + "parity_offset"]),
        helper.make_node("Add", [p + "band_f", p + "parity_offset"], [p + "token"]),
        helper.make_node("Add", [p + "token", p + "one"], [p + "token1"]),
        helper.make_node("Mul", [p + "onset", p + "token1"], [p + "offer"]),
        # Latest sound frame (index + 1) up to each frame; 0 when none in this chunk.
        const(p + "index1", (np.arange(T, dtype=np.float32) + 1).reshape(1, T)),
        helper.make_node("Mul", [p + "sound", p + "index1"], [p + "sound_index"]),
        const(p + "tri_low", tri_low),
        helper.make_node("Mul", [p + "sound_index", p + "tri_low"], [p + "masked"]),   # [T, T]
        helper.make_node("ReduceMax", [p + "masked"], [p + "last_sound"], axes=[1], keepdims=0),  # [T]
        const(p + "flat_shape", np.array([1, T], dtype=np.int64)),
        helper.make_node("Reshape", [p + "last_sound", p + "flat_shape"], [p + "last_sound2"]),
        const(p + "zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Greater", [p + "last_sound2", p + "zero"], [p + "any_sound_b"]),
        helper.make_node("Cast", [p + "any_sound_b"], [p + "any_sound"], to=F),
        helper.make_node("Sub", [p + "index1", p + "last_sound2"], [p + "run_since"]),
        helper.make_node("Add", [p + "run_in", p + "index1"], [p + "run_carried"]),
        helper.make_node("Where", [p + "any_sound_b", p + "run_since", p + "run_carried"], [p + "run"]),
        helper.make_node("Max", [p + "any_sound", p + "heard_in"], [p + "heard"]),
        const(p + "later", later),
        helper.make_node("Mul", [p + "onset", p + "later"], [p + "later_masked"]),
        helper.make_node("ReduceMax", [p + "later_masked"], [p + "later_onset1"], axes=[1], keepdims=0),
        helper.make_node("Reshape", [p + "later_onset1", p + "flat_shape"], [p + "later_onset"]),
        # State after the last valid frame.
        const(p + "v0", np.array([valid - 1], dtype=np.int64)),
        const(p + "v1", np.array([valid], dtype=np.int64)),
        helper.make_node("Slice", [p + "sound", p + "v0", p + "v1", p + "i1"], [p + "s_out"]),
        helper.make_node("Slice", [p + "parity_t", p + "v0", p + "v1", p + "i1"], [p + "p_out"]),
        helper.make_node("Slice", [p + "run", p + "v0", p + "v1", p + "i1"], [p + "r_out"]),
        helper.make_node("Slice", [p + "heard", p + "v0", p + "v1", p + "i1"], [p + "h_out"]),
        helper.make_node("Concat", [p + "s_out", p + "p_out", p + "r_out", p + "h_out"], [p + "state_row"], axis=1),
        helper.make_node("Reshape", [p + "state_row", p + "i4"], [p + "state_out"]),
    ]
    return nodes


def scatter_state(cache, state, out, prefix=""):
    """`out` = `cache` with its elements [0, 0, i, 0] (i < 4) replaced by `state`."""
    idx = np.array([[0, 0, i, 0] for i in range(4)], dtype=np.int64)
    return [const(prefix + "state_idx", idx),
            helper.make_node("ScatterND", [cache, prefix + "state_idx", state], [out])]


def gather_state(cache, out, prefix=""):
    idx = np.array([[0, 0, i, 0] for i in range(4)], dtype=np.int64)
    return [const(prefix + "read_idx", idx), helper.make_node("GatherND", [cache, prefix + "read_idx"], [out])]


def encoder(preset, pre, frames_per, T, valid):
    frame_ms = preset[1] * 1000 // (valid * 16000)
    pause_frames = PAUSE_MS // frame_ms
    nodes = gather_state("cache_last_time", "state_in")
    nodes += onset_nodes("audio_signal", T, frames_per, valid, 0, "state_in")
    nodes += [
        const("pause", np.array(float(pause_frames), dtype=np.float32)),
        helper.make_node("GreaterOrEqual", ["run", "pause"], ["long_pause_b"]),
        helper.make_node("Cast", ["long_pause_b"], ["long_pause"], to=F),
        helper.make_node("Sub", ["one", "later_onset"], ["no_later"]),
        helper.make_node("Sub", ["one", "sound"], ["silent"]),
        helper.make_node("Mul", ["long_pause", "heard"], ["e1"]),
        helper.make_node("Mul", ["e1", "no_later"], ["e2"]),
        helper.make_node("Mul", ["e2", "silent"], ["eou"]),
        helper.make_node("Mul", ["sound", "zero"], ["nothing"]),
        helper.make_node("Concat", ["offer", "eou", "sound", "nothing"], ["features"], axis=0),  # [4, T]
        helper.make_node("Unsqueeze", ["features", "i0"], ["encoded_output"]),
    ]
    nodes += scatter_state("cache_last_time", "state_out", "new_cache_last_time")
    F_ = preset[2]
    nodes += [
        const("pc_start", np.array([F_ - pre], dtype=np.int64)),
        const("pc_end", np.array([F_], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["audio_signal", "pc_start", "pc_end", "axis2"], ["new_pre_cache"]),
        helper.make_node("Identity", ["cache_last_channel"], ["new_cache_last_channel"]),
        const("len1", np.array([1], dtype=np.int32)),
        const("len_max", np.array([70], dtype=np.int32)),
        helper.make_node("Add", ["cache_last_channel_len", "len1"], ["len_next"]),
        helper.make_node("Min", ["len_next", "len_max"], ["new_cache_last_channel_len"]),
    ]
    inputs = [helper.make_tensor_value_info("audio_signal", F, [1, MEL, F_]),
              helper.make_tensor_value_info("audio_length", I32, [1]),
              helper.make_tensor_value_info("pre_cache", F, [1, MEL, pre]),
              helper.make_tensor_value_info("cache_last_channel", F, CHANNEL_SHAPE),
              helper.make_tensor_value_info("cache_last_time", F, TIME_SHAPE),
              helper.make_tensor_value_info("cache_last_channel_len", I32, [1])]
    outputs = [helper.make_tensor_value_info("encoded_output", F, [1, D, T]),
               helper.make_tensor_value_info("new_pre_cache", F, [1, MEL, pre]),
               helper.make_tensor_value_info("new_cache_last_channel", F, CHANNEL_SHAPE),
               helper.make_tensor_value_info("new_cache_last_time", F, TIME_SHAPE),
               helper.make_tensor_value_info("new_cache_last_channel_len", I32, [1])]
    return model(nodes, inputs, outputs, name="streaming_encoder")


def decoder_nodes(targets, out):
    # [1, HIDDEN, 2]: column 0 noise, column 1 carries the token in feature 0.
    return [
        helper.make_node("Cast", [targets], ["target_f"], to=F),
        const("col_shape", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["target_f", "col_shape"], ["target_col"]),
        const("pad_rest", np.array([0, 0, 0, 0, HIDDEN - 1, 0], dtype=np.int64)),
        helper.make_node("Pad", ["target_col", "pad_rest"], ["token_column"]),
        const("noise", np.full((1, HIDDEN, 1), -7.0, dtype=np.float32)),
        helper.make_node("Concat", ["noise", "token_column"], [out], axis=2),
    ]


def joint_nodes(encoder_step, decoder_step, token_out):
    # Offered token when it is not the last one emitted, else EOU at an utterance end, else blank.
    return [
        const("j_z3", np.array([0, 0, 0], dtype=np.int64)),
        const("j_o3", np.array([1, 1, 1], dtype=np.int64)),
        const("j_e1s", np.array([0, 1, 0], dtype=np.int64)),
        const("j_e1e", np.array([1, 2, 1], dtype=np.int64)),
        helper.make_node("Slice", [encoder_step, "j_z3", "j_o3"], ["offer1"]),
        helper.make_node("Slice", [encoder_step, "j_e1s", "j_e1e"], ["eou_flag"]),
        helper.make_node("Slice", [decoder_step, "j_z3", "j_o3"], ["last"]),
        const("j_one", np.array(1.0, dtype=np.float32)),
        const("j_zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Sub", ["offer1", "j_one"], ["offered"]),
        helper.make_node("Greater", ["offer1", "j_zero"], ["has_offer"]),
        helper.make_node("Equal", ["offered", "last"], ["repeats"]),
        helper.make_node("Not", ["repeats"], ["fresh"]),
        helper.make_node("And", ["has_offer", "fresh"], ["emit_word"]),
        helper.make_node("Greater", ["eou_flag", "j_zero"], ["is_end"]),
        const("j_eou", np.array([[[float(EOU)]]], dtype=np.float32)),
        const("j_blank", np.array([[[float(BLANK)]]], dtype=np.float32)),
        helper.make_node("Where", ["is_end", "j_eou", "j_blank"], ["otherwise"]),
        helper.make_node("Where", ["emit_word", "offered", "otherwise"], ["token_f"]),
        helper.make_node("Cast", ["token_f"], [token_out], to=I32),
    ]


def decoder():
    nodes = decoder_nodes("targets", "decoder") + [
        helper.make_node("Identity", ["h_in"], ["h_out"]),
        helper.make_node("Identity", ["c_in"], ["c_out"]),
    ]
    state = [1, 1, HIDDEN]
    return model(nodes,
                 [helper.make_tensor_value_info("targets", I32, [1, 1]),
                  helper.make_tensor_value_info("target_length", I32, [1]),
                  helper.make_tensor_value_info("h_in", F, state), helper.make_tensor_value_info("c_in", F, state)],
                 [helper.make_tensor_value_info("decoder", F, [1, HIDDEN, 2]),
                  helper.make_tensor_value_info("h_out", F, state), helper.make_tensor_value_info("c_out", F, state)],
                 name="decoder")


def joint():
    return model(joint_nodes("encoder_step", "decoder_step", "token_id"),
                 [helper.make_tensor_value_info("encoder_step", F, [1, D, 1]),
                  helper.make_tensor_value_info("decoder_step", F, [1, HIDDEN, 1])],
                 [helper.make_tensor_value_info("token_id", I32, [1, 1, 1])], name="joint_decision")


def fused():
    nodes = decoder_nodes("targets", "decoder_both") + [
        const("f_start", np.array([1], dtype=np.int64)),
        const("f_end", np.array([2], dtype=np.int64)),
        const("f_axis", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["decoder_both", "f_start", "f_end", "f_axis"], ["decoder_step"]),
    ] + joint_nodes("encoder_step", "decoder_step", "token_id") + [
        helper.make_node("Identity", ["h_in"], ["h_out"]),
        helper.make_node("Identity", ["c_in"], ["c_out"]),
    ]
    state = [1, 1, HIDDEN]
    return model(nodes,
                 [helper.make_tensor_value_info("targets", I32, [1, 1]),
                  helper.make_tensor_value_info("h_in", F, state), helper.make_tensor_value_info("c_in", F, state),
                  helper.make_tensor_value_info("encoder_step", F, [1, D, 1])],
                 [helper.make_tensor_value_info("token_id", I32, [1, 1, 1]),
                  helper.make_tensor_value_info("h_out", F, state), helper.make_tensor_value_info("c_out", F, state)],
                 name="decoder_joint_decision_fused")


def shape_text(shape):
    return "x".join(str(d) for d in shape)


def write_bundle(path, m, features):
    manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind streaming test model\n"
    for direction, name, kind, shape in features:
        manifest += "%s %s %s %s\n" % (direction, name, kind, shape_text(shape))
    testmodels.bundle(path, manifest, {"model.onnx": m})


def write_preset(folder, name, words):
    chunk, shift, mel_frames, valid, pre = PRESETS[name]
    frames_per = shift // (valid * 160)
    T = mel_frames // frames_per
    state = [1, 1, HIDDEN]
    write_bundle(os.path.join(folder, "streaming_encoder.mlmodelc"), encoder(PRESETS[name], pre, frames_per, T, valid), [
        ("input", "audio_signal", "float32", [1, MEL, mel_frames]), ("input", "audio_length", "int32", [1]),
        ("input", "pre_cache", "float32", [1, MEL, pre]),
        ("input", "cache_last_channel", "float32", CHANNEL_SHAPE),
        ("input", "cache_last_time", "float32", TIME_SHAPE), ("input", "cache_last_channel_len", "int32", [1]),
        ("output", "encoded_output", "float32", [1, D, T]), ("output", "new_pre_cache", "float32", [1, MEL, pre]),
        ("output", "new_cache_last_channel", "float32", CHANNEL_SHAPE),
        ("output", "new_cache_last_time", "float32", TIME_SHAPE),
        ("output", "new_cache_last_channel_len", "int32", [1])])
    write_bundle(os.path.join(folder, "decoder.mlmodelc"), decoder(), [
        ("input", "targets", "int32", [1, 1]), ("input", "target_length", "int32", [1]),
        ("input", "h_in", "float32", state), ("input", "c_in", "float32", state),
        ("output", "decoder", "float32", [1, HIDDEN, 2]), ("output", "h_out", "float32", state),
        ("output", "c_out", "float32", state)])
    write_bundle(os.path.join(folder, "joint_decision.mlmodelc"), joint(), [
        ("input", "encoder_step", "float32", [1, D, 1]), ("input", "decoder_step", "float32", [1, HIDDEN, 1]),
        ("output", "token_id", "int32", [1, 1, 1])])
    write_bundle(os.path.join(folder, "decoder_joint_decision_fused.mlmodelc"), fused(), [
        ("input", "targets", "int32", [1, 1]), ("input", "h_in", "float32", state),
        ("input", "c_in", "float32", state), ("input", "encoder_step", "float32", [1, D, 1]),
        ("output", "token_id", "int32", [1, 1, 1]), ("output", "h_out", "float32", state),
        ("output", "c_out", "float32", state)])
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(words), f, ensure_ascii=False)


def main():
    root = os.path.join(sys.argv[1], "eou")
    words = word_table()
    for name in PRESETS:
        folder = os.path.join(root, "parakeet-eou-streaming", name)
        os.makedirs(folder, exist_ok=True)
        write_preset(folder, name, words)
    with open(os.path.join(root, "words.json"), "w", encoding="utf-8") as f:
        json.dump({"words": words, "pause_ms": PAUSE_MS}, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
