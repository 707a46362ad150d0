"""Writes the French and Spanish lexicon caches into <testdata>/romance:

- small/fr_lexicon_cache.json: the French front end's cases: h aspiré words (one listed twice),
  aujourd'hui, the words of the liaison and elision examples, a lower-case and a capitalized
  "caseSensitive" key, and "noel" in both maps.
- small/es_lexicon_cache.json: bebe (first phone adapts), a stressed function word "de", a
  capitalized "caseSensitive" key (never reached) and "luz" in both maps.
- large/fr_lexicon_cache.json, large/es_lexicon_cache.json: about 100 000 generated entries each,
  the benchmark's words among them.
"""
import json
import os
import random
import sys

FR_LOWER = {
    "bonjour": "bɔ̃ʒˈuʁ", "le": "lə", "monde": "mˈɔ̃d", "les": "le", "amis": "amˈi", "ami": "amˈi",
    "homme": "ˈɔm", "héros": "eʁˈo", "haricot": "aʁikˈo", "aujourd'hui": "oʒuʁdɥˈi", "je": "ʒə",
    "pense": "pˈɑ̃s", "à": "a", "lui": "lɥi", "grand": "ɡʁˈɑ̃", "bon": "bˈɔ̃", "arc": "aʁk", "en": "ɑ̃",
    "ciel": "sjɛl", "a": "a", "il": "il", "suis": "sɥi", "vous": "vu", "avez": "avˈe", "des": "de",
    "enfants": "ɑ̃fˈɑ̃", "dis": "dˈi", "moi": "mwa", "nous": "nu", "allons": "alˈɔ̃", "petit": "pətˈi",
    "noel": "nɔˈɛl", "ce": "sə", "que": "kə", "va": "vˈa",
}
FR_CASE_SENSITIVE = {"zut": "zˈyt", "Paris": "paʁˈi", "noel": "noˈɛl"}
FR_H_ASPIRE = ["héros", "haricot", "héros"]

ES_LOWER = {"bebe": "bˈebe", "de": "dˈeː", "luz": "lˈuθ"}
ES_CASE_SENSITIVE = {"Casa": "kˈAsa", "luz": "lˈuθː"}

# The benchmarks' words: the French sentences are made of these (a few are left out of the large
# lexicon, so they go through the fallback); the Spanish ones half from the lexicon, half by rule.
FR_BENCH = ("le la les un une des de du et est il elle nous vous ils sont ont fait grand petit homme "
            "femme enfant enfants ami amis maison ville jour nuit temps monde pays voiture travail "
            "parle mange regarde aime trouve donne pense va vient avec pour dans sur sous chez très "
            "bien aussi toujours jamais encore beaucoup").split()
FR_MISSING = "anticonstitutionnellement brouhaha chuchotement".split()
ES_BENCH = ("el la los las un una de del y en con por para que es son fue casa perro gato ciudad "
            "tiempo mundo día noche hombre mujer niño amigo calle coche trabajo habla come mira "
            "quiere busca tiene muy bien siempre nunca también mucho").split()
FR_PHONES = ["p", "b", "t", "d", "k", "ɡ", "f", "v", "s", "z", "ʃ", "ʒ", "m", "n", "l", "ʁ", "j", "w",
             "a", "e", "ɛ", "i", "o", "ɔ", "u", "y", "ø", "œ", "ə", "ɑ̃", "ɔ̃", "ɛ̃"]
ES_PHONES = ["p", "b", "t", "d", "k", "ɡ", "f", "θ", "s", "x", "ʧ", "m", "n", "ɲ", "l", "ʎ", "ɾ", "r",
             "a", "e", "i", "o", "u", "j", "w"]


def pieces(text):
    # Stored as a list of pieces, as the engine's files are; the loader joins them.
    return [text[i:i + 2] for i in range(0, len(text), 2)] if text else []


def write(path, payload):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f, ensure_ascii=False, sort_keys=True)


def generated(rng, words, phones, letters):
    def say(n):
        body = [rng.choice(phones) for _ in range(n)]
        body.insert(rng.randrange(len(body)), "ˈ")
        return "".join(body)
    lower = {w: [say(max(2, len(w) - 1))] for w in words}
    while len(lower) < 100_000:
        w = "".join(rng.choice(letters) for _ in range(rng.randint(3, 11)))
        lower.setdefault(w, [say(len(w))])
    return lower


def main():
    out = os.path.join(sys.argv[1], "romance")
    write(os.path.join(out, "small", "fr_lexicon_cache.json"),
          {"lower": {k: pieces(v) for k, v in FR_LOWER.items()},
           "caseSensitive": {k: pieces(v) for k, v in FR_CASE_SENSITIVE.items()},
           "hAspire": FR_H_ASPIRE})
    write(os.path.join(out, "small", "es_lexicon_cache.json"),
          {"lower": {k: pieces(v) for k, v in ES_LOWER.items()},
           "caseSensitive": {k: pieces(v) for k, v in ES_CASE_SENSITIVE.items()}})

    rng = random.Random(51)
    fr = generated(rng, FR_BENCH, FR_PHONES, "abcdefghijklmnopqrstuvwxyzéèàç")
    for w in FR_MISSING:
        fr.pop(w, None)
    write(os.path.join(out, "large", "fr_lexicon_cache.json"), {"lower": fr, "caseSensitive": {}, "hAspire": ["héros"]})
    es = generated(rng, ES_BENCH[::2], ES_PHONES, "abcdefghijklmnopqrstuvwxyzñáéíóú")
    write(os.path.join(out, "large", "es_lexicon_cache.json"), {"lower": es})
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
