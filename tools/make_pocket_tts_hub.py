"""The PocketTTS model repository as the test hub serves it ("Corvanti/pocket-tts-coreml"), and the
voice-cloning references:
- hub/v2.1/english and hub/v2.1/german_24l: every step-model variant (gpu fp16 and int8, the
  neural-engine exports), the flow and Mimi decoders, constants_bin with a stock voice, and what a
  pack download must leave out (".mlpackage" sources, ".DS_Store", "verify.wav", "constants");
  german_24l also holds its own Mimi encoder and speaker projection;
- hub/mimi_encoderv2.mlmodelc and hub/encoder_recover_pinv.bin at the top.
The shared Mimi encoder maps "audio" [1, 1, 240000] to "conditioning" [1, 125, 1024] whose row f
is the mean of the samples of frame f (1920 each); the pack's encoder gives twice that; the
encoder in clone/ keeps only the first 20 frames. clone/ also holds a conditioning, both matrices
and the reprojection (C . pinv) . proj^T computed here in double precision."""
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto

import make_pocket_tts_assets as assets
import make_pocket_tts_models as models

F = TensorProto.FLOAT
FRAMES, FRAME, DIM, LATENT = 125, 1920, 1024, 32


def mimi_encoder(path, scale=1.0, frames=FRAMES):
    g = models.Graph()
    audio = g.input("audio", F, [1, 1, FRAMES * FRAME])
    rows = g.op("Reshape", [audio, g.const(np.array([FRAMES, FRAME], dtype=np.int64))])
    means = g.op("ReduceMean", [rows], axes=[1], keepdims=1)
    if frames != FRAMES:
        means = g.op("Slice", [means, g.const(np.array([0], dtype=np.int64)), g.const(np.array([frames], dtype=np.int64)),
                               g.const(np.array([0], dtype=np.int64))])
    wide = g.op("Mul", [means, g.const(np.full([1, DIM], scale, dtype=np.float32))])
    out = g.op("Reshape", [wide, g.const(np.array([1, frames, DIM], dtype=np.int64))])
    g.output("conditioning", out, F, [1, frames, DIM])
    models.write(path, g)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def matrix(seed):
    return np.random.default_rng(seed).standard_normal((DIM, LATENT)).astype("<f4")


def pack(folder, layers):
    models.conditioner(os.path.join(folder, "cond_prefill.mlmodelc"), layers, 256, True)
    models.flowlm_step(os.path.join(folder, "flowlm_step.mlmodelc"), layers, True)
    shutil.copytree(os.path.join(folder, "flowlm_step.mlmodelc"), os.path.join(folder, "flowlm_stepv2.mlmodelc"))
    models.conditioner(os.path.join(folder, "cond_prefill_ane.mlmodelc"), layers, 256, False)
    models.flowlm_step(os.path.join(folder, "flowlm_step_ane.mlmodelc"), layers, False)
    models.flow_decoder(os.path.join(folder, "flow_decoder_fused.mlmodelc"))
    models.mimi_decoder(os.path.join(folder, "mimi_decoder.mlmodelc"))
    write(os.path.join(folder, "flowlm_step.mlpackage", "Manifest.json"), b"{}")
    write(os.path.join(folder, "cond_prefill.mlpackage", "Data", "weights.bin"), b"\0" * 8)
    write(os.path.join(folder, ".DS_Store"), b"\0\0\0\1Bud1")
    write(os.path.join(folder, "verify.wav"), b"RIFF")
    write(os.path.join(folder, "constants", "bos_emb.npy"), b"\x93NUMPY")
    constants = os.path.join(folder, "constants_bin")
    write(os.path.join(constants, "bos_emb.bin"), assets.floats(32))
    write(os.path.join(constants, "text_embed_table.bin"), assets.floats(4 * DIM))
    write(os.path.join(constants, "tokenizer.model"), assets.model(assets.vocabulary()))
    write(os.path.join(constants, "bos_before_voice.bin"), assets.floats(DIM, 1.0))
    write(os.path.join(constants, "alba.safetensors"), assets.safetensors(assets.layers(layers, 2)))
    write(os.path.join(constants, "\u00e9lodie.safetensors"), assets.safetensors(assets.layers(layers, 3)))
    write(os.path.join(constants, "mimi_init_state", "attn0_offset.bin"), np.array([5.0], dtype="<f4").tobytes())


def main(out):
    root = os.path.join(out, "pocket-tts")
    hub = os.path.join(root, "hub")
    shutil.rmtree(hub, ignore_errors=True)
    pack(os.path.join(hub, "v2.1", "english"), 6)
    deep = os.path.join(hub, "v2.1", "german_24l")
    pack(deep, 24)
    mimi_encoder(os.path.join(deep, "mimi_encoderv3.mlmodelc"), scale=2.0)
    write(os.path.join(deep, "constants_bin", "speaker_proj_weight.bin"), matrix(2).tobytes())
    mimi_encoder(os.path.join(hub, "mimi_encoderv2.mlmodelc"))
    write(os.path.join(hub, "encoder_recover_pinv.bin"), matrix(1).tobytes())

    clone = os.path.join(root, "clone")
    mimi_encoder(os.path.join(clone, "encoder_20.mlmodelc"), frames=20)
    conditioning = np.random.default_rng(3).standard_normal((3, DIM)).astype("<f4")
    write(os.path.join(clone, "conditioning.bin"), conditioning.tobytes())
    pinv, proj = matrix(1).astype(np.float64), matrix(2).astype(np.float64)
    reference = (conditioning.astype(np.float64) @ pinv) @ proj.T
    write(os.path.join(clone, "reprojected.bin"), reference.astype("<f4").tobytes())
    with open(os.path.join(root, "hub.stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
