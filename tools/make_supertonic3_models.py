"""Writes the Supertonic 3 engine's test data into <testdata>/supertonic3:

- hub/: the files of the hub repository "Corvanti/supertonic-3-coreml" as the loopback hub serves
  them: TextEncoder, DurationPredictor, Vocoder and the fp16 VectorEstimator bundles,
  VectorEstimatorVariants/VectorEstimator_int8 (any latent length) and the int4 buckets L128, L256
  and L512, "tts.json", "unicode_indexer.json" and ten "voice_styles/<name>.json".
- bench/supertonic-3: the same models each also spending the arithmetic of a network of a few
  million weights per text position or latent frame (HEAVY); what that adds to the outputs stays
  far below what the tests read.

What the models compute, so that the audio tells what went in:
- duration predictor: "duration" = 0.04 x (ones in "text_mask") + style_dp[0, 0, 0] seconds;
- text encoder: "text_emb" [1, 256, 128], every row the ids times the mask;
- vector estimator: "denoised_latent" = "noisy_latent" + "latent_mask" x (current_step + 1) x
  total_step, so after n steps every masked frame has gained n x n x (n + 1) / 2 and padding stays 0;
- vocoder: "wav" holds 3072 samples per latent frame, each the frame's first channel.
Voices F1 ... M5 are numbered 1 ... 10; style_dp[0, 0, 0] is 0.1 x the number, style_ttl[0, 0, 0]
the number. F4's style_dp has dims [1, 8, 17]; F5's style_ttl has no "type".
The indexer covers U+0000 ... U+30FF (id (v x 7) mod 4093 + 1) with -1 for "~" and U+00A7.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper, checker

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "supertonic3")
F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64
C = 144
L = 128
FRAME = 3072
INDEXER_SIZE = 0x3100
VOICES = ["F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"]


def const(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def duration_predictor():
    return model(
        [node("ReduceSum", ["text_mask"], ["ones"], keepdims=0),
         node("Mul", ["ones", "per_scalar"], ["spoken"]),
         node("Slice", ["style_dp", "z3", "o3", "ax3"], ["dp0"]),
         node("Reshape", ["dp0", "one_shape"], ["dp"]),
         node("Add", ["dp", "spoken"], ["duration"])],
        [vi("text_ids", I32, [1, L]), vi("text_mask", F, [1, 1, L]), vi("style_dp", F, [1, 8, 16])],
        [vi("duration", F, [1])],
        [const("per_scalar", 0.04, np.float32), const("z3", [0, 0, 0]), const("o3", [1, 1, 1]),
         const("ax3", [0, 1, 2]), const("one_shape", [1])])


def text_encoder():
    return model(
        [node("Cast", ["text_ids"], ["ids"], to=F),
         node("Unsqueeze", ["ids", "ax1"], ["ids3"]),
         node("Mul", ["ids3", "text_mask"], ["masked"]),
         node("Expand", ["masked", "emb_shape"], ["text_emb"])],
        [vi("text_ids", I32, [1, L]), vi("text_mask", F, [1, 1, L]), vi("style_ttl", F, [1, 50, 256])],
        [vi("text_emb", F, [1, 256, L])],
        [const("ax1", [1]), const("emb_shape", [1, 256, L])])


def vector_estimator(length, elem):
    frames = length if length else "P"
    return model(
        [node("Add", ["current_step", "onef"], ["next_step"]),
         node("Mul", ["next_step", "total_step"], ["increment"]),
         node("Mul", ["latent_mask", "increment"], ["gain"]),
         node("Add", ["noisy_latent", "gain"], ["denoised_latent"])],
        [vi("noisy_latent", elem, [1, C, frames]), vi("text_emb", elem, [1, 256, L]),
         vi("style_ttl", elem, [1, 50, 256]), vi("latent_mask", elem, [1, 1, frames]),
         vi("text_mask", elem, [1, 1, L]), vi("current_step", elem, [1]), vi("total_step", elem, [1])],
        [vi("denoised_latent", elem, [1, C, frames])],
        [const("onef", 1.0, np.float16 if elem == F16 else np.float32)])


def vocoder():
    return model(
        [node("Slice", ["latent", "c0", "c1", "ax1"], ["first"]),      # [1, 1, T]
         node("Transpose", ["first"], ["column"], perm=[0, 2, 1]),    # [1, T, 1]
         node("Expand", ["column", "frame_shape"], ["frames"]),       # [1, T, 3072]
         node("Reshape", ["frames", "flat"], ["wav"])],
        [vi("latent", F, [1, C, "T"])],
        [vi("wav", F, [1, "N"])],
        [const("c0", [0]), const("c1", [1]), const("ax1", [1]), const("frame_shape", [1, 1, FRAME]),
         const("flat", [1, -1])])


# Per-row arithmetic standing in for the real networks: hidden width and layers, applied to every
# text position (duration predictor, text encoder) or latent frame (estimator, vocoder).
HEAVY = {"DurationPredictor": (256, 4), "TextEncoder": (512, 6), "VectorEstimator": (1024, 6), "Vocoder": (1024, 8)}


def heavy(network, stem, rows_input, out):
    """Adds layers of matrix products over [rows, width], rows the last dimension of `rows_input`,
    whose mean, scaled by 1e-9, is added to output `out`."""
    width, layers = HEAVY[stem]
    g = network.graph
    for o in g.node:
        for i, name in enumerate(o.output):
            if name == out:
                o.output[i] = out + "_raw"
    rng = np.random.default_rng(5)
    proj = (rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32)
    g.initializer.extend([numpy_helper.from_array(proj, "hw_proj"),
                          numpy_helper.from_array(np.array([width], np.int64), "hw_width"),
                          numpy_helper.from_array(np.array([-1], np.int64), "hw_last"),
                          numpy_helper.from_array(np.array(1e-9, np.float32), "hw_tiny")])
    nodes = [node("Cast", [rows_input], ["hw_in"], to=F),
             node("ReduceMean", ["hw_in"], ["hw_seed"], keepdims=0),
             node("Shape", ["hw_in"], ["hw_in_shape"]),
             node("Gather", ["hw_in_shape", "hw_last"], ["hw_rows"], axis=0),
             node("Concat", ["hw_rows", "hw_width"], ["hw_grid"], axis=0),
             node("Expand", ["hw_seed", "hw_grid"], ["hw_x0"])]
    x = "hw_x0"
    for i in range(layers):
        p = f"hw{i}_"
        nodes += [node("MatMul", [x, "hw_proj"], [p + "m"]), node("Tanh", [p + "m"], [p + "y"])]
        x = p + "y"
    elem = [o for o in g.output if o.name == out][0].type.tensor_type.elem_type
    nodes += [node("ReduceMean", [x], ["hw_mean"], keepdims=0), node("Mul", ["hw_mean", "hw_tiny"], ["hw_nudge32"]),
              node("Cast", ["hw_nudge32"], ["hw_nudge"], to=elem),
              node("Add", [out + "_raw", "hw_nudge"], [out])]
    g.node.extend(nodes)
    checker.check_model(network)
    return network


def manifest(lines):
    return "sonalith-model-bundle 1\nbackend onnx\nmetadata author Sonalith tests\n" + "".join(l + "\n" for l in lines)


def estimator_lines(length, kind):
    frames = str(length) if length else "1.."
    return [f"input noisy_latent {kind} 1x{C}x{frames}", f"input text_emb {kind} 1x256x{L}",
            f"input style_ttl {kind} 1x50x256", f"input latent_mask {kind} 1x1x{frames}",
            f"input text_mask {kind} 1x1x{L}", f"input current_step {kind} 1", f"input total_step {kind} 1",
            f"output denoised_latent {kind} 1x{C}x{frames}"]


def models(bench):
    text_inputs = [f"input text_ids int32 1x{L}", f"input text_mask float32 1x1x{L}"]
    out = {
        "DurationPredictor.mlmodelc": (manifest(text_inputs + ["input style_dp float32 1x8x16",
                                                               "output duration float32 1"]),
                                       duration_predictor(), "DurationPredictor", "text_mask", "duration"),
        "TextEncoder.mlmodelc": (manifest(text_inputs + ["input style_ttl float32 1x50x256",
                                                         f"output text_emb float32 1x256x{L}"]),
                                 text_encoder(), "TextEncoder", "text_mask", "text_emb"),
        "Vocoder.mlmodelc": (manifest([f"input latent float32 1x{C}x1..", "output wav float32 1x1.."]),
                             vocoder(), "Vocoder", "latent", "wav"),
        "VectorEstimator.mlmodelc": (manifest(estimator_lines(None, "float16")), vector_estimator(None, F16),
                                     "VectorEstimator", "noisy_latent", "denoised_latent"),
        "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc": (
            manifest(estimator_lines(None, "float32")), vector_estimator(None, F),
            "VectorEstimator", "noisy_latent", "denoised_latent"),
    }
    for bucket in (128, 256, 512):
        out[f"VectorEstimatorVariants/VectorEstimator_L{bucket}_int4.mlmodelc"] = (
            manifest(estimator_lines(bucket, "float32")), vector_estimator(bucket, F),
            "VectorEstimator", "noisy_latent", "denoised_latent")
    for path, (text, network, stem, frames_input, output) in out.items():
        if bench:
            network = heavy(network, stem, frames_input, output)
        yield path, text, network


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def indexer():
    ids = [(v * 7) % 4093 + 1 for v in range(INDEXER_SIZE)]
    ids[ord("~")] = -1
    ids[0xA7] = -1
    return ids


def style(number, name):
    ttl = np.full((1, 50, 256), 0.5, np.float32)
    ttl[0, 0, 0] = number
    dp = np.zeros((1, 8, 16), np.float32)
    dp[0, 0, 0] = round(0.1 * number, 1)
    dp_dims = [1, 8, 17] if name == "F4" else [1, 8, 16]
    ttl_component = {"data": ttl.tolist(), "dims": [1, 50, 256], "type": "float32"}
    if name == "F5":
        del ttl_component["type"]
    return json.dumps({"style_ttl": ttl_component, "style_dp": {"data": dp.tolist(), "dims": dp_dims, "type": "float32"}})


TTS_JSON = {"tts_version": "v3", "ae": {"sample_rate": 44100, "base_chunk_size": 512, "n_fft": 2048},
            "ttl": {"chunk_compress_factor": 6, "latent_dim": 24, "n_layers": 4}}


def repository(folder, bench):
    for path, text, network in models(bench):
        testmodels.bundle(os.path.join(folder, path), text, {"model.onnx": network})
    write_file(os.path.join(folder, "tts.json"), json.dumps(TTS_JSON))
    write_file(os.path.join(folder, "unicode_indexer.json"), json.dumps(indexer()))
    for number, name in enumerate(VOICES, start=1):
        write_file(os.path.join(folder, "voice_styles", name + ".json"), style(number, name))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    repository(os.path.join(OUT, "hub"), bench=False)
    repository(os.path.join(OUT, "bench", "supertonic-3"), bench=True)
    write_file(os.path.join(OUT, "stamp"), "ok\n")


main()
