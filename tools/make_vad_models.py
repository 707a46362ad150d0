"""Writes the voice-activity test bundles into <testdata>/vad:

- silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc: the 256 ms detector's contract. The
  probability is the mean of the chunk's 4096 samples clipped to 0...1; new_hidden_state holds
  the 64 context samples it received followed by the first 64 values of hidden_state;
  new_cell_state is cell_state + 1 (a chunk counter).
- fsmn-vad/FsmnVadPreprocessor.mlmodelc: floor(n / 160) frames of 400 features, each the
  frame's mean sample divided by 32768 (so the original sample value).
- fsmn-vad/FsmnVad.mlmodelc: scores [1, B, 2]; class 0 (silence) is the frame's first feature.
"""
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "vad")
F = TensorProto.FLOAT


def const(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def bundle(folder, name, manifest, network):
    testmodels.bundle(os.path.join(OUT, folder, name), manifest, {"model.onnx": network})


if os.path.isdir(OUT):
    shutil.rmtree(OUT)
os.makedirs(OUT)

silero = model(
    [
        helper.make_node("Slice", ["audio_input", "s64", "s4160", "ax1"], ["chunk"]),
        helper.make_node("ReduceMean", ["chunk"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Clip", ["mean", "zero", "one"], ["vad_output"]),
        helper.make_node("Slice", ["audio_input", "s0", "s64", "ax1"], ["context"]),
        helper.make_node("Slice", ["hidden_state", "s0", "s64", "ax1"], ["hidden_head"]),
        helper.make_node("Concat", ["context", "hidden_head"], ["new_hidden_state"], axis=1),
        helper.make_node("Add", ["cell_state", "one"], ["new_cell_state"]),
    ],
    [helper.make_tensor_value_info("audio_input", F, [1, 4160]),
     helper.make_tensor_value_info("hidden_state", F, [1, 128]),
     helper.make_tensor_value_info("cell_state", F, [1, 128])],
    [helper.make_tensor_value_info("vad_output", F, [1, 1]),
     helper.make_tensor_value_info("new_hidden_state", F, [1, 128]),
     helper.make_tensor_value_info("new_cell_state", F, [1, 128])],
    [const("s0", [0]), const("s64", [64]), const("s4160", [4160]), const("ax1", [1]),
     const("zero", 0.0, np.float32), const("one", 1.0, np.float32)],
)
bundle("silero-vad", "silero-vad-unified-256ms-v6.2.1.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\n"
       "input audio_input float32 1x4160\ninput hidden_state float32 1x128\ninput cell_state float32 1x128\n"
       "output vad_output float32 1x1\noutput new_hidden_state float32 1x128\noutput new_cell_state float32 1x128\n",
       silero)

preprocessor = model(
    [
        helper.make_node("Shape", ["waveform"], ["shape"]),
        helper.make_node("Gather", ["shape", "one_i"], ["n"], axis=0),
        helper.make_node("Div", ["n", "hop"], ["frames"]),
        helper.make_node("Mul", ["frames", "hop"], ["used"]),
        helper.make_node("Slice", ["waveform", "s0", "used", "ax1"], ["framed_samples"]),
        helper.make_node("Reshape", ["framed_samples", "frame_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("Div", ["mean", "scale"], ["value"]),
        helper.make_node("Tile", ["value", "repeats"], ["features"]),
    ],
    [helper.make_tensor_value_info("waveform", F, [1, "n"])],
    [helper.make_tensor_value_info("features", F, [1, "d", 400])],
    [const("one_i", [1]), const("hop", [160]), const("s0", [0]), const("ax1", [1]),
     const("frame_shape", [1, -1, 160]), const("scale", 32768.0, np.float32), const("repeats", [1, 1, 400])],
)
bundle("fsmn-vad", "FsmnVadPreprocessor.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\ninput waveform float32 1x1..488320\n"
       "output features float32 1x0..3052x400\n", preprocessor)

buckets = [512, 1024, 2048, 3072]
scorer = model(
    [
        helper.make_node("Slice", ["feats", "s0", "s1", "ax2"], ["silence"]),
        helper.make_node("Sub", ["one", "silence"], ["speech"]),
        helper.make_node("Concat", ["silence", "speech"], ["scores"], axis=2),
    ],
    [helper.make_tensor_value_info("feats", F, [1, "b", 400])],
    [helper.make_tensor_value_info("scores", F, [1, "b", 2])],
    [const("s0", [0]), const("s1", [1]), const("ax2", [2]), const("one", 1.0, np.float32)],
)
bundle("fsmn-vad", "FsmnVad.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\n"
       "input feats float32 " + "|".join(f"1x{b}x400" for b in buckets) + "\n"
       "output scores float32 " + "|".join(f"1x{b}x2" for b in buckets) + "\n", scorer)

with open(os.path.join(OUT, "stamp"), "w") as f:
    f.write("ok\n")
