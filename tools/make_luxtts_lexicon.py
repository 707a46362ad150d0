"""LuxTTS front-end data: a small raw-DEFLATE lexicon and aux JSON covering every form, a
140,000-line lexicon for the benchmark, and broken files. Writes <testdata>/luxtts/."""
import json
import os
import sys
import zlib

# word, mid, final, unstr, vowel, pause, start, rvar ("" = absent)
ROWS = [
    ("hello", "həlˈoʊ"), ("world", "wˈɜːld", "", "", "", "wˈɜːldʔ"), ("good", "ɡˈʊd"), ("night", "nˈaɪt"),
    ("wait", "wˈeɪt"), ("what", "wˌʌt", "wˈʌt"), ("dog", "dˈɔɡ"), ("cat", "kˈæt"), ("boss", "bˈɔs"),
    ("ray", "ɹˈeɪ"), ("example", "ɛɡzˈæmpəl"), ("com", "kˈɑːm"), ("a", "ˈeɪ", "", "ɐ"), ("b", "bˈiː"),
    ("the", "ðə", "", "", "ði"), ("record", "ɹˈɛkɚd"), ("will", "wˈɪl"), ("not", "nˈɑːt"), ("i", "ˈaɪ"),
    ("for", "fˈɔː", "", "fəː", "fˈɔːɹ"), ("at", "ˈæt", "", "ət", "ˈæɾ"), ("to", "tˈuː", "", "tə", "tˈuːw"),
    ("it", "ɪt"), ("on", "ɑn"), ("but", "bˈʌt"), ("because", "bɪkˈʌz"), ("well", "wˈɛl", "", "", "", "", "wˌɛl"),
    ("go", "ɡˈoʊ", "", "", "", "", "", "ɡˈoʊw"), ("US", "jˌuːˈɛs"), ("us", "ˈʌs"), ("don't", "dˈoʊnt"),
    ("can't", "kˈænt"), ("o’clock", "əklˈɑːk"), ("rock", "ɹˈɑːk"), ("n", "ˈɛn"), ("roll", "ɹˈoʊl"),
    ("well-known", "wˌɛlnˈoʊn"), ("nasa", "nˈæsə"), ("naïve", "naɪˈiːv"), ("na", "nˈɑː"), ("ve", "vˈiː"),
    ("file", "fˈaɪl"), ("reader", "ɹˈiːdɚ"), ("book", "bˈʊk"), ("model", "mˈɑːdəl"), ("no", "nˈoʊ"),
    ("he", "hˈiː"), ("said", "sˈɛd"), ("quietly", "kwˈaɪətli"), ("one", "wˈʌn"), ("two", "tˈuː"),
    ("five", "fˈaɪv"), ("dollars", "dˈɑːlɚz"), ("of", "ʌv"), ("course", "kˈɔːɹs"), ("as", "æz"),
    ("last", "lˈæst", "lˈæːst"), ("so", "sˈoʊ"), ("long", "lˈɔŋ"), ("new", "nˈuː"), ("york", "jˈɔːɹk"),
    ("this", "ðˈɪs"), ("has", "hˈæz"), ("mister", "mˈɪstɚ"), ("and", "ˈænd"), ("misess", "mˈɪsɪz"),
    ("main", "mˈeɪn"), ("saint", "sˈeɪnt"), ("covid", "kˈoʊvɪd"), ("nineteen", "nˌaɪntˈiːn"),
    # The same word twice: the second line wins.
    ("twice", "fˈɜːst"), ("twice", "twˈaɪs"),
]
FILLERS = 300
LETTERS = {c: n for c, n in zip("abcdefghijklmnoprstuvwxyz", [
    "ˈeɪ", "bˈiː", "sˈiː", "dˈiː", "ˈiː", "ˈɛf", "dʒˈiː", "ˈeɪtʃ", "ˈaɪ", "dʒˈeɪ", "kˈeɪ", "ˈɛl", "ˈɛm",
    "ˈɛn", "ˈoʊ", "pˈiː", "ˈɑːɹ", "ˈɛs", "tˈiː", "jˈuː", "vˈiː", "dˈʌbəljuː", "ˈɛks", "wˈaɪ", "zˈiː"])}
# "q" has no name, for the missing-letter case.

AUX = {
    "phrases": {
        "of course": {"mid": "əvkˈɔːɹs"},
        "at last": {"final": "ətlˈæst"},
        "so long": {"start": "sˌoʊlˈɔŋ"},
        "as well": {"final": "æzwˈɛl", "flags": ["$atend"]},
        "new york": {"midcap": "nˌuːjˈɔːɹk", "final": "nuːjˈɔːɹk", "flags": ["$atend"]},
        "bad mid": {"mid": 5, "final": "bˈædmɪd", "flags": "not a list"},
        "of course not": {"mid": "əvkˌɔːɹsnˈɑːt"},
    },
    "homographs": {"record": {"verb": "ɹɪkˈɔːɹd", "noun": "ɹˈɛkɚd", "past": "ɹɪkˈɔːɹdᵻd"}},
    "flag_set": {
        "verbf": ["will", "i"], "verbsf": ["he"], "nounf": ["this"], "pastf": ["has"],
        "verbextend": ["not"], "pause": ["but"], "brk": ["because"], "allcaps": ["nasa", "fbi"],
        "abbrev": ["fbi"],
    },
    "letters": LETTERS,
}


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def tsv(rows):
    return "".join("\t".join(r) + "\n" for r in rows).encode("utf-8")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(out):
    root = os.path.join(out, "luxtts")
    rows = list(ROWS)
    for i in range(FILLERS):
        rows.append(("filler" + "".join(chr(97 + (i // 26 ** k) % 26) for k in range(2)), "fˈɪlɚ"))
    extra = ("\n\nlonely\n" + "\t".join(["mv", "ˈɛm", "", "", "vˈiː"]) + "\n").encode("utf-8")
    aux = json.dumps(AUX, ensure_ascii=False).encode("utf-8")
    res = os.path.join(root, "resources")
    write(os.path.join(res, "luxtts_en_us_lexicon.tsv.zz"), deflate(tsv(rows) + extra))
    write(os.path.join(res, "luxtts_en_us_g2p_aux.json"), aux)
    # Only the lexicon: the aux resource is missing.
    write(os.path.join(root, "half", "luxtts_en_us_lexicon.tsv.zz"), deflate(tsv(rows)))

    big = [("w%06d" % i, "wˈɜːd%d" % (i % 97), "", "wɚd" if i % 3 == 0 else "", "", "", "", "") for i in range(140000)]
    write(os.path.join(root, "big", "luxtts_en_us_lexicon.tsv.zz"), deflate(tsv(big)))

    broken = os.path.join(root, "broken")
    write(os.path.join(broken, "not-deflate.zz"), b"\xff\xfe\xfd\xfc not a stream")
    write(os.path.join(broken, "truncated.zz"), deflate(tsv(rows))[:40])
    write(os.path.join(broken, "not-utf8.zz"), deflate(b"caf\xe9\tkafe\n"))
    write(os.path.join(broken, "too-large.zz"), deflate(b"\n" * ((64 << 20) + 1)))
    no_letters = {k: v for k, v in AUX.items() if k != "letters"}
    write(os.path.join(broken, "no-letters.json"), json.dumps(no_letters).encode())
    write(os.path.join(broken, "not-object.json"), b"[1, 2]")
    write(os.path.join(broken, "not-json.json"), b"{\"phrases\": ")
    no_brk = json.loads(json.dumps(AUX))
    del no_brk["flag_set"]["brk"]
    write(os.path.join(broken, "no-brk.json"), json.dumps(no_brk).encode())


if __name__ == "__main__":
    main(sys.argv[1])
