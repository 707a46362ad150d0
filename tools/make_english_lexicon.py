"""Writes the English lexicon caches into <testdata>/english:

- small/us_lexicon_cache.json: the phonemizer's cases: letters A-Z (case-sensitive, so "A" and
  "a" differ), cat/dog/boss (voiceless, voiced and sibilant endings), the compound ice-cream with
  its parts, 'twas, AI and US listed as words (spelled all the same), the four-letter acronym
  NASA, and one token "X9" outside the usual set for the filtering cases.
- large/us_lexicon_cache.json: about 100 000 generated words over a small phoneme set, every
  word of the benchmark's sentences among them, for the benchmark.
"""
import json
import os
import random
import sys

LETTERS = {
    "A": "eɪ", "B": "bi", "C": "si", "D": "di", "E": "i", "F": "ɛf", "G": "ʤi", "H": "eɪʧ", "I": "aɪ",
    "J": "ʤeɪ", "K": "keɪ", "L": "ɛl", "M": "ɛm", "N": "ɛn", "O": "oʊ", "P": "pi", "Q": "kju", "R": "ɑɹ",
    "S": "ɛs", "T": "ti", "U": "ju", "V": "vi", "W": "dʌbəlju", "X": "ɛks", "Y": "waɪ", "Z": "zi",
}

SMALL_LOWER = {
    "cat": ["k", "æ", "t"], "dog": ["d", "ɔ", "ɡ"], "boss": ["b", "ɔ", "s"],
    "ice-cream": ["ˈ", "a", "ɪ", "s", "k", "ɹ", "i", "m"], "ice": ["a", "ɪ", "s"], "cream": ["k", "ɹ", "i", "m"],
    "'twas": ["t", "w", "ʌ", "z"], "ai": ["a", "ɪ"], "us": ["ʌ", "s"], "nasa": ["n", "æ", "s", "ə"],
    "hello": ["h", "ə", "l", "o", "ʊ"], "odd": ["X9", "ɑ", "d"],
}

# The benchmark's words (its sentences are made of these and numbers).
BENCH_WORDS = ("the a at in on of and to by we it is was were meet met bought paid sold cost costs "
               "dollars people pages miles minutes seconds years cats dogs chapter room train leaves "
               "arrives pm am point over about nearly only more than".split())
PHONES = ["p", "b", "t", "d", "k", "ɡ", "f", "v", "s", "z", "m", "n", "l", "ɹ", "w", "j", "h",
          "æ", "ɑ", "ə", "ɪ", "i", "ʊ", "u", "ɛ", "ʌ", "ˈ", "ˌ"]
NUMBER_WORDS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                "fifteen sixteen seventeen eighteen nineteen twenty thirty forty fifty sixty seventy "
                "eighty ninety hundred thousand million first second third fourth fifth sixth seventh "
                "eighth ninth tenth eleventh twelfth thirteenth twentieth thirtieth oh o'clock nineties "
                "eighties seventies minus").split()



def write(path, payload):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f, ensure_ascii=False, sort_keys=True)


def main():
    out = os.path.join(sys.argv[1], "english")
    case_sensitive = {k: list(v) for k, v in LETTERS.items()}
    write(os.path.join(out, "small", "us_lexicon_cache.json"), {"lower": SMALL_LOWER, "caseSensitive": case_sensitive})

    rng = random.Random(50)
    lower = {}
    for w in BENCH_WORDS + NUMBER_WORDS + list("abcdefghijklmnopqrstuvwxyz"):
        lower[w] = [rng.choice(PHONES) for _ in range(max(2, len(w) - 1))]
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    while len(lower) < 100_000:
        w = "".join(rng.choice(alphabet) for _ in range(rng.randint(3, 10)))
        lower.setdefault(w, [rng.choice(PHONES) for _ in range(len(w))])
    write(os.path.join(out, "large", "us_lexicon_cache.json"), {"lower": lower, "caseSensitive": case_sensitive})
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
