"""PocketTTS model bundles for the tests. Every output is a known function of the inputs, so a test
can predict each frame:
- the conditioners write conditioning row r into cache slot position + r (keys and values) and
  advance the position by the rows they take;
- the FlowLM step's transformer output is [position, sum of key element 0 over every layer and slot,
  the sequence fed (NaN replaced by bos_emb on the joint form), zeros]; its end-of-speech logit is
  10 when the position equals the largest key element 1 of layer 0, else -10; caches pass through;
- the flow decoder returns the transformer's first 32 values plus the noise;
- the Mimi decoder's audio is [latent, the frame counter kept in state "attn0_offset", zeros];
- the state model does the conditioner's and the step's work over 16-bit k_cache<i>/v_cache<i>
  states, its latent being the step's first 32 values plus the noise.
Also writes constants_bin/mimi_init_state with a counter start, a full file and a short one."""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels

F, H, I64, B = TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.INT64, TensorProto.BOOL
SLOTS, DIM = 512, 1024
JOINT, SPLIT = [2, 1, SLOTS, 16, 64], [1, SLOTS, 16, 64]
TYPES = {F: "float32", H: "float16"}


def shape_text(shape):
    return "x".join(str(d) for d in shape)


def const(name, value):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value), name))


class Graph:
    def __init__(self):
        self.nodes, self.inputs, self.outputs, self.manifest = [], [], [], []
        self.count = 0

    def tmp(self, stem="t"):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def op(self, kind, ins, out=None, **attrs):
        out = out or self.tmp(kind.lower())
        self.nodes.append(helper.make_node(kind, ins, [out], **attrs))
        return out

    def const(self, value):
        name = self.tmp("c")
        self.nodes.append(const(name, value))
        return name

    def input(self, name, elem, shape, state=False):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        if not state:
            self.manifest.append("input %s %s %s" % (name, TYPES[elem], shape_text(shape)))
        return name

    def output(self, name, value, elem, shape, declare=True):
        if elem == H:
            value = self.op("Cast", [value], to=H)
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))
        if declare:
            self.manifest.append("output %s %s %s" % (name, TYPES[elem], shape_text(shape)))

    def model(self):
        return testmodels.model(self.nodes, self.inputs, self.outputs)


def write(path, graph, head=""):
    manifest = "sonalith-model-bundle 1\nbackend onnx\n" + head + "\n".join(graph.manifest) + "\n"
    testmodels.bundle(path, manifest, {"model.onnx": graph.model()})


def written_rows(g, conditioning, rows, valid, pos):
    """(mask [512,1,1], gathered [512,16,64]): slot s takes row s - pos when 0 <= s - pos < valid."""
    slots = g.const(np.arange(SLOTS, dtype=np.float32))
    r = g.op("Sub", [slots, pos])
    inside = g.op("And", [g.op("GreaterOrEqual", [r, g.const(np.float32(0))]), g.op("Less", [r, valid])])
    mask = g.op("Reshape", [inside, g.const(np.array([SLOTS, 1, 1], dtype=np.int64))])
    index = g.op("Cast", [g.op("Clip", [r, g.const(np.float32(0)), g.const(np.float32(rows - 1))])], to=I64)
    table = g.op("Reshape", [conditioning, g.const(np.array([rows, 16, 64], dtype=np.int64))])
    return mask, g.op("Gather", [table, index], axis=0)


def keys_of(g, cache, joint):
    """The key block of a layer cache as [512, 1024] floats."""
    if joint:
        cache = g.op("Gather", [cache, g.const(np.int64(0))], axis=0)
    return g.op("Reshape", [g.op("Cast", [cache], to=F), g.const(np.array([SLOTS, DIM], dtype=np.int64))])


def column(g, keys, j):
    return g.op("Gather", [keys, g.const(np.int64(j))], axis=1)


def step_values(g, key_blocks, seq, pos):
    """The transformer output [1024] and the eos logit [1] from the fed sequence [32]."""
    checksum = None
    for keys in key_blocks:
        s = g.op("ReduceSum", [column(g, keys, 0)], keepdims=1)
        checksum = s if checksum is None else g.op("Add", [checksum, s])
    target = g.op("ReduceMax", [column(g, key_blocks[0], 1)], keepdims=1)
    out = g.op("Concat", [pos, checksum, seq, g.const(np.zeros(DIM - 34, dtype=np.float32))], axis=0)
    fires = g.op("Equal", [pos, target])
    eos = g.op("Where", [fires, g.const(np.array([10.0], dtype=np.float32)), g.const(np.array([-10.0], dtype=np.float32))])
    return out, eos


def cache_name(i, numbered):
    return ("new_cache_%d_out" % (2 * i + 1)) if numbered else "new_k_cache%d" % i


def position_name(i, numbered):
    return ("var_pos_%d" % (i + 1)) if numbered else "new_position%d" % i


def conditioner(path, layers, rows, joint, cache_type=F):
    """cond_prefill (rows 256, with valid_len) or cond_step (rows 1); numbered names on the joint form."""
    g = Graph()
    conditioning = g.input("conditioning", F, [1, rows, DIM])
    valid = g.input("valid_len", F, [1]) if rows > 1 else g.const(np.array([1.0], dtype=np.float32))
    pos = None
    for i in range(layers):
        caches = [g.input("cache%d" % i, F, JOINT)] if joint else [g.input("k_cache%d" % i, F, SPLIT), g.input("v_cache%d" % i, F, SPLIT)]
        p = g.input("position%d" % i, F, [1])
        pos = pos or p
        mask, rows_in = written_rows(g, conditioning, rows, valid, pos)
        new = [g.op("Where", [mask, rows_in, c]) for c in caches]
        if joint:
            g.output(cache_name(i, True), new[0], cache_type, JOINT)
        else:
            g.output("new_k_cache%d" % i, new[0], cache_type, SPLIT)
            g.output("new_v_cache%d" % i, new[1], cache_type, SPLIT)
        g.output(position_name(i, joint), g.op("Add", [p, valid]), F, [1])
    write(path, g)


def flowlm_step(path, layers, joint, cache_type=F):
    g = Graph()
    sequence = g.input("sequence", F, [1, 1, 32])
    seq = g.op("Reshape", [sequence, g.const(np.array([32], dtype=np.int64))])
    if joint:
        bos = g.input("bos_emb", F, [32])
        seq = g.op("Where", [g.op("IsNaN", [seq]), bos, seq])
    key_blocks, pos = [], None
    for i in range(layers):
        caches = [g.input("cache%d" % i, F, JOINT)] if joint else [g.input("k_cache%d" % i, F, SPLIT), g.input("v_cache%d" % i, F, SPLIT)]
        p = g.input("position%d" % i, F, [1])
        pos = pos or p
        key_blocks.append(keys_of(g, caches[0], joint))
        if joint:
            g.output(cache_name(i, True), caches[0], cache_type, JOINT)
        else:
            g.output("new_k_cache%d" % i, caches[0], cache_type, SPLIT)
            g.output("new_v_cache%d" % i, caches[1], cache_type, SPLIT)
        g.output(position_name(i, joint), g.op("Add", [p, g.const(np.array([1.0], dtype=np.float32))]), F, [1])
    out, eos = step_values(g, key_blocks, seq, pos)
    g.output("transformer_out" if not joint else "var_hidden", g.op("Reshape", [out, g.const(np.array([1, 1, DIM], dtype=np.int64))]),
             cache_type, [1, 1, DIM])
    g.output("is_eos" if not joint else "var_eos", g.op("Reshape", [eos, g.const(np.array([1, 1, 1], dtype=np.int64))]), F, [1, 1, 1])
    write(path, g)


def flow_decoder(path, output="latent_final"):
    g = Graph()
    tout = g.input("transformer_out", F, [1, DIM])
    noise = g.input("latent_init", F, [1, 32])
    head = g.op("Slice", [tout, g.const(np.array([0], dtype=np.int64)), g.const(np.array([32], dtype=np.int64)),
                          g.const(np.array([1], dtype=np.int64))])
    g.output(output, g.op("Add", [head, noise]), F, [1, 32])
    write(path, g)


MIMI_SHAPES = {"partial": [1, 32, 4], "cache": [2, 1, 4, 8], "offset": [1], "prev": [1, 8, 2], "first": [1]}
CANONICAL = ["upsample_partial", "attn0_cache", "attn0_offset", "attn1_cache", "attn1_offset", "conv0_prev",
             "conv0_first", "convtr0_partial", "res0_conv0_prev", "res0_conv0_first", "res0_conv1_prev",
             "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first", "res1_conv1_prev",
             "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first", "res2_conv1_prev",
             "res2_conv1_first", "conv_final_prev", "conv_final_first"]


def mimi_shape(name):
    return MIMI_SHAPES[name.rsplit("_", 1)[1]]


def mimi_output(k):
    return "var_%d" % (90 + 30 * k)


def mimi_decoder(path):
    g = Graph()
    latent = g.input("latent", F, [1, 32])
    counter = None
    for k, name in enumerate(CANONICAL):
        value = g.input(name, F, mimi_shape(name))
        if name == "attn0_offset":
            counter = value
            value = g.op("Add", [value, g.const(np.array([1.0], dtype=np.float32))])
        g.output(mimi_output(k), value, F, mimi_shape(name))
    flat = g.op("Reshape", [latent, g.const(np.array([32], dtype=np.int64))])
    audio = g.op("Concat", [flat, counter, g.const(np.zeros(1920 - 33, dtype=np.float32))], axis=0)
    g.output("audio_out", g.op("Reshape", [audio, g.const(np.array([1, 1, 1920], dtype=np.int64))]), F, [1, 1, 1920])
    # The audio output last, so that discovery does not rely on its place.
    g.outputs.insert(0, g.outputs.pop())
    g.manifest.insert(len(g.manifest) - 24, g.manifest.pop())
    write(path, g)


def state_function(layers, kind, new_position):
    g = Graph()
    states = []
    for i in range(layers):
        states.append((g.input("k_cache%d" % i, H, SPLIT, state=True), g.input("v_cache%d" % i, H, SPLIT, state=True)))
    if kind == "prefill":
        conditioning = g.input("conditioning", F, [1, 256, DIM])
        valid = g.input("valid_len", F, [1])
        pos = g.input("position", F, [1])
        mask, rows_in = written_rows(g, conditioning, 256, valid, pos)
        for i, (k, v) in enumerate(states):
            g.output("k_cache%d_out" % i, g.op("Where", [mask, rows_in, g.op("Cast", [k], to=F)]), H, SPLIT, declare=False)
            g.output("v_cache%d_out" % i, g.op("Where", [mask, rows_in, g.op("Cast", [v], to=F)]), H, SPLIT, declare=False)
        if new_position:
            g.output("new_position", g.op("Add", [pos, valid]), F, [1])
        else:
            g.outputs.append(helper.make_tensor_value_info("unused_pos", F, [1]))
            g.nodes.append(helper.make_node("Identity", [pos], ["unused_pos"]))
            g.manifest.append("output unused_pos float32 1")
    else:
        sequence = g.input("sequence", F, [1, 1, 32])
        noise = g.input("latent_init", F, [1, 32])
        pos = g.input("position", F, [1])
        seq = g.op("Reshape", [sequence, g.const(np.array([32], dtype=np.int64))])
        out, eos = step_values(g, [keys_of(g, k, False) for k, _ in states], seq, pos)
        head = g.op("Slice", [out, g.const(np.array([0], dtype=np.int64)), g.const(np.array([32], dtype=np.int64)),
                              g.const(np.array([0], dtype=np.int64))])
        latent = g.op("Add", [g.op("Reshape", [head, g.const(np.array([1, 32], dtype=np.int64))]), noise])
        g.output("latent_final", latent, F, [1, 32])
        g.output("is_eos", g.op("Reshape", [eos, g.const(np.array([1, 1, 1], dtype=np.int64))]), F, [1, 1, 1])
        for i, (k, v) in enumerate(states):
            g.output("k_cache%d_out" % i, k, H, SPLIT, declare=False)
            g.output("v_cache%d_out" % i, v, H, SPLIT, declare=False)
    return g


def state_model(path, layers, new_position=True):
    os.makedirs(path, exist_ok=True)
    head = "".join("state k_cache%d float16 %s k_cache%d_out\nstate v_cache%d float16 %s v_cache%d_out\n"
                   % (i, shape_text(SPLIT), i, i, shape_text(SPLIT), i) for i in range(layers))
    head += "default-function generate\n"
    networks, lines = {}, []
    for kind in ("prefill", "generate"):
        g = state_function(layers, kind, new_position)
        networks[kind + ".onnx"] = g.model()
        lines.append("function %s %s.onnx" % (kind, kind))
        lines += g.manifest
    manifest = "sonalith-model-bundle 1\nbackend onnx\n" + head + "\n".join(lines) + "\n"
    testmodels.bundle(path, manifest, networks)


def odd_state_model(path, elem, shape):
    """A state model whose buffers the engine must refuse: another element type or size."""
    g = Graph()
    k = g.input("k_cache0", elem, shape, state=True)
    v = g.input("v_cache0", elem, shape, state=True)
    pos = g.input("position", F, [1])
    g.output("is_eos", pos, F, [1])
    g.output("k_cache0_out", k, elem, shape, declare=False)
    g.output("v_cache0_out", v, elem, shape, declare=False)
    head = "".join("state %s %s %s %s_out\n" % (n, TYPES[elem], shape_text(shape), n) for n in ("k_cache0", "v_cache0"))
    manifest = "sonalith-model-bundle 1\nbackend onnx\n" + head + "function generate model.onnx\n" + "\n".join(g.manifest) + "\n"
    testmodels.bundle(path, manifest, {"model.onnx": g.model()})


def mimi_init_state(folder):
    os.makedirs(folder, exist_ok=True)
    np.array([5.0], dtype="<f4").tofile(os.path.join(folder, "attn0_offset.bin"))
    np.arange(16, dtype="<f4").tofile(os.path.join(folder, "conv0_prev.bin"))
    # One byte short: ignored, the tensor stays zero.
    with open(os.path.join(folder, "upsample_partial.bin"), "wb") as f:
        f.write(np.ones(128, dtype="<f4").tobytes()[:-1])


def main(out):
    root = os.path.join(out, "pocket-tts", "models")
    for layers in (6, 24):
        base = os.path.join(root, "layers%d" % layers)
        conditioner(os.path.join(base, "cond_prefill.mlmodelc"), layers, 256, True)
        conditioner(os.path.join(base, "cond_step.mlmodelc"), layers, 1, True)
        flowlm_step(os.path.join(base, "flowlm_step.mlmodelc"), layers, True)
        conditioner(os.path.join(base, "cond_prefill_ane.mlmodelc"), layers, 256, False)
        conditioner(os.path.join(base, "cond_step_ane.mlmodelc"), layers, 1, False)
        flowlm_step(os.path.join(base, "flowlm_step_ane.mlmodelc"), layers, False)
        state_model(os.path.join(base, "pocket_state.mlmodelc"), layers)
    base = os.path.join(root, "layers6")
    flowlm_step(os.path.join(base, "flowlm_step_fp16.mlmodelc"), 6, True, H)
    conditioner(os.path.join(base, "cond_prefill_fp16.mlmodelc"), 6, 256, True, H)
    state_model(os.path.join(base, "pocket_state_no_position.mlmodelc"), 6, new_position=False)
    odd_state_model(os.path.join(root, "state_float32.mlmodelc"), F, SPLIT)
    odd_state_model(os.path.join(root, "state_small.mlmodelc"), H, [1, 4, 16, 64])
    flow_decoder(os.path.join(root, "flow_decoder_fused.mlmodelc"))
    flow_decoder(os.path.join(root, "flow_decoder_renamed.mlmodelc"), "var_latent")
    mimi_decoder(os.path.join(root, "mimi_decoder.mlmodelc"))
    mimi_init_state(os.path.join(root, "pack", "constants_bin", "mimi_init_state"))
    write_noise_reference(os.path.join(root, "noise_reference.txt"))
    with open(os.path.join(root, "stamp"), "w") as f:
        f.write("ok\n")


MASK = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def seeded(seed):
    state = []
    for k in range(1, 5):
        z = (seed + k * 0x9E3779B97F4A7C15) & MASK
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        state.append(z ^ (z >> 31))
    return state


def next_value(s):
    result = (rotl((s[1] * 5) & MASK, 7) * 9) & MASK
    t = (s[1] << 17) & MASK
    s[2] ^= s[0]
    s[3] ^= s[1]
    s[1] ^= s[2]
    s[0] ^= s[3]
    s[2] ^= t
    s[3] = rotl(s[3], 45)
    return result


def uniform(s):
    while True:
        p = (next_value(s) & 0xFFFFFFFF) * 16777217
        if (p & 0xFFFFFFFF) >= 16776961:
            return (p >> 32) * 2.0 ** -24


def write_noise_reference(path):
    """Seed, temperature, then the first frame's 32 values: each step of the recipe taken in double
    precision and rounded to a 32-bit float, as the recipe's 32-bit arithmetic does."""
    f32 = lambda x: float(np.float32(x))
    c = f32(6.283185)
    with open(path, "w") as f:
        for seed in (0, 42):
            for temperature in (0.0, 0.7, 1.0):
                s = seeded(seed)
                sd = f32(np.sqrt(f32(temperature)))
                values = []
                for _ in range(32):
                    u1, u2 = uniform(s), uniform(s)
                    radius = f32(np.sqrt(f32(-2.0 * f32(np.log(f32(u1 + 2.0 ** -149))))))
                    values.append(f32(sd * f32(radius * f32(np.cos(f32(c * u2))))))
                f.write("%d %r %s\n" % (seed, temperature, " ".join("%.17g" % v for v in values)))


if __name__ == "__main__":
    main(sys.argv[1])
