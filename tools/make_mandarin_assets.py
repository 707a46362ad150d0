"""Writes testdata/mandarin: the pinyin dictionary files and the segmenter's tables, with a
malformed variant for each load error and reference segmentations decoded here with numpy."""
import json
import os
import struct
import sys

import numpy as np

SINGLES = [  # (code point, readings): polyphonic characters, a repeat, empty readings
    (ord("你"), ["nǐ"]),
    (ord("好"), ["hào"]),
    (ord("世"), ["shì"]),
    (ord("界"), ["jiè"]),
    (ord("行"), ["xíng", "háng"]),
    (ord("了"), ["le", "liǎo"]),
    (ord("中"), ["zho\u0304ng", "zhòng"]),  # a decomposed tone mark
    (ord("好"), ["hǎo", "hào"]),  # the later record wins
    (ord("人"), ["rén"]),
    (ord("业"), ["yè"]),
    (ord("解"), ["jiě"]),
    (ord("你"), ["nǐ"]),
    (ord("不"), ["bù"]),
    (ord("是"), ["shì"]),
    (ord("〇"), []),
    (ord("啊"), [""]),
]
PHRASES = [
    ("你好", ["nǐ", "hǎo"]),
    ("世界", ["shì", "jiè"]),
    ("中华人民", ["zhōng", "huá", "rén", "mín"]),
    ("了不起", ["liǎo", "bù", "qǐ"]),
    ("银行", ["yín", "xíng"]),
    ("银行", ["yín", "háng"]),  # repeated key: this one wins
]


def readings(items):
    out = bytes([len(items)])
    for r in items:
        b = r.encode("utf-8")
        out += bytes([len(b)]) + b
    return out


def singles_bytes(records):
    return b"".join(struct.pack("<I", cp) + readings(rs) for cp, rs in records)


def phrases_bytes(records):
    out = b""
    for key, rs in records:
        k = key.encode("utf-8")
        out += struct.pack("<H", len(k)) + k + readings(rs)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Numbers, dates and the three characters read "er", as a real dictionary writes them: the
# erhua 儿 of a phrase is a neutral "er", the 儿 of 女儿 a full syllable.
NUMBER_SINGLES = [(ord(c), [r]) for c, r in [
    ("一", "yī"), ("二", "èr"), ("三", "sān"), ("五", "wǔ"), ("九", "jiǔ"), ("十", "shí"), ("百", "bǎi"), ("零", "líng"),
    ("月", "yuè"), ("日", "rì"), ("年", "nián"), ("号", "hào"), ("第", "dì"), ("天", "tiān"), ("个", "gè"),
    ("女", "nǚ"), ("儿", "ér"), ("而", "ér"), ("且", "qiě"), ("点", "diǎn"), ("哪", "nǎ"), ("花", "huā"),
    ("米", "mǐ"), ("那", "nà"), ("刻", "kè"), ("两", "liǎng"), ("幺", "yāo"), ("八", "bā"), ("下", "xià"),
    ("度", "dù"), ("千", "qiān"), ("负", "fù"),
]]
NUMBER_PHRASES = [
    ("女儿", ["nǚ", "ér"]),
    ("而且", ["ér", "qiě"]),
    ("一点儿", ["yì", "diǎn", "er"]),
    ("哪儿", ["nǎ", "er"]),
    ("花儿", ["huā", "er"]),
]


def dictionary(root):
    write(os.path.join(root, "pinyin_single.bin"), singles_bytes(SINGLES))
    write(os.path.join(root, "pinyin_phrases.bin"), phrases_bytes(PHRASES))
    write(os.path.join(root, "numbers_single.bin"), singles_bytes(NUMBER_SINGLES))
    write(os.path.join(root, "numbers_phrases.bin"), phrases_bytes(NUMBER_PHRASES))
    good_single = struct.pack("<I", ord("你")) + readings(["nǐ"])
    broken = {
        # singles: each message of the reader
        "singles.bin": good_single + b"\x00\x01\x02\x03",
        "singles_pinyin.bin": struct.pack("<I", ord("行")) + bytes([2, 4]) + "xíng".encode()[:4],
        "singles_pinyin_payload.bin": struct.pack("<I", ord("行")) + bytes([1, 6]) + b"xin",
        "singles_pinyin_utf8.bin": struct.pack("<I", ord("行")) + bytes([1, 3]) + b"x\xffn",
        # phrases
        "phrases.bin": b"\x06\x00",
        "phrases_payload.bin": struct.pack("<H", 6) + "你好".encode(),
        "phrases_utf8.bin": struct.pack("<H", 2) + b"\xff\xfe" + readings(["a"]),
        "phrases_pinyin.bin": struct.pack("<H", 6) + "你好".encode() + bytes([2, 3]) + "nǐ".encode(),
        "phrases_pinyin_payload.bin": struct.pack("<H", 6) + "你好".encode() + bytes([1, 9]) + b"ni",
        "phrases_pinyin_utf8.bin": struct.pack("<H", 6) + "你好".encode() + bytes([1, 2]) + b"\xc3\x28",
    }
    for name, data in broken.items():
        write(os.path.join(root, "broken", name), data)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def tables_bytes(start, trans, emit):
    s = f32(start).astype("<f4").tobytes()
    t = f32(trans).astype("<f4").tobytes()
    e = b"".join(struct.pack("<I", cp) + f32(row).astype("<f4").tobytes() for cp, row in emit)
    return s, t, e


def write_tables(folder, start, trans, emit):
    s, t, e = tables_bytes(start, trans, emit)
    write(os.path.join(folder, "jieba_hmm_start.bin"), s)
    write(os.path.join(folder, "jieba_hmm_trans.bin"), t)
    write(os.path.join(folder, "jieba_hmm_emit.bin"), e)


PREDECESSORS = {0: (2, 3), 1: (1, 0), 2: (0, 1), 3: (3, 2)}  # begin, middle, end, single
UNKNOWN = -3.14e38


def viterbi(text, start, trans, emit):
    """The segmenter's decoding with its tie rules, over float32 values widened to float64."""
    n = len(text)
    if n == 0:
        return []
    if n == 1:
        return [text]
    start = f32(start).astype(np.float64)
    trans = f32(trans).astype(np.float64)
    rows = {chr(cp): f32(row).astype(np.float64) for cp, row in emit}
    em = lambda ch: rows.get(ch, np.full(4, UNKNOWN))
    v = np.full((n, 4), -np.inf)
    back = np.zeros((n, 4), dtype=int)
    e0 = em(text[0])
    for s in (0, 3):
        v[0, s] = start[s] + e0[s]
    back[0] = [0, 1, 2, 3]
    for t in range(1, n):
        e = em(text[t])
        for s in range(4):
            best, arg = -np.inf, PREDECESSORS[s][0]
            for p in PREDECESSORS[s]:
                c = e[s] + (v[t - 1, p] + trans[p, s])
                if c > best:
                    best, arg = c, p
            v[t, s], back[t, s] = best, arg
    tags = [0] * n
    tags[-1] = 3 if v[n - 1, 3] > v[n - 1, 2] else 2
    for t in range(n - 1, 0, -1):
        tags[t - 1] = back[t, tags[t]]
    words, w = [], 0
    for k, tag in enumerate(tags):
        if tag in (2, 3):
            words.append(text[w:k + 1])
            w = k + 1
    if w < n:
        words.append(text[w:])
    return words


def jieba(root):
    chars = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年"
    # All values equal: the tie rules alone decide.
    write_tables(os.path.join(root, "jieba", "equal"), [-1.0] * 4, [[-1.0] * 4] * 4,
                 [(ord(c), [-1.0] * 4) for c in chars[:5]])
    rng = np.random.default_rng(20261215)
    start = np.log(rng.dirichlet(np.ones(4)))
    start[1] = start[2] = -1e30  # a run never starts inside a word
    trans = np.log(rng.dirichlet(np.ones(4), size=4))
    emit = [(ord(c), np.log(rng.dirichlet(np.ones(4)))) for c in chars]
    emit.reverse()  # the reader accepts any order
    write_tables(os.path.join(root, "jieba", "random"), start, trans, emit)
    alphabet = chars + "龘"  # a character with no emission row
    runs = []
    for _ in range(60):
        n = int(rng.integers(2, 25))
        text = "".join(alphabet[i] for i in rng.integers(0, len(alphabet), size=n))
        runs.append({"text": text, "words": viterbi(text, start, trans, emit)})
    with open(os.path.join(root, "jieba", "random", "reference.json"), "w", encoding="utf-8") as f:
        json.dump({"runs": runs}, f, ensure_ascii=False, indent=1)
    # Malformed: each load error once.
    good = tables_bytes([-1.0] * 4, [[-1.0] * 4] * 4, [(ord("的"), [-1.0] * 4)])
    bad = {
        "start15": (good[0][:15], good[1], good[2]),
        "trans60": (good[0], good[1][:60], good[2]),
        "emit21": (good[0], good[1], good[2] + b"\x00"),
        "emitD800": (good[0], good[1], good[2] + struct.pack("<I", 0xD800) + f32([0] * 4).tobytes()),
    }
    for name, (s, t, e) in bad.items():
        folder = os.path.join(root, "jieba", name)
        write(os.path.join(folder, "jieba_hmm_start.bin"), s)
        write(os.path.join(folder, "jieba_hmm_trans.bin"), t)
        write(os.path.join(folder, "jieba_hmm_emit.bin"), e)


def main():
    root = os.path.join(sys.argv[1], "mandarin")
    dictionary(root)
    jieba(root)
    with open(os.path.join(root, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
