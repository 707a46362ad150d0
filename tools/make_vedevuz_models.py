"""Writes the Vedevuz engine's test data into <testdata>/vedevuz:

- hub/micro and hub/nano: the files of "Corvanti/vedevuz-v2-coreml" under each sub-path, with
  192 and 128 latent channels. The encoder's log duration of token id i is ln(i mod 4 + 1) − 0.01,
  so a token lasts i mod 4 + 1 frames at speed 1; every channel of its prior mean is i / 1000 and of
  its log deviation ln(0.01). Each of the eight synthesizers writes a frame's first latent channel
  (masked) into the frame's 256 samples, so the audio gives back durations, means and noise.
- us_lexicon_cache.json: "lower" and "caseSensitive" maps with the letters "A" and "I", an entry
  of an empty list and a capitals word.
"""
import json
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "vedevuz")
F = TensorProto.FLOAT
I32 = TensorProto.INT32
TOKENS = 512
HOP = 256
BUCKETS = [256, 384, 512, 640, 768, 896, 1024, 2048]
CHANNELS = {"micro": 192, "nano": 128}


def c(name, value, dtype=np.int64):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def n(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def write_bundle(path, network, inputs, outputs):
    manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata author Sonalith tests\n"
    manifest += "".join(f"input {name} {kind} {shape}\n" for name, kind, shape in inputs)
    manifest += "".join(f"output {name} {kind} {shape}\n" for name, kind, shape in outputs)
    testmodels.bundle(path, manifest, {"model.onnx": network})


def encoder(ch):
    nodes = [
        n("Cast", ["tokens"], ["ids"], to=F),                                  # [1, 512]
        n("Mod", ["tokens", "four"], ["rem"]),
        n("Cast", ["rem"], ["remf"], to=F),
        n("Add", ["remf", "onef"], ["frames"]),
        n("Log", ["frames"], ["logf"]),
        n("Sub", ["logf", "shave"], ["logw2"]),
        n("Reshape", ["logw2", "shape_w"], ["logw"]),                           # [1, 1, 512]
        n("Div", ["ids", "thousand"], ["mean1"]),
        n("Reshape", ["mean1", "shape_w"], ["mean3"]),
        n("Tile", ["mean3", "reps"], ["m_p"]),                                   # [1, C, 512]
        n("Mul", ["m_p", "zerof"], ["zeros"]),
        n("Add", ["zeros", "logdev"], ["logs_p"]),
        n("Mul", ["x_mask", "onef"], ["unused_mask"]),
    ]
    inits = [c("four", 4, np.int32), c("onef", 1.0, np.float32), c("shave", 0.01, np.float32),
             c("shape_w", [1, 1, TOKENS]), c("thousand", 1000.0, np.float32), c("reps", [1, ch, 1]),
             c("zerof", 0.0, np.float32), c("logdev", np.log(0.01), np.float32)]
    net = model(nodes, [vi("tokens", I32, [1, TOKENS]), vi("x_mask", F, [1, 1, TOKENS])],
                [vi("m_p", F, [1, ch, TOKENS]), vi("logs_p", F, [1, ch, TOKENS]), vi("logw", F, [1, 1, TOKENS])],
                inits)
    return net, [("tokens", "int32", f"1x{TOKENS}"), ("x_mask", "float32", f"1x1x{TOKENS}")], \
        [("m_p", "float32", f"1x{ch}x{TOKENS}"), ("logs_p", "float32", f"1x{ch}x{TOKENS}"),
         ("logw", "float32", f"1x1x{TOKENS}")]


def synthesizer(ch, b):
    nodes = [
        n("Slice", ["z_p", "s0", "s1", "ax1"], ["first"]),                      # [1, 1, B]
        n("Mul", ["first", "y_mask"], ["masked"]),
        n("Reshape", ["masked", "col"], ["column"]),                             # [1, B, 1]
        n("Tile", ["column", "hop"], ["frames"]),                                # [1, B, 256]
        n("Reshape", ["frames", "flat"], ["audio"]),
    ]
    inits = [c("s0", [0]), c("s1", [1]), c("ax1", [1]), c("col", [1, b, 1]), c("hop", [1, 1, HOP]),
             c("flat", [1, b * HOP])]
    net = model(nodes, [vi("z_p", F, [1, ch, b]), vi("y_mask", F, [1, 1, b])], [vi("audio", F, [1, b * HOP])], inits)
    return net, [("z_p", "float32", f"1x{ch}x{b}"), ("y_mask", "float32", f"1x1x{b}")], \
        [("audio", "float32", f"1x{b * HOP}")]


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    for variant, ch in CHANNELS.items():
        folder = os.path.join(OUT, "hub", variant)
        write_bundle(os.path.join(folder, "encoder.mlmodelc"), *encoder(ch))
        for b in BUCKETS:
            write_bundle(os.path.join(folder, f"synthesizer_f{b}.mlmodelc"), *synthesizer(ch, b))
    lexicon = {
        "lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"], "hollow": [],
                  "ai": ["ˈ", "I"]},
        "caseSensitive": {"A": ["A"], "I": ["I"], "NASA": ["n", "æ", "s", "ə"]},
    }
    with open(os.path.join(OUT, "us_lexicon_cache.json"), "w") as f:
        json.dump(lexicon, f, ensure_ascii=False)
    with open(os.path.join(OUT, "stamp"), "w") as f:
        f.write("ok\n")


main()
