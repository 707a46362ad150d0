"""Writes the language-model runtime's test models into <testdata>/languagemodel:

random/<name>/   small random decoders (config.json, safetensors weights, test_tokenizer.json) with
                 reference.json: a prompt, the logits after it and after each greedy step, computed
                 here in float64 from the dequantized weights, and the greedy ids
successor/       a model whose layers add nothing and whose head maps each token to a chosen next one
broken/<case>/   one damaged folder per check of the weight and configuration reader
"""
import json
import os
import shutil
import struct
import sys

import numpy as np

OUT = os.path.join(sys.argv[1], "languagemodel")
TOLERANCE = 2e-3  # on logits, between the runtime and this reference
MARGIN = 0.1  # smallest gap between the best and second-best logit at every compared step


# ---- files ----

def bf16_bits(x):
    """float32 → bfloat16 bit patterns, rounded to nearest even."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_value(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def as_dtype(x, dtype):
    """The stored tensor and the float64 value it stands for."""
    if dtype == "F32":
        a = np.asarray(x, dtype=np.float32)
        return a, a.astype(np.float64)
    if dtype == "F16":
        a = np.asarray(x, dtype=np.float16)
        return a, a.astype(np.float64)
    bits = bf16_bits(x)
    return bits, bf16_value(bits).astype(np.float64)


NP_DTYPE = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16, "U32": np.uint32}


class Tensor:
    def __init__(self, dtype, array):
        self.dtype = dtype
        self.array = np.ascontiguousarray(array, dtype=NP_DTYPE[dtype])


def header_and_data(tensors):
    header, chunks, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name]
        raw = t.array.tobytes()
        header[name] = {"dtype": t.dtype, "shape": list(t.array.shape), "data_offsets": [offset, offset + len(raw)]}
        chunks.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "mlx"}
    return header, b"".join(chunks)


def safetensors_bytes(header, data, header_text=None):
    text = (header_text if header_text is not None else json.dumps(header)).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + data


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode) as f:
        f.write(content)


def write_json(path, value):
    write(path, json.dumps(value, indent=1))


def write_safetensors(path, tensors):
    write(path, safetensors_bytes(*header_and_data(tensors)))


def write_tokenizer(folder, tokens, special=(), eos=None, chat_template=True):
    write_json(os.path.join(folder, "test_tokenizer.json"), {
        "tokens": [t.hex() for t in tokens], "special": list(special), "eos": eos, "chat_template": chat_template})


# ---- weights ----

def pack(q, bits):
    """Rows of `bits`-bit values → uint32 words: one little-endian bit stream per row, low bits first."""
    rows, cols = q.shape
    stream = ((q[:, :, None].astype(np.uint64) >> np.arange(bits, dtype=np.uint64)) & 1).reshape(rows, cols * bits)
    stream = stream.reshape(rows, cols * bits // 32, 32)
    return (stream << np.arange(32, dtype=np.uint64)).sum(axis=2).astype(np.uint32)


def quantized(rng, name, rows, cols, bits, group, scale_dtype, std):
    levels = 2 ** bits
    q = rng.integers(0, levels, size=(rows, cols))
    groups = cols // group
    s = std * np.sqrt(12.0) / levels * rng.uniform(0.5, 1.5, size=(rows, groups))
    b = -s * (levels - 1) / 2 + rng.normal(0, 0.1 * std, size=(rows, groups))
    s_stored, s_value = as_dtype(s, scale_dtype)
    b_stored, b_value = as_dtype(b, scale_dtype)
    w = np.repeat(s_value, group, axis=1) * q + np.repeat(b_value, group, axis=1)
    tensors = {name + ".weight": Tensor("U32", pack(q, bits)), name + ".scales": Tensor(scale_dtype, s_stored),
               name + ".biases": Tensor(scale_dtype, b_stored)}
    return tensors, w


def plain(rng, name, rows, cols, dtype, std):
    stored, value = as_dtype(rng.normal(0, std, size=(rows, cols)), dtype)
    return {name + ".weight": Tensor(dtype, stored)}, value


def vector(rng, name, n, dtype, mean=1.0, std=0.1):
    stored, value = as_dtype(mean + rng.normal(0, std, size=n), dtype)
    return {name: Tensor(dtype, stored)}, value


def module_quantization(spec, module):
    entry = spec.get("per_module", {}).get(module, {"bits": spec["bits"], "group_size": spec["group"]})
    return entry


def build_weights(rng, spec):
    """Tensors for the file and float64 weights for the reference."""
    H, I, L, nh, nkv, hd, V = (spec[k] for k in ("hidden", "inter", "layers", "heads", "kv_heads", "head_dim", "vocab"))
    tensors, W = {}, {"layers": []}

    def linear(name, rows, cols, std, bias=False):
        q = module_quantization(spec, name) if spec.get("bits") else False
        if q is False:
            t, w = plain(rng, name, rows, cols, spec["plain_dtype"], std)
        else:
            t, w = quantized(rng, name, rows, cols, q["bits"], q["group_size"], spec["scale_dtype"], std)
        tensors.update(t)
        bvalue = None
        if bias:
            t, bvalue = vector(rng, name + ".bias", rows, spec["plain_dtype"], 0.0, 0.2)
            tensors.update(t)
        return w, bvalue

    def norm(name, n):
        t, v = vector(rng, name, n, spec["norm_dtype"])
        tensors.update(t)
        return v

    W["embed"], _ = linear("model.embed_tokens", V, H, spec.get("embed_std", 1.0))
    for i in range(L):
        p = f"model.layers.{i}."
        l = {"in_norm": norm(p + "input_layernorm.weight", H), "post_norm": norm(p + "post_attention_layernorm.weight", H)}
        l["q"], l["qb"] = linear(p + "self_attn.q_proj", nh * hd, H, 1 / np.sqrt(H), spec["qkv_bias"])
        l["k"], l["kb"] = linear(p + "self_attn.k_proj", nkv * hd, H, 1 / np.sqrt(H), spec["qkv_bias"])
        l["v"], l["vb"] = linear(p + "self_attn.v_proj", nkv * hd, H, 1 / np.sqrt(H), spec["qkv_bias"])
        gain = spec.get("gain", 1.0)  # layers that outweigh the token's own embedding
        l["o"], l["ob"] = linear(p + "self_attn.o_proj", H, nh * hd, gain / np.sqrt(nh * hd), spec["o_bias"])
        if spec["qk_norm"]:
            l["q_norm"] = norm(p + "self_attn.q_norm.weight", hd)
            l["k_norm"] = norm(p + "self_attn.k_norm.weight", hd)
        l["gate"], _ = linear(p + "mlp.gate_proj", I, H, 1 / np.sqrt(H))
        l["up"], _ = linear(p + "mlp.up_proj", I, H, 1 / np.sqrt(H))
        l["down"], _ = linear(p + "mlp.down_proj", H, I, gain / np.sqrt(I))
        W["layers"].append(l)
    W["norm"] = norm("model.norm.weight", H)
    if spec["tied"]:
        W["head"] = W["embed"]
    else:
        W["head"], _ = linear("lm_head", V, H, 3 / np.sqrt(H))
    return tensors, W


# ---- reference decoder (float64) ----

def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, theta):
    """x: (T, heads, d), positions 0..T-1; pairs (i, i + d/2)."""
    T, _, d = x.shape
    half = d // 2
    inv = theta ** (-2.0 * np.arange(half) / d)
    ang = np.arange(T)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def forward(W, spec, tokens):
    """Logits at every position of `tokens`."""
    nh, nkv, hd, eps = spec["heads"], spec["kv_heads"], spec["head_dim"], spec["eps"]
    T = len(tokens)
    h = W["embed"][tokens]
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for l in W["layers"]:
        x = rms_norm(h, l["in_norm"], eps)

        def lin(w, b):
            y = x @ w.T
            return y if b is None else y + b

        q = lin(l["q"], l["qb"]).reshape(T, nh, hd)
        k = lin(l["k"], l["kb"]).reshape(T, nkv, hd)
        v = lin(l["v"], l["vb"]).reshape(T, nkv, hd)
        if "q_norm" in l:
            q = rms_norm(q, l["q_norm"], eps)
            k = rms_norm(k, l["k_norm"], eps)
        q, k = rope(q, spec["rope_theta"]), rope(k, spec["rope_theta"])
        rep = nh // nkv
        k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
        scores = np.einsum("thd,shd->hts", q, k) / np.sqrt(hd) + mask
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attn = np.einsum("hts,shd->thd", scores, v).reshape(T, nh * hd)
        o = attn @ l["o"].T
        if l["ob"] is not None:
            o = o + l["ob"]
        h = h + o
        x = rms_norm(h, l["post_norm"], eps)
        g, u = x @ l["gate"].T, x @ l["up"].T
        h = h + (g / (1 + np.exp(-g)) * u) @ l["down"].T
    return rms_norm(h, W["norm"], eps) @ W["head"].T


def greedy(W, spec, prompt, steps):
    tokens, logits, ids = list(prompt), [], []
    for _ in range(steps):
        last = forward(W, spec, np.array(tokens))[-1]
        logits.append(last)
        ids.append(int(np.argmax(last)))
        tokens.append(ids[-1])
    return logits, ids


def margin(logits):
    top = np.sort(logits)[-2:]
    return top[1] - top[0]


# ---- (a) random models ----

RANDOM_MODELS = [
    dict(name="q4-qknorm-gqa-sharded", model_type="qwen3", hidden=128, inter=256, layers=2, heads=4, kv_heads=2,
         head_dim=32, vocab=96, bits=4, group=64, scale_dtype="F16", plain_dtype="F16", norm_dtype="F16",
         qk_norm=True, tied=False, qkv_bias=False, o_bias=False, shards=2, rope_theta=1e6, eps=1e-6),
    dict(name="q8-tied-bias", model_type="llama", hidden=128, inter=256, layers=2, heads=4, kv_heads=4,
         head_dim=32, vocab=96, bits=8, group=32, scale_dtype="BF16", plain_dtype="BF16", norm_dtype="BF16",
         qk_norm=False, tied=True, qkv_bias=True, o_bias=True, shards=1, rope_theta=10000.0, eps=1e-5, gain=3.0, embed_std=0.25,
         attention_bias=True, per_module={"model.layers.1.mlp.down_proj": False}),
    dict(name="q3-mixed-widths", model_type="qwen2", hidden=128, inter=256, layers=2, heads=4, kv_heads=1,
         head_dim=64, vocab=96, bits=3, group=128, scale_dtype="F32", plain_dtype="F16", norm_dtype="F32",
         qk_norm=False, tied=False, qkv_bias=True, o_bias=False, shards=1, rope_theta=10000.0, eps=1e-6,
         per_module={"model.layers.0.mlp.up_proj": {"bits": 5, "group_size": 32},
                     "model.layers.1.mlp.gate_proj": {"bits": 6, "group_size": 64},
                     "lm_head": {"bits": 2, "group_size": 64},
                     "model.embed_tokens": False,
                     "model.layers.1.self_attn.o_proj": False}),
]

PROMPT_LENGTH = 37
DECODE_STEPS = 8


def config_for(spec, eos):
    c = {"model_type": spec["model_type"], "hidden_size": spec["hidden"], "intermediate_size": spec["inter"],
         "num_hidden_layers": spec["layers"], "num_attention_heads": spec["heads"],
         "num_key_value_heads": spec["kv_heads"], "head_dim": spec["head_dim"], "vocab_size": spec["vocab"],
         "max_position_embeddings": 256, "rms_norm_eps": spec["eps"], "rope_theta": spec["rope_theta"],
         "tie_word_embeddings": spec["tied"], "hidden_act": "silu", "rope_scaling": None, "eos_token_id": eos}
    if "attention_bias" in spec:
        c["attention_bias"] = spec["attention_bias"]
    if spec.get("bits"):
        q = {"group_size": spec["group"], "bits": spec["bits"]}
        q.update(spec.get("per_module", {}))
        c["quantization"] = q
    return c


def write_weights(folder, tensors, shards):
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
        return
    names = sorted(tensors)
    files = [f"model-{i + 1:05d}-of-{shards:05d}.safetensors" for i in range(shards)]
    weight_map = {}
    for i, f in enumerate(files):
        part = {n: tensors[n] for n in names[i::shards]}
        write_safetensors(os.path.join(folder, f), part)
        weight_map.update({n: f for n in part})
    write_json(os.path.join(folder, "model.safetensors.index.json"), {"metadata": {}, "weight_map": weight_map})


def make_random(spec, seed):
    rng = np.random.default_rng(seed)
    prompt = rng.integers(0, spec["vocab"], size=PROMPT_LENGTH)
    for attempt in range(200):
        tensors, W = build_weights(rng, spec)
        logits, ids = greedy(W, spec, prompt, DECODE_STEPS)
        if min(margin(l) for l in logits) >= MARGIN:
            break
    else:
        raise SystemExit(f"{spec['name']}: no draw with margins of {MARGIN}")
    eos = min(set(range(spec["vocab"])) - set(ids))
    folder = os.path.join(OUT, "random", spec["name"])
    write_json(os.path.join(folder, "config.json"), config_for(spec, eos))
    write_weights(folder, tensors, spec["shards"])
    write_tokenizer(folder, [f"<{i}>".encode() for i in range(spec["vocab"])])
    write_json(os.path.join(folder, "reference.json"), {
        "prompt": [int(t) for t in prompt], "greedy": ids, "tolerance": TOLERANCE,
        "logits": [[round(float(v), 7) for v in l] for l in logits]})


# ---- (b) the successor model ----

SUCCESSOR_TOKENS = [b"O", b"K", b" ", b"\xc3", b"\xa9", b"!", b".", b"a", b"b", b"X",
                    b"<eos>", b"<start>", b"<|end|>", b"<loop>", b"<mid>", b"<alt>", b"<tie>"]
SUCCESSOR_SPECIAL = list(range(10, 17))


def successor_spec(model_type, vocab, qk_norm=False):
    return dict(model_type=model_type, hidden=64, inter=64, layers=1, heads=2, kv_heads=1, head_dim=32, vocab=vocab,
                eps=1e-6, rope_theta=10000.0, tied=False, bits=4, group=64, qk_norm=qk_norm,
                per_module={"model.embed_tokens": False, "lm_head": False})


def successor_tensors(spec, next_of, directions):
    """Weights whose layers add nothing and whose head maps token t to next_of[t]. `directions`
    gives each token a successor is read from its own hidden direction; any other token embeds
    as zero, after which every logit ties."""
    V, H = spec["vocab"], spec["hidden"]
    tensors = {}
    embed = np.zeros((V, H), np.float32)
    for t, d in directions.items():
        embed[t, d] = 1.0
    head = np.zeros((V, H), np.float32)
    for t, n in next_of.items():
        if t in directions:
            head[n, directions[t]] = 1.0
    tensors["model.embed_tokens.weight"] = Tensor("F32", embed)
    tensors["lm_head.weight"] = Tensor("F32", head)
    zero = lambda rows, cols: {"weight": Tensor("U32", np.zeros((rows, cols * 4 // 32))),
                               "scales": Tensor("F16", np.zeros((rows, cols // 64))),
                               "biases": Tensor("F16", np.zeros((rows, cols // 64)))}
    p = "model.layers.0."
    for name, rows, cols in [("self_attn.q_proj", 64, H), ("self_attn.k_proj", 32, H), ("self_attn.v_proj", 32, H),
                             ("self_attn.o_proj", H, 64), ("mlp.gate_proj", 64, H), ("mlp.up_proj", 64, H),
                             ("mlp.down_proj", H, 64)]:
        for part, t in zero(rows, cols).items():
            tensors[f"{p}{name}.{part}"] = t
    for n in ("input_layernorm", "post_attention_layernorm"):
        tensors[f"{p}{n}.weight"] = Tensor("F32", np.ones(H))
    if spec["qk_norm"]:
        for n in ("q_norm", "k_norm"):
            tensors[f"{p}self_attn.{n}.weight"] = Tensor("F32", np.ones(spec["head_dim"]))
    tensors["model.norm.weight"] = Tensor("F32", np.ones(H))
    return tensors


def make_successor():
    tid = {t: i for i, t in enumerate(SUCCESSOR_TOKENS)}
    V = len(SUCCESSOR_TOKENS)
    # "<tie>" maps to nothing: every logit after it is 0, and greedy takes the lowest id.
    nxt = {i: tid[b"<eos>"] for i in range(V) if i != tid[b"<tie>"]}
    chains = [[b"<start>", b"O", b"K", b" ", b"\xc3", b"\xa9", b"!", b"<mid>", b".", b"<eos>"],
              [b"<alt>", b"X", b"<|end|>"],
              [b"<loop>", b"a", b"b", b"a"]]
    for chain in chains:
        for a, b in zip(chain, chain[1:]):
            nxt[tid[a]] = tid[b]
    spec = successor_spec("llama", V)
    # One-hot: each token its own direction.
    tensors = successor_tensors(spec, nxt, {i: i for i in range(V)})
    folder = os.path.join(OUT, "successor")
    write_json(os.path.join(folder, "config.json"), config_for(spec, [tid[b"<eos>"], tid[b"<loop>"]]))
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    write_tokenizer(folder, SUCCESSOR_TOKENS, SUCCESSOR_SPECIAL, eos="<|end|>")
    # The same model behind a tokenizer without chat template.
    nochat = os.path.join(OUT, "successor-no-template")
    shutil.copytree(folder, nochat)
    write_tokenizer(nochat, SUCCESSOR_TOKENS, SUCCESSOR_SPECIAL, eos="<|end|>", chat_template=False)


# ---- (c) broken folders ----

BROKEN_SPEC = dict(model_type="llama", hidden=32, inter=64, layers=1, heads=2, kv_heads=1, head_dim=16, vocab=16,
                   bits=4, group=32, scale_dtype="F16", plain_dtype="F16", norm_dtype="F16", qk_norm=False,
                   tied=False, qkv_bias=False, o_bias=False, rope_theta=10000.0, eps=1e-6,
                   per_module={"model.embed_tokens": False})
Q = "model.layers.0.self_attn.q_proj.weight"


def make_broken():
    rng = np.random.default_rng(7)
    tensors, _ = build_weights(rng, BROKEN_SPEC)
    base_config = config_for(BROKEN_SPEC, 0)
    header, data = header_and_data(tensors)
    good = safetensors_bytes(header, data)

    def folder(case, weights=None, config=None, extra=None):
        path = os.path.join(OUT, "broken", case)
        write_json(os.path.join(path, "config.json"), config if config is not None else base_config)
        if weights is not None:
            write(os.path.join(path, "model.safetensors"), weights)
        for name, content in (extra or {}).items():
            write(os.path.join(path, name), content)

    def edited(edit):
        h = json.loads(json.dumps(header))
        edit(h)
        return safetensors_bytes(h, data)

    def entry(name, **changes):
        def edit(h):
            h[name].update(changes)
        return edit

    # The header and its length.
    folder("short-file", b"\x01\x02\x03")
    folder("header-past-end", struct.pack("<Q", len(good)) + good[8:])
    folder("header-over-limit", struct.pack("<Q", 2 ** 63) + good[8:])
    folder("header-not-json", safetensors_bytes(None, data, header_text="{not json"))
    folder("header-not-object", safetensors_bytes(None, data, header_text="[1, 2, 3]"))
    text = json.dumps(header)
    dup = '{"' + Q + '": ' + json.dumps(header[Q]) + ", " + text[1:]
    folder("duplicate-tensor", safetensors_bytes(None, data, header_text=dup))
    # Each tensor entry.
    folder("unknown-dtype", edited(entry(Q, dtype="I8")))
    folder("size-mismatch", edited(entry(Q, shape=[header[Q]["shape"][0], header[Q]["shape"][1] + 1])))
    folder("shape-overflow", edited(entry(Q, shape=[2 ** 40, 2 ** 40, 2 ** 40])))
    begin, end = header[Q]["data_offsets"]
    folder("range-past-data", edited(entry(Q, data_offsets=[len(data) - 4, len(data) - 4 + end - begin])))
    folder("range-reversed", edited(entry(Q, data_offsets=[end, begin])))
    folder("negative-dimension", edited(entry(Q, shape=[-1, header[Q]["shape"][1]])))
    folder("offsets-not-integers", edited(entry(Q, data_offsets=[str(begin), end])))
    shift = -4 if begin >= 4 else 4
    folder("ranges-overlap", edited(entry(Q, data_offsets=[begin + shift, end + shift])))
    # The index and its shards.
    names = sorted(tensors)
    first = {n: tensors[n] for n in names[: len(names) // 2]}
    second = {n: tensors[n] for n in names[len(names) // 2:]}
    s1, s2 = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"

    def sharded(case, weight_map, shard1=first, shard2=second, extra=None):
        files = {"model.safetensors.index.json": json.dumps({"weight_map": weight_map}),
                 s1: safetensors_bytes(*header_and_data(shard1)), s2: safetensors_bytes(*header_and_data(shard2))}
        files.update(extra or {})
        folder(case, extra=files)

    good_map = {**{n: s1 for n in first}, **{n: s2 for n in second}}
    sharded("index-escapes-folder", {**good_map, Q: "../" + good_map[Q]})
    sharded("index-subfolder", {**good_map, Q: "sub/" + good_map[Q]},
            extra={"sub/" + good_map[Q]: safetensors_bytes(*header_and_data(tensors))})
    missing = "model-00003-of-00003.safetensors"
    sharded("index-missing-shard", {**good_map, Q: missing})
    other = s2 if good_map[Q] == s1 else s1
    sharded("index-wrong-shard", {**good_map, Q: other})
    both1, both2 = dict(first), dict(second)
    both1[Q] = both2[Q] = tensors[Q]
    sharded("tensor-in-two-shards", good_map, both1, both2)
    extra_map = dict(good_map)
    del extra_map[Q]
    sharded("index-unlisted-tensor", extra_map)
    folder("index-not-json", extra={"model.safetensors.index.json": "{\"weight_map\": ", s1: good})
    # Tensors against the configuration.
    without_norm = dict(tensors)
    del without_norm["model.norm.weight"]
    folder("missing-tensor", safetensors_bytes(*header_and_data(without_norm)))
    k = "model.layers.0.self_attn.k_proj.weight"
    wrong = dict(tensors)
    wrong[k] = Tensor("U32", np.zeros((8, 4)))
    folder("wrong-shape", safetensors_bytes(*header_and_data(wrong)))
    wrong = dict(tensors)
    wrong["model.layers.0.mlp.up_proj.scales"] = Tensor("F16", np.ones((64, 2)))
    folder("wrong-scales-shape", safetensors_bytes(*header_and_data(wrong)))
    wrong = dict(tensors)
    wrong[Q] = Tensor("F16", np.ones((32, 32)))
    folder("plain-where-quantized", safetensors_bytes(*header_and_data(wrong)))
    folder("missing-weights")
    # The configuration.
    folder("unknown-model-type", good, {**base_config, "model_type": "gpt-neo-x"})
    folder("rope-scaling", good, {**base_config, "rope_scaling": {"type": "linear", "factor": 2.0}})
    folder("config-not-json", good)
    write(os.path.join(OUT, "broken", "config-not-json", "config.json"), "{\"model_type\": ")
    folder("config-bad-value", good, {**base_config, "hidden_size": 0})
    folder("group-too-large", good, {**base_config, "quantization": {"bits": 4, "group_size": 64,
                                                                     "model.embed_tokens": False}})


if __name__ == "__main__":
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    for i, spec in enumerate(RANDOM_MODELS):
        make_random(spec, 100 + i)
    make_successor()
    make_broken()
    write(os.path.join(OUT, "stamp"), "ok\n")
