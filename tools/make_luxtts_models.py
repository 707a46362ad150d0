"""LuxTTS model repository for the tests (testdata/luxtts/hub), a benchmark cache
(testdata/luxtts/bench/luxtts) and prompt recordings (testdata/luxtts/prompts). The networks are
known functions of their inputs:
- text encoder: row j of token_embeds is [token j's id, padding_mask j, j, 0 ...], so the pad
  slot's row reads [0, 1, N, ...];
- decoder: v = (target - x) / (1 - t), which makes every anchored Euler step land on the target,
  whatever the noise. target row k = 0.1 * [text_condition k bands 0-2, guidance_scale,
  padding_mask k] followed by speech_condition k bands 5-99 (0.1 x the prompt's mel on prompt
  frames, 0 after them);
- vocoders (282 and 555 frames): column j fills samples 512 j ... 512 j + 511 with the column's
  100 values / 2048, then its band 0 and minus its band 0 unscaled (clipped by the engine), then
  zeros. After the engine's x10, generated frame j therefore reads id, pad flag, position,
  guidance scale and mask, each / 2048.
The benchmark set does the same and also spends real matrix arithmetic, multiplied by zero.
testdata/luxtts/faulty holds two variants that answer wrongly (no "token_embeds"; a 50-wide "v")."""
import json
import os
import struct
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels

F, I32, I64 = TensorProto.FLOAT, TensorProto.INT32, TensorProto.INT64
TOKENS, FRAMES, DIM, HOP = 256, 1024, 100, 512
PHONEMES = (list("abcdefghijklmnopqrstuvwxyz") + list(" .,!?;:'-") +
            list("ˈˌːəɪʊɛæʌɔɑɒθðʃʒŋɹɾʔɜɚɐɡʧʤɝᵻɨɫʲçøœɯɤɣχʁ") + ["\u0303", "\u0329", "\u2014", "\u2026"])


class Graph:
    def __init__(self):
        self.nodes, self.inputs, self.outputs, self.inits, self.manifest = [], [], [], [], []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def op(self, kind, ins, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, ins, [out], **attrs))
        return out

    def const(self, value):
        name = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def input(self, name, elem, shape):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        kind = {F: "float32", I32: "int32"}[elem]
        self.manifest.append("input %s %s %s" % (name, kind, "x".join(str(d) for d in shape)))
        return name

    def output(self, name, value, shape):
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, F, shape))
        self.manifest.append("output %s float32 %s" % (name, "x".join(str(d) for d in shape)))

    def slice(self, value, start, end, axis):
        return self.op("Slice", [value, self.const(np.array([start], np.int64)), self.const(np.array([end], np.int64)),
                                 self.const(np.array([axis], np.int64))])

    def write(self, path):
        manifest = "sonalith-model-bundle 1\nbackend onnx\nmetadata author Sonalith tests\n" + "\n".join(self.manifest) + "\n"
        network = testmodels.model(self.nodes, self.inputs, self.outputs, self.inits)
        testmodels.bundle(path, manifest, {"model.onnx": network})


def heavy(g, rows, width, rng):
    """Two dense layers over `rows` (a [R, DIM] value), multiplied by zero: work with no effect."""
    w1 = g.const((rng.standard_normal((DIM, width)) * 0.01).astype(np.float32))
    w2 = g.const((rng.standard_normal((width, width)) * 0.01).astype(np.float32))
    w3 = g.const((rng.standard_normal((width, DIM)) * 0.01).astype(np.float32))
    h = g.op("Relu", [g.op("MatMul", [rows, w1])])
    h = g.op("Relu", [g.op("MatMul", [h, w2])])
    h = g.op("MatMul", [h, w3])
    return g.op("Mul", [h, g.const(np.float32(0.0))])


def text_encoder(path, bench, rng, output="token_embeds"):
    g = Graph()
    tokens = g.input("tokens", I32, [1, TOKENS])
    mask = g.input("padding_mask", F, [1, TOKENS])
    column = lambda v: g.op("Unsqueeze", [v, g.const(np.array([2], np.int64))])
    ids = column(g.op("Cast", [tokens], to=F))
    positions = g.const(np.arange(TOKENS, dtype=np.float32).reshape(1, TOKENS, 1))
    zeros = g.const(np.zeros((1, TOKENS, DIM - 3), np.float32))
    out = g.op("Concat", [ids, column(mask), positions, zeros], axis=2)
    if bench:
        out = g.op("Add", [out, heavy(g, out, 512, rng)])
    g.output(output, out, [1, TOKENS, DIM])
    g.write(path)


def decoder(path, bench, rng, width=DIM):
    g = Graph()
    t = g.input("t", F, [1])
    x = g.input("x", F, [1, FRAMES, DIM])
    text = g.input("text_condition", F, [1, FRAMES, DIM])
    speech = g.input("speech_condition", F, [1, FRAMES, DIM])
    scale = g.input("guidance_scale", F, [1])
    mask = g.input("padding_mask", F, [1, FRAMES])
    guidance = g.op("Expand", [g.op("Reshape", [scale, g.const(np.array([1, 1, 1], np.int64))]),
                               g.const(np.array([1, FRAMES, 1], np.int64))])
    marked = g.op("Concat", [g.slice(text, 0, 3, 2), guidance,
                             g.op("Unsqueeze", [mask, g.const(np.array([2], np.int64))])], axis=2)
    target = g.op("Concat", [g.op("Mul", [marked, g.const(np.float32(0.1))]), g.slice(speech, 5, DIM, 2)], axis=2)
    if bench:
        target = g.op("Add", [target, heavy(g, x, 1024, rng)])
    remaining = g.op("Sub", [g.const(np.float32(1.0)), t])
    v = g.op("Div", [g.op("Sub", [target, x]), remaining])
    if width != DIM:
        v = g.slice(v, 0, width, 2)
    g.output("v", v, [1, FRAMES, width])
    g.write(path)


def vocoder(path, frames, bench, rng):
    g = Graph()
    mel = g.input("mel", F, [1, DIM, frames])
    columns = g.op("Transpose", [mel], perm=[0, 2, 1])  # [1, B, 100]
    band0 = g.slice(columns, 0, 1, 2)
    parts = [g.op("Mul", [columns, g.const(np.float32(1.0 / 2048.0))]), band0, g.op("Neg", [band0]),
             g.const(np.zeros((1, frames, HOP - DIM - 2), np.float32))]
    audio = g.op("Concat", parts, axis=2)
    if bench:
        audio = g.op("Add", [audio, g.op("Slice", [g.op("Concat", [heavy(g, columns, 1024, rng)] * 6, axis=2),
                                                    g.const(np.array([0], np.int64)),
                                                    g.const(np.array([HOP], np.int64)),
                                                    g.const(np.array([2], np.int64))])])
    flat = g.op("Reshape", [audio, g.const(np.array([1, frames * HOP], np.int64))])
    g.output("audio", flat, [1, frames * HOP])
    g.write(path)


def repository(root, bench):
    rng = np.random.default_rng(7)
    for variant in ["gpu"] if bench else ["gpu", "ane"]:
        text_encoder(os.path.join(root, variant, "TextEncoder.mlmodelc"), bench, rng)
        decoder(os.path.join(root, variant, "FmDecoder.mlmodelc"), bench, rng)
    for frames in [282, 555]:
        vocoder(os.path.join(root, "vocoder", "Vocoder%d.mlmodelc" % frames), frames, bench, rng)
    with open(os.path.join(root, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("_\t0\n")
        for i, p in enumerate(PHONEMES):
            f.write("%s\t%d\n" % (p, i + 1))
    with open(os.path.join(root, "config.json"), "w") as f:
        json.dump({"feat_dim": DIM, "sample_rate": 24000, "vocoder_buckets": [282, 555]}, f)


def wav(path, samples, rate):
    """32-bit float mono WAV."""
    data = np.asarray(samples, dtype="<f4").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, rate, rate * 4, 4, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def speech_like(rate, seconds, level):
    """A voiced sound: harmonics of a gliding 120-180 Hz pitch under a syllable envelope, at an RMS of `level`."""
    t = np.arange(int(rate * seconds)) / rate
    pitch = 150 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = 0.55 + 0.45 * np.sin(2 * np.pi * 3.0 * t)
    signal = voice * envelope
    return signal * (level / np.sqrt(np.mean(signal ** 2)))


def main():
    out = os.path.join(sys.argv[1], "luxtts")
    repository(os.path.join(out, "hub"), False)
    repository(os.path.join(out, "bench", "luxtts"), True)
    # Variants whose networks answer wrongly: no "token_embeds", and velocities 50 wide.
    rng = np.random.default_rng(7)
    faulty = os.path.join(out, "faulty")
    text_encoder(os.path.join(faulty, "noembeds", "TextEncoder.mlmodelc"), False, rng, output="embeddings")
    decoder(os.path.join(faulty, "noembeds", "FmDecoder.mlmodelc"), False, rng)
    text_encoder(os.path.join(faulty, "narrow", "TextEncoder.mlmodelc"), False, rng)
    decoder(os.path.join(faulty, "narrow", "FmDecoder.mlmodelc"), False, rng, width=50)
    prompts = os.path.join(out, "prompts")
    os.makedirs(prompts, exist_ok=True)
    for rate in [16000, 24000, 48000]:
        wav(os.path.join(prompts, "speech-%dk.wav" % (rate // 1000)), speech_like(rate, 1.0, 0.2), rate)
    wav(os.path.join(prompts, "quiet-24k.wav"), speech_like(24000, 1.0, 0.05), 24000)
    wav(os.path.join(prompts, "silent-24k.wav"), np.zeros(24000), 24000)
    wav(os.path.join(prompts, "short-24k.wav"), speech_like(24000, 100 / 24000, 0.2), 24000)
    wav(os.path.join(prompts, "speech-5s-24k.wav"), speech_like(24000, 5.0, 0.2), 24000)
    with open(os.path.join(out, "models-stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
