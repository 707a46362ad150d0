"""Writes the Japanese front end's dictionaries into <testdata>/japanese, compiled by
mecab-dict-index (mecab-utils):

- small/: a fixture whose costs make the cheapest paths known. Categories in char.def are ordered
  so that SYMBOL is 3, HIRAGANA 6 and KATAKANA 7; KANJINUMERIC starts with KANJI (exact-key
  lookups). Features are
  "lead,pron,kana", with an asterisk, a single field and an empty field among them.
- ipadic/: the IPA dictionary's own sources (mecab-ipadic, EUC-JP) rewritten to lead = part of
  speech, pron = pronunciation, kana = reading, for the smoke test and the benchmark.
- broken/: damaged copies of the small files, written byte by byte, one fault each; mismatch/
  (a matrix of other context counts) and oddcategory/ (a code point whose category index is past
  the names, and GREEK renamed so that it has no unknown-word definitions) as whole directories; trie/* as hand-built lexicons for the walk's edge cases.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

COMPILER = "/usr/lib/mecab/mecab-dict-index"
IPADIC = "/usr/share/mecab/dic/ipadic"

CATEGORIES = [  # name invoke group length
    ("DEFAULT", 0, 1, 0), ("SPACE", 0, 1, 0), ("KANJI", 0, 0, 2), ("SYMBOL", 1, 1, 0),
    ("NUMERIC", 1, 1, 0), ("ALPHA", 1, 1, 0), ("HIRAGANA", 0, 1, 2), ("KATAKANA", 1, 1, 2),
    ("KANJINUMERIC", 1, 1, 0), ("GREEK", 0, 1, 1),
]
RANGES = [
    ("0x0020", "SPACE"), ("0x00A0", "SPACE"), ("0x3000", "SPACE"),
    ("0x0021..0x002F", "SYMBOL"), ("0x003A..0x0040", "SYMBOL"), ("0x005B..0x0060", "SYMBOL"),
    ("0x007B..0x007E", "SYMBOL"), ("0x00AB", "SYMBOL"), ("0x00BB", "SYMBOL"), ("0x2014", "SYMBOL"),
    ("0x2026", "SYMBOL"), ("0x3001..0x3006", "SYMBOL"), ("0x3008..0x3020", "SYMBOL"),
    ("0x30FB", "SYMBOL"), ("0xFF01..0xFF0F", "SYMBOL"),
    ("0x0030..0x0039", "NUMERIC"), ("0x0041..0x005A", "ALPHA"), ("0x0061..0x007A", "ALPHA"),
    ("0x3041..0x309F", "HIRAGANA"), ("0x30A1..0x30FA", "KATAKANA"), ("0x30FC..0x30FF", "KATAKANA"),
    ("0x3007", "KANJINUMERIC"), ("0x4E00..0x9FFF", "KANJI"), ("0x0391..0x03C9", "GREEK"),
]
# Context IDs: 0 sentence start/end, 1 noun, 2 particle, 3 verb, 4 auxiliary, 5 symbol, 6 other.
CONTEXTS = 7
CONNECTIONS = {(1, 1): 500, (2, 2): 1000, (0, 2): 800}
UNKNOWN = [
    ("DEFAULT", 6, 6000, "default"), ("SPACE", 6, 6000, "space"), ("KANJI", 6, 5000, "kanji"),
    ("SYMBOL", 5, 1000, "symbol"), ("NUMERIC", 6, 2000, "numeric"), ("ALPHA", 6, 2000, "alpha"),
    ("HIRAGANA", 6, 5000, "hiragana"), ("KATAKANA", 6, 4000, "katakana"),
    ("KANJINUMERIC", 6, 2000, "kanjinumeric"), ("GREEK", 6, 2000, "greek"),
]
WORDS = [  # surface, context, cost, features
    ("私", 1, 2000, "名詞,ワタシ,ワタシ"), ("は", 2, 200, "助詞,ワ,ハ"),
    ("東京", 1, 3000, "名詞,トーキョー,トウキョウ"), ("京都", 1, 2500, "名詞,キョート,キョウト"),
    ("東", 1, 4000, "名詞,ヒガシ,ヒガシ"), ("都", 1, 3000, "名詞,ト,ト"),
    ("に", 2, 200, "助詞,ニ,ニ"), ("行き", 3, 2000, "動詞,イキ,イキ"), ("ます", 4, 500, "助動詞,マス,マス"),
    ("学校", 1, 2500, "名詞,ガッコー,ガッコウ"), ("新聞", 1, 2500, "名詞,シンブン,シンブン"),
    ("音楽", 1, 2500, "名詞,オンガク,オンガク"), ("日本", 1, 2500, "名詞,ニホン,ニホン"),
    ("今日", 1, 2500, "名詞,キョー,キョウ"), ("円", 1, 2000, "名詞,エン,エン"),
    ("切手", 1, 2500, "名詞,キッテ,キッテ"), ("ちょっと", 6, 1500, "副詞,チョット,チョット"),
    ("テスト", 1, 3000, "名詞,*,テスト"), ("空", 1, 3000, "名詞,,ソラ,extra"), ("雨", 1, 3000, "名詞"),
    ("橋", 1, 2000, "名詞,ハシ,ハシ"), ("橋", 1, 2000, "名詞,キョウ,キョウ"),
    ("百", 1, 2000, "名詞,ヒャク,ヒャク"), ("か", 2, 8000, "助詞,カ,カ"), ("カ", 2, 8000, "助詞,カ,カ"), ("です", 4, 500, "助動詞,デス,デス"),
]
WORD_LIST = "行きます\r\n\r\n  東京都 \n学校\r"


def compile_dictionary(source, out, charset):
    os.makedirs(out, exist_ok=True)
    subprocess.run([COMPILER, "-d", source, "-o", out, "-f", charset, "-t", "UTF-8"], check=True,
                   stdout=subprocess.DEVNULL)
    for name in ("sys.dic", "unk.dic", "char.bin", "matrix.bin"):
        assert os.path.getsize(os.path.join(out, name)) > 0, name


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def small(source, out):
    def text(name, body):
        with open(os.path.join(source, name), "w", encoding="utf-8") as f:
            f.write(body)
    text("dicrc", "cost-factor = 800\nbos-feature = BOS/EOS,*,*\nconfig-charset = UTF-8\n")
    text("char.def", "".join(f"{n} {i} {g} {l}\n" for n, i, g, l in CATEGORIES) +
         "".join(f"{r} {c}\n" for r, c in RANGES))
    text("unk.def", "".join(f"{n},{c},{c},{cost},{f}\n" for n, c, cost, f in UNKNOWN))
    text("matrix.def", f"{CONTEXTS} {CONTEXTS}\n" + "".join(
        f"{a} {b} {CONNECTIONS.get((a, b), 0)}\n" for a in range(CONTEXTS) for b in range(CONTEXTS)))
    text("words.csv", "".join(f"{s},{c},{c},{cost},{f}\n" for s, c, cost, f in WORDS))
    compile_dictionary(source, out, "UTF-8")
    write(os.path.join(out, "ja_words.txt"), WORD_LIST.encode("utf-8"))


def ipadic(source, out):
    for name in os.listdir(IPADIC):
        with open(os.path.join(IPADIC, name), "rb") as f:
            body = f.read().decode("euc_jp")
        if name.endswith(".csv") or name == "unk.def":
            lines = []
            for line in body.splitlines():
                fields = line.split(",")
                if len(fields) < 5:
                    continue
                pron = fields[12] if len(fields) > 12 else "*"
                kana = fields[11] if len(fields) > 11 else "*"
                lines.append(",".join(fields[:4] + [fields[4], pron, kana]))
            body = "\n".join(lines) + "\n"
        elif name in ("dicrc",):
            body = body.replace("config-charset = EUC-JP", "config-charset = UTF-8")
        elif name not in ("char.def", "matrix.def"):
            continue  # the id, rewrite and model files describe the original features
        with open(os.path.join(source, name), "w", encoding="utf-8") as f:
            f.write(body)
    compile_dictionary(source, out, "UTF-8")
    write(os.path.join(out, "ja_words.txt"), "行きます\n東京都\n".encode("utf-8"))


def lexicon(units, tokens, features=b"x\0", left=1, right=1, version=102, entries=1):
    darts = b"".join(struct.pack("<iI", b, c) for b, c in units)
    toks = b"".join(struct.pack("<HHHhII", l, r, 0, cost, f, 0) for l, r, cost, f in tokens)
    header = struct.pack("<10I", 0xEF718F77, version, 0, entries, left, right, len(darts), len(toks),
                         len(features), 0) + b"UTF-8".ljust(32, b"\0")
    return header + darts + toks + features


def key_a(terminal_base, to_state=100):
    """A trie holding "a": root state 1, "a" leads through unit 99 to state `to_state`."""
    units = [(0, 0)] * 101
    units[0] = (1, 0)
    units[99] = (to_state, 1)
    if 0 <= to_state < len(units):
        units[to_state] = (terminal_base, to_state)
    return units


def broken(small_dir, out):
    def read(name):
        with open(os.path.join(small_dir, name), "rb") as f:
            return bytearray(f.read())

    def patched(data, offset, fmt, value):
        data = bytearray(data)
        struct.pack_into(fmt, data, offset, value)
        return data

    sys_dic, char_bin, matrix_bin = read("sys.dic"), read("char.bin"), read("matrix.bin")
    files = {
        "sys-71.dic": sys_dic[:71],
        "sys-v101.dic": patched(sys_dic, 4, "<I", 101),
        "sys-long.dic": sys_dic + b"\0",
        "sys-short.dic": sys_dic[:-1],
        "sys-dsize-odd.dic": patched(sys_dic, 24, "<I", struct.unpack_from("<I", sys_dic, 24)[0] + 4),
        "sys-tsize-odd.dic": patched(sys_dic, 28, "<I", struct.unpack_from("<I", sys_dic, 28)[0] + 8),
        "char-3.bin": char_bin[:3],
        "char-n0.bin": patched(char_bin, 0, "<I", 0),
        "char-long.bin": char_bin + b"\0",
        "matrix-3.bin": matrix_bin[:3],
        "matrix-l0.bin": patched(matrix_bin, 0, "<H", 0),
        "matrix-r0.bin": patched(matrix_bin, 2, "<H", 0),
        "matrix-long.bin": matrix_bin + b"\0",
        "empty.txt": b"",
    }
    for field, offset in (("entries", 12), ("left", 16), ("right", 20), ("dsize", 24), ("tsize", 28),
                          ("fsize", 32)):
        files[f"sys-{field}0.dic"] = patched(sys_dic, offset, "<I", 0)
    for name, data in files.items():
        write(os.path.join(out, name), bytes(data))

    def copy_dir(name):
        target = os.path.join(out, name)
        shutil.copytree(small_dir, target)
        return target

    mismatch = copy_dir("mismatch")
    write(os.path.join(mismatch, "matrix.bin"), struct.pack("<HH", 6, 6) + b"\0" * (2 * 36))
    odd = copy_dir("oddcategory")
    # U+2603 gets category index 20 (past the names), belonging to it, one character long.
    count = struct.unpack_from("<I", char_bin, 0)[0]
    odd_chars = patched(char_bin, 4 + 32 * count + 4 * 0x2603, "<I", (1 << 20) | (20 << 18) | (1 << 26))
    greek = 4 + 32 * [c[0] for c in CATEGORIES].index("GREEK")
    odd_chars[greek:greek + 5] = b"GREEX"
    write(os.path.join(odd, "char.bin"), bytes(odd_chars))

    tokens = [(0, 0, 10, 0), (0, 0, 20, 0)]
    tries = {
        # "a" leads to a state below the array.
        "below-zero": lexicon(key_a(-1, to_state=-200), tokens),
        # The terminal of "a" has base -2^31: value 2^31 - 1, a range far past the records.
        "min-base": lexicon(key_a(-2**31), tokens),
        # The terminal of "a" claims three records from record 0; only two exist.
        "past-records": lexicon(key_a(-((0 << 8) | 3) - 1), tokens),
    }
    for name, data in tries.items():
        write(os.path.join(out, "trie", name, "sys.dic"), data)


def main():
    root = os.path.join(sys.argv[1], "japanese")
    shutil.rmtree(root, ignore_errors=True)
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "small"))
        os.makedirs(os.path.join(work, "ipadic"))
        small(os.path.join(work, "small"), os.path.join(root, "small"))
        ipadic(os.path.join(work, "ipadic"), os.path.join(root, "ipadic"))
    broken(os.path.join(root, "small"), os.path.join(root, "broken"))
    write(os.path.join(root, "stamp"), b"")


if __name__ == "__main__":
    main()
