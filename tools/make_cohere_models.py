"""Writes a tiny Cohere model set with the real file, feature names, shapes and data types.

The networks do not recognise speech; they read a tone language. A word is a burst of one of
PITCHES (a pure tone at the centre of one mel row), BURST seconds long, with GAP seconds of
silence after it. The encoder reads the bursts from the pipeline's own normalized mel features:
in every mel frame the loudest of the pitch rows names the word when its value passes LIT; each
of the 438 encoder frames (8 mel frames) carries in value 0 the pitch number + 1 (0 for none)
and in value 1 a 1 where a burst begins. Frames past "feature_length" are silent.

The decoder is a function of what it is fed. Its caches carry two numbers in "k_cache_0": the
language tag fed at position 4 and the count of words emitted (one more per step from position
9 on), so a cache not handed back repeats a word. The k-th emitted token is the word list of the
prompt's language at the pitch of the k-th burst within the cross-attention mask; after the last
burst it is the end token 3. An "attention_mask" with other than position + 1 visible places
gives BAD_TOKEN instead.

Output under <testdata>/cohere/:
  cohere-transcribe/q8/           cohere_encoder.mlmodelc, the v2 and v1 decoders with float16
                                  caches and logits, vocab.json
  cohere-transcribe/q8-float32/   the v2 and v1 decoders with float32 caches and logits
  variants/not-cache-external/    a v2 decoder without "k_cache_0"
  variants/bench/                 a v2 decoder that also spends a real decoder step's arithmetic
  words.json                      the tone language: pitches, timing, mel settings, word lists
"""
import json
import math
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels

F = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64

MEL_FRAMES = 3500
ENC_FRAMES = 438
HIDDEN = 1280
VOCAB = 16384
LAYERS = 8
HEADS = 8
SEQ = 108
HEAD_DIM = 128
PROMPT = 10
LOGIT = 20.0
LIT = 0.3
EOS = 3
BAD_TOKEN = 999
BYTE_BASE = 256
WORD_BASE = 1000

# The tone language. Rows 5 apart keep one pitch's spectrum out of its neighbours' rows.
ROWS = [70 + 5 * k for k in range(10)]
BURST = 0.24
GAP = 0.26
RAMP = 0.02
AMPLITUDE = 0.3
MEL = {"sampleRate": 16000, "winLength": 400, "hopLength": 160, "nMels": 128, "fMin": 0.0, "fMax": 8000.0,
       "preemph": 0.97, "magPower": 2.0, "logZeroGuard": 0.01, "cmvnEpsilon": 1.0}

LANGUAGES = [("en", 62), ("fr", 69), ("de", 76), ("es", 169), ("it", 97), ("pt", 149), ("nl", 60), ("pl", 148),
             ("el", 77), ("ar", 28), ("ja", 98), ("zh", 50), ("vi", 194), ("ko", 110)]
B = "\u2581"
# Per language, one piece per pitch; "<0xNN>" pieces are bytes.
LISTS = {
    "en": ["hello", "world", "the", "cat", "sat", "on", "mat", "today", "is", "sunny"],
    "fr": ["bonjour", "le", "monde", "chat", "caf", "<0xC3>", "<0xA9>", "est", "ici", "beau"],
    "de": ["hallo", "welt", "die", "katze", "sitzt", "auf", "der", "matte", "heute", "gut"],
    "es": ["hola", "mundo", "el", "gato", "come", "pan", "hoy", "es", "muy", "bueno"],
    "it": ["ciao", "mondo", "il", "gatto", "mangia", "pane", "oggi", "sole", "bello", "molto"],
    "pt": ["ola", "mundo", "o", "gato", "come", "pao", "hoje", "dia", "bom", "sim"],
    "nl": ["hallo", "wereld", "de", "kat", "zit", "op", "mat", "vandaag", "mooi", "ja"],
    "pl": ["witaj", "świecie", "kot", "siedzi", "na", "macie", "dziś", "jest", "ładnie", "tak"],
    "el": ["γεια", "σου", "κόσμε", "η", "γάτα", "τρώει", "ψωμί", "σήμερα", "καλά", "ναι"],
    "ar": ["مرحبا", "يا", "عالم", "القط", "يأكل", "الخبز", "اليوم", "جميل", "جدا", "نعم"],
    "ja": ["こんにちは", "世界", "猫", "が", "パン", "を", "食べる", "今日", "は", "晴れ"],
    "zh": ["你好", "世界", "猫", "吃", "面包", "今天", "天气", "很", "好", "是"],
    "vi": ["xin", "chào", "thế", "giới", "con", "mèo", "ăn", "bánh", "hôm", "nay"],
    "ko": ["안녕하세요", "세계", "고양이", "가", "빵", "을", "먹어요", "오늘", "날씨", "좋아요"],
}
# Words as pitch sequences: every piece but the bytes begins a word of its own.
SPECIAL_WORDS = {"fr": [("café", [4, 5, 6])]}
SPECIALS = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>", "<|nopnc|>",
            "<|startofcontext|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>", "<|diarize|>",
            "<|nodiarize|>", "<|spkchange|>", "<|audioseparator|>", "<|emo:undefined|>"]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def ints(name, values):
    return const(name, np.array(values, dtype=np.int64))


def floats(name, values):
    return const(name, np.array(values, dtype=np.float32))


def word_token(lang_index, pitch):
    piece = LISTS[LANGUAGES[lang_index][0]][pitch]
    if piece.startswith("<0x"):
        return BYTE_BASE + int(piece[3:5], 16)
    return WORD_BASE + 16 * lang_index + pitch


def vocabulary():
    vocab = {i: p for i, p in enumerate(SPECIALS)}
    for code, tag in LANGUAGES:
        vocab[tag] = "<|%s|>" % code
    vocab[13764] = B
    for b in range(256):
        vocab[BYTE_BASE + b] = "<0x%02X>" % b
    vocab[BAD_TOKEN] = B + "#mask#"
    for li, (code, _) in enumerate(LANGUAGES):
        for k, piece in enumerate(LISTS[code]):
            if not piece.startswith("<0x"):
                vocab[word_token(li, k)] = B + piece
    return {str(k): v for k, v in sorted(vocab.items())}


def words():
    out = {}
    for code, _ in LANGUAGES:
        pieces = LISTS[code]
        specials = SPECIAL_WORDS.get(code, [])
        taken = {p for _, seq in specials for p in seq}
        entries = [{"text": pieces[k], "pitches": [k]} for k in range(len(pieces)) if k not in taken]
        entries += [{"text": text, "pitches": seq} for text, seq in specials]
        out[code] = entries
    return out


def row_centres():
    """Centre frequency of each mel row, by the front end's own Slaney formulas."""
    def to_mel(f):
        return 15.0 + math.log(f / 1000.0) / 0.068751775 if f >= 1000.0 else f / 66.666664

    def to_hz(m):
        return 1000.0 * math.exp((m - 15.0) * 0.068751775) if m >= 15.0 else m * 66.666664
    lo, hi = to_mel(MEL["fMin"]), to_mel(MEL["fMax"])
    n = MEL["nMels"]
    return [to_hz(lo + (j + 1) * (hi - lo) / (n + 1)) for j in range(n)]


def encoder():
    pad_end = ENC_FRAMES * 8 - MEL_FRAMES
    nodes = [
        ints("rows", ROWS),
        helper.make_node("Gather", ["input_features", "rows"], ["pitch_rows"], axis=1),
        helper.make_node("ReduceMax", ["pitch_rows"], ["loudest"], axes=[1], keepdims=0),
        helper.make_node("ArgMax", ["pitch_rows"], ["pitch"], axis=1, keepdims=0),
        floats("lit_level", LIT),
        helper.make_node("Greater", ["loudest", "lit_level"], ["lit"]),
        floats("start", 0.0), floats("limit", float(MEL_FRAMES)), floats("delta", 1.0),
        helper.make_node("Range", ["start", "limit", "delta"], ["frame_index"]),
        helper.make_node("Cast", ["feature_length"], ["length"], to=F),
        helper.make_node("Less", ["frame_index", "length"], ["inside"]),
        helper.make_node("And", ["lit", "inside"], ["heard"]),
        helper.make_node("Cast", ["heard"], ["heard_value"], to=F),
        helper.make_node("Cast", ["pitch"], ["pitch_value"], to=F),
        floats("one", 1.0),
        helper.make_node("Add", ["pitch_value", "one"], ["pitch_plus_one"]),
        helper.make_node("Mul", ["pitch_plus_one", "heard_value"], ["codes"]),
        ints("pad_frames", [0, 0, 0, pad_end]),
        helper.make_node("Pad", ["codes", "pad_frames"], ["padded_codes"]),
        ints("groups", [1, ENC_FRAMES, 8]),
        helper.make_node("Reshape", ["padded_codes", "groups"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["code"], axes=[2], keepdims=0),
        ints("pad_before", [0, 1, 0, 0]),
        helper.make_node("Pad", ["code", "pad_before"], ["shifted_long"]),
        ints("s0", [0]), ints("sN", [ENC_FRAMES]), ints("axis1", [1]),
        helper.make_node("Slice", ["shifted_long", "s0", "sN", "axis1"], ["previous"]),
        floats("zero", 0.0),
        helper.make_node("Greater", ["code", "zero"], ["now_lit"]),
        helper.make_node("Greater", ["previous", "zero"], ["was_lit"]),
        helper.make_node("Not", ["was_lit"], ["was_quiet"]),
        helper.make_node("And", ["now_lit", "was_quiet"], ["begins"]),
        helper.make_node("Cast", ["begins"], ["onset"], to=F),
        ints("axis2", [2]),
        helper.make_node("Unsqueeze", ["code", "axis2"], ["code3"]),
        helper.make_node("Unsqueeze", ["onset", "axis2"], ["onset3"]),
        helper.make_node("Concat", ["code3", "onset3"], ["two"], axis=2),
        ints("pad_hidden", [0, 0, 0, 0, 0, HIDDEN - 2]),
        helper.make_node("Pad", ["two", "pad_hidden"], ["hidden_states"]),
    ]
    m = testmodels.model(
        nodes,
        [helper.make_tensor_value_info("input_features", F, [1, 128, MEL_FRAMES]),
         helper.make_tensor_value_info("feature_length", I32, [1])],
        [helper.make_tensor_value_info("hidden_states", F, [1, ENC_FRAMES, HIDDEN])], name="encoder")
    manifest = ("input input_features float32 1x128x%d\ninput feature_length int32 1\n"
                "output hidden_states float32 1x%dx%d\n" % (MEL_FRAMES, ENC_FRAMES, HIDDEN))
    return m, manifest


def cache_names():
    return [("%s_cache_%d" % (kind, layer)) for layer in range(LAYERS) for kind in ("k", "v")]


def decoder(half, static_mask, cache_external=True, heavy=False):
    c = F16 if half else F
    ctype = "float16" if half else "float32"
    table = np.zeros(256, dtype=np.float32)
    for li, (_, tag) in enumerate(LANGUAGES):
        table[tag] = li
    pitches = len(ROWS)
    words = np.full((len(LANGUAGES), pitches + 1), EOS, dtype=np.int64)
    for li in range(len(LANGUAGES)):
        for k in range(pitches):
            words[li, k + 1] = word_token(li, k)
    cache_size = HEADS * SEQ * HEAD_DIM
    nodes = [
        ints("flat", [-1]),
        helper.make_node("Cast", ["input_id"], ["id_value"], to=F),
        helper.make_node("Reshape", ["id_value", "flat"], ["fed"]),
        helper.make_node("Cast", ["position_id"], ["position_value"], to=F),
        helper.make_node("Reshape", ["position_value", "flat"], ["position"]),
        # What the caches carry.
        helper.make_node("Cast", ["k_cache_0", ], ["k0"], to=F),
        helper.make_node("Reshape", ["k0", "flat"], ["k0_flat"]),
        ints("i0", [0]), ints("i1", [1]), ints("i2", [2]), ints("axis0", [0]),
        helper.make_node("Slice", ["k0_flat", "i0", "i1", "axis0"], ["emitted"]),
        helper.make_node("Slice", ["k0_flat", "i1", "i2", "axis0"], ["language_tag"]),
        # The bursts the cross-attention mask lets through.
        ints("c0", [0]), ints("c1", [1]), ints("c2", [2]), ints("axis2", [2]),
        helper.make_node("Slice", ["encoder_hidden_states", "c0", "c1", "axis2"], ["code3"]),
        helper.make_node("Slice", ["encoder_hidden_states", "c1", "c2", "axis2"], ["onset3"]),
        helper.make_node("Reshape", ["code3", "flat"], ["code"]),
        helper.make_node("Reshape", ["onset3", "flat"], ["onset"]),
        helper.make_node("Cast", ["cross_attention_mask"], ["cross_value"], to=F),
        helper.make_node("Reshape", ["cross_value", "flat"], ["cross"]),
        floats("hidden_level", -5000.0),
        helper.make_node("Greater", ["cross", "hidden_level"], ["attended"]),
        helper.make_node("Cast", ["attended"], ["attended_value"], to=F),
        helper.make_node("Mul", ["onset", "attended_value"], ["onsets"]),
        const("axis_scalar", np.array(0, dtype=np.int64)),
        helper.make_node("CumSum", ["onsets", "axis_scalar"], ["burst_number"]),
        floats("one", 1.0),
        helper.make_node("Add", ["emitted", "one"], ["wanted"]),
        helper.make_node("Equal", ["burst_number", "wanted"], ["is_wanted"]),
        helper.make_node("Cast", ["is_wanted"], ["wanted_value"], to=F),
        helper.make_node("Mul", ["wanted_value", "onsets"], ["pick"]),
        helper.make_node("Mul", ["pick", "code"], ["picked_code"]),
        helper.make_node("ReduceSum", ["picked_code", "axis0"], ["pitch_plus_one"], keepdims=1),
        # The word list of the prompt's language.
        floats("language_rows", table),
        helper.make_node("Cast", ["language_tag"], ["tag_index"], to=I64),
        helper.make_node("Gather", ["language_rows", "tag_index"], ["language_row"], axis=0),
        floats("row_width", float(pitches + 1)),
        helper.make_node("Mul", ["language_row", "row_width"], ["row_start"]),
        helper.make_node("Add", ["row_start", "pitch_plus_one"], ["word_index_value"]),
        helper.make_node("Cast", ["word_index_value"], ["word_index"], to=I64),
        ints("words", words.reshape(-1)),
        helper.make_node("Gather", ["words", "word_index"], ["word"], axis=0),
        # Exactly position + 1 places visible in the self-attention mask.
        helper.make_node("Cast", ["attention_mask"], ["self_value"], to=F),
        helper.make_node("Reshape", ["self_value", "flat"], ["self_mask"]),
        helper.make_node("Greater", ["self_mask", "hidden_level"], ["visible"]),
        helper.make_node("Cast", ["visible"], ["visible_value"], to=F),
        helper.make_node("ReduceSum", ["visible_value", "axis0"], ["visible_count"], keepdims=1),
        helper.make_node("Add", ["position", "one"], ["expected_visible"]),
        helper.make_node("Equal", ["visible_count", "expected_visible"], ["mask_ok"]),
        ints("bad", [BAD_TOKEN]),
        helper.make_node("Where", ["mask_ok", "word", "bad"], ["token"]),
        ints("depth", [VOCAB]),
        floats("scores", [0.0, LOGIT]),
        helper.make_node("OneHot", ["token", "depth", "scores"], ["onehot"], axis=-1),
        ints("logit_shape", [1, 1, VOCAB]),
        helper.make_node("Reshape", ["onehot", "logit_shape"], ["logits_f"]),
        # The caches' new numbers: one more word from position 9 on, the tag at position 4.
        floats("nine", float(PROMPT - 1)),
        helper.make_node("GreaterOrEqual", ["position", "nine"], ["emits"]),
        helper.make_node("Cast", ["emits"], ["increment"], to=F),
        floats("four", 4.0),
        helper.make_node("Equal", ["position", "four"], ["at_tag"]),
        helper.make_node("Cast", ["at_tag"], ["at_tag_value"], to=F),
        helper.make_node("Mul", ["at_tag_value", "fed"], ["tag_delta"]),
        helper.make_node("Concat", ["increment", "tag_delta"], ["delta2"], axis=0),
        ints("delta_pad", [0, cache_size - 2]),
        helper.make_node("Pad", ["delta2", "delta_pad"], ["delta_flat"]),
        ints("cache_shape", [1, HEADS, SEQ, HEAD_DIM]),
        helper.make_node("Reshape", ["delta_flat", "cache_shape"], ["delta"]),
        helper.make_node("Add", ["k0", "delta"], ["k0_next"]),
    ]
    if heavy:
        # A real decoder step's arithmetic: 8 layers' projections and the vocabulary head,
        # ~134M multiply-adds through one 1024 × 1024 weight, kept alive through the logits.
        rng = np.random.default_rng(7)
        nodes.append(floats("weight", (rng.standard_normal((1024, 1024)) / 32.0).astype(np.float32)))
        # Fed from an input, so that the runtime cannot fold the chain away at load.
        nodes += [ints("h_start", [0, 0, 0]), ints("h_end", [1, 1, 1024]), ints("h_axes", [0, 1, 2]),
                  helper.make_node("Slice", ["encoder_hidden_states", "h_start", "h_end", "h_axes"], ["h_slice"]),
                  ints("h_shape", [1, 1024]),
                  helper.make_node("Reshape", ["h_slice", "h_shape"], ["h_row"]),
                  floats("h_bias", np.full((1, 1024), 0.01, dtype=np.float32)),
                  helper.make_node("Add", ["h_row", "h_bias"], ["h0"])]
        last = "h0"
        for i in range(128):
            nodes.append(helper.make_node("MatMul", [last, "weight"], ["hm%d" % i]))
            nodes.append(helper.make_node("Tanh", ["hm%d" % i], ["h%d" % (i + 1)]))
            last = "h%d" % (i + 1)
        nodes.append(helper.make_node("ReduceSum", [last], ["h_sum"], keepdims=0))
        nodes.append(floats("nothing", 0.0))
        nodes.append(helper.make_node("Mul", ["h_sum", "nothing"], ["h_zero"]))
        nodes.append(helper.make_node("Add", ["logits_f", "h_zero"], ["logits_live"]))
        logits_source = "logits_live"
    else:
        logits_source = "logits_f"
    if half:
        nodes.append(helper.make_node("Cast", [logits_source], ["logits"], to=F16))
        nodes.append(helper.make_node("Cast", ["k0_next"], ["k_cache_0_out"], to=F16))
    else:
        nodes.append(helper.make_node("Identity", [logits_source], ["logits"]))
        nodes.append(helper.make_node("Identity", ["k0_next"], ["k_cache_0_out"]))
    for name in cache_names()[1:]:
        nodes.append(helper.make_node("Identity", [name], [name + "_out"]))

    mask_dims = [1, 1, 1, SEQ] if static_mask else [1, 1, 1, "steps"]
    mask_shape = "1x1x1x%d" % SEQ if static_mask else "1x1x1x1..%d" % SEQ
    cache_shape = "1x%dx%dx%d" % (HEADS, SEQ, HEAD_DIM)
    inputs = [helper.make_tensor_value_info("input_id", I32, [1, 1]),
              helper.make_tensor_value_info("position_id", I32, [1, 1]),
              helper.make_tensor_value_info("encoder_hidden_states", F, [1, ENC_FRAMES, HIDDEN]),
              helper.make_tensor_value_info("cross_attention_mask", c, [1, 1, 1, ENC_FRAMES]),
              helper.make_tensor_value_info("attention_mask", c, mask_dims)]
    inputs += [helper.make_tensor_value_info(n, c, [1, HEADS, SEQ, HEAD_DIM]) for n in cache_names()]
    outputs = [helper.make_tensor_value_info("logits", c, [1, 1, VOCAB])]
    outputs += [helper.make_tensor_value_info(n + "_out", c, [1, HEADS, SEQ, HEAD_DIM]) for n in cache_names()]
    manifest = ("input input_id int32 1x1\ninput position_id int32 1x1\n"
                "input encoder_hidden_states float32 1x%dx%d\ninput cross_attention_mask %s 1x1x1x%d\n"
                "input attention_mask %s %s\n" % (ENC_FRAMES, HIDDEN, ctype, ENC_FRAMES, ctype, mask_shape))
    manifest += "".join("input %s %s %s\n" % (n, ctype, cache_shape) for n in cache_names())
    manifest += "output logits %s 1x1x%d\n" % (ctype, VOCAB)
    manifest += "".join("output %s_out %s %s\n" % (n, ctype, cache_shape) for n in cache_names())
    if not cache_external:
        # The same network under other names: caches inside, as a stateful export has them.
        for node in nodes:
            node.input[:] = [("state_" + i) if i in cache_names() else i for i in node.input]
        for vi in inputs:
            if vi.name in cache_names():
                vi.name = "state_" + vi.name
        manifest = manifest.replace("input k_cache_", "input state_k_cache_").replace("input v_cache_",
                                                                                       "input state_v_cache_")
    return testmodels.model(nodes, inputs, outputs, name="decoder"), manifest


def write_bundle(path, network):
    m, manifest = network
    testmodels.bundle(path, "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind cohere test model\n"
                      + manifest, {"model.onnx": m})


def main():
    root = os.path.join(sys.argv[1], "cohere")
    if os.path.isdir(root):
        shutil.rmtree(root)
    q8 = os.path.join(root, "cohere-transcribe", "q8")
    full = os.path.join(root, "cohere-transcribe", "q8-float32")
    v2 = "cohere_decoder_cache_external_v2.mlmodelc"
    v1 = "cohere_decoder_cache_external.mlmodelc"
    write_bundle(os.path.join(q8, "cohere_encoder.mlmodelc"), encoder())
    write_bundle(os.path.join(q8, v2), decoder(half=True, static_mask=True))
    write_bundle(os.path.join(q8, v1), decoder(half=True, static_mask=False))
    write_bundle(os.path.join(full, v2), decoder(half=False, static_mask=True))
    write_bundle(os.path.join(full, v1), decoder(half=False, static_mask=False))
    write_bundle(os.path.join(root, "variants", "not-cache-external", v2),
                 decoder(half=True, static_mask=True, cache_external=False))
    write_bundle(os.path.join(root, "variants", "bench", v2), decoder(half=True, static_mask=True, heavy=True))
    with open(os.path.join(q8, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(), f, ensure_ascii=False)
    centres = row_centres()
    spec = {"pitchesHz": [centres[r] for r in ROWS], "burstSeconds": BURST, "gapSeconds": GAP,
            "rampSeconds": RAMP, "amplitude": AMPLITUDE, "mel": MEL, "words": words()}
    with open(os.path.join(root, "words.json"), "w", encoding="utf-8") as f:
        json.dump(spec, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
