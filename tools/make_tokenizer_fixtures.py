#!/usr/bin/env python3
"""Writes the tokenizer test fixtures into <testdata>/tokenizers.

Two small byte-level BPE tokenizers are learned on the corpus below, each with control tokens and
think tags added. A reference encoder, written here from the format's rules, gives the expected ids
of hard cases; the chat templates of tools/tokenizer_templates are rendered by Jinja into the
expected texts, in the environment chat templates are written for (trim_blocks, lstrip_blocks, loop
controls, raise_exception, a tojson that keeps key order and non-ASCII text).
"""

import collections
import json
import os
import sys
import unicodedata

import jinja2
import jinja2.sandbox
import regex

HERE = os.path.dirname(os.path.abspath(__file__))

CORPUS = """
The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs on.
Please clean up this dictation and keep the meaning. I'm sure you're able to, and we'll see.
They'd said it's fine, but he'll check again tomorrow. Don't worry, we've done this before.
Meeting notes: the budget is 12,500 euros for 2024, and 3.5 percent more in 2025.
Call me at 555 0199 or write to the team before 9 o'clock on Monday.
Café, naïve, résumé, façade, jalapeño, Übermäßig, straße, smörgåsbord, déjà vu.
Größere Änderungen kommen später; voilà, c'est très bien. ¿Dónde está la estación?
日本語のテキストを少し入れておきます。東京は晴れです。中文分词测试，今天天气很好。
한국어 문장도 조금 있습니다. Привет, как дела? Всё хорошо, спасибо.
Emoji: 👍 🎉 👩‍👩‍👧‍👦 ❤️ 🏳️‍🌈 — and the usual punctuation: "quotes", (brackets), [lists]!
def clean(text):
    return text.strip().lower()  # tabs	and    spaces
for i in range(10): print(i * 2)
""" * 3

# The split pattern of the first tokenizer, in the style modern tokenizers use: contractions in any
# case, words with one leading non-letter, single digits, punctuation runs, line ends, spaces.
SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|"
                 r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
# The pattern a ByteLevel pre-tokenizer uses when use_regex is set.
BYTE_LEVEL_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"

MERGES = 420


def byte_chars():
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0x100
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


BYTE_CHARS = byte_chars()
CHAR_BYTES = {c: b for b, c in BYTE_CHARS.items()}


def spelled(text):
    return "".join(BYTE_CHARS[b] for b in text.encode("utf-8"))


# ---- learning merges

def learn(pieces, count):
    words = collections.Counter(tuple(spelled(p)) for p in pieces)
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for word, n in words.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], tuple(-ord(c) for c in kv[0][0] + "\0" + kv[0][1])))[0]
        merges.append(best)
        merged = collections.Counter()
        for word, n in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] += n
        words = merged
    vocab = {BYTE_CHARS[b]: b for b in range(256)}
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    return vocab, merges


# ---- the reference encoder

class Reference:
    def __init__(self, spec):
        self.spec = spec
        model = spec["model"]
        self.vocab = model["vocab"]
        self.ids = {i: t for t, i in self.vocab.items()}
        self.ranks = {}
        for rank, m in enumerate(model["merges"]):
            a, b = m.split(" ") if isinstance(m, str) else m
            self.ranks.setdefault((a, b), rank)
        self.ignore_merges = model.get("ignore_merges", False)
        self.added = spec["added_tokens"]
        self.normalizers = []
        n = spec.get("normalizer")
        stack = [n] if n else []
        while stack:
            item = stack.pop(0)
            if item["type"] == "Sequence":
                stack = item["normalizers"] + stack
            else:
                self.normalizers.append(item["type"])
        self.steps = []
        p = spec.get("pre_tokenizer")
        stack = [p] if p else []
        while stack:
            item = stack.pop(0)
            if item["type"] == "Sequence":
                stack = item["pretokenizers"] + stack
            else:
                self.steps.append(item)
        post = spec.get("post_processor")
        self.template = None
        if post and post["type"] == "TemplateProcessing":
            self.template = []
            for piece in post["single"]:
                if "Sequence" in piece:
                    self.template.append(None)
                else:
                    self.template.extend(post["special_tokens"][piece["SpecialToken"]["id"]]["ids"])

    @staticmethod
    def word_char(c):
        return unicodedata.category(c)[0] in "LN"

    def split_added(self, text, tokens):
        """Leftmost, then longest; a single-word token inside a word stays text."""
        out, segment, pos = [], 0, 0
        while pos < len(text):
            found = None
            for t in sorted(tokens, key=lambda t: -len(t["content"].encode("utf-8"))):
                if text.startswith(t["content"], pos):
                    found = t
                    break
            if not found:
                pos += 1
                continue
            begin, end = pos, pos + len(found["content"])
            if found.get("single_word"):
                if (begin > 0 and self.word_char(text[begin - 1])) or (end < len(text) and self.word_char(text[end])):
                    pos = end
                    continue
            if found.get("lstrip"):
                while begin > segment and regex.match(r"\s", text[begin - 1]):
                    begin -= 1
            if found.get("rstrip"):
                while end < len(text) and regex.match(r"\s", text[end]):
                    end += 1
            if begin > segment:
                out.append(text[segment:begin])
            out.append(found["id"])
            segment = pos = end
        if segment < len(text):
            out.append(text[segment:])
        return out

    def bpe(self, piece):
        if self.ignore_merges and piece in self.vocab:
            return [self.vocab[piece]]
        symbols = list(piece)
        while len(symbols) > 1:
            best, at = None, 0
            for i in range(len(symbols) - 1):
                r = self.ranks.get((symbols[i], symbols[i + 1]))
                if r is not None and (best is None or r < best):
                    best, at = r, i
            if best is None:
                break
            symbols[at:at + 2] = [symbols[at] + symbols[at + 1]]
        return [self.vocab[s] for s in symbols]

    def isolate(self, pattern, pieces):
        out = []
        for piece in pieces:
            at = 0
            for m in regex.finditer(pattern, piece):
                if m.end() == m.start():
                    continue
                if m.start() > at:
                    out.append(piece[at:m.start()])
                out.append(m.group())
                at = m.end()
            if at < len(piece):
                out.append(piece[at:])
        return out

    def encode_segment(self, text):
        pieces, byte_level = [text], False
        for step in self.steps:
            pieces = [p for p in pieces if p]
            if step["type"] == "Split":
                pattern = step["pattern"].get("Regex") or regex.escape(step["pattern"]["String"])
                pieces = self.isolate(pattern, pieces)
            elif step["type"] == "ByteLevel":
                byte_level = True
                if step.get("add_prefix_space", True):
                    pieces = [p if p.startswith(" ") else " " + p for p in pieces]
                if step.get("use_regex", True):
                    pieces = self.isolate(BYTE_LEVEL_PATTERN, pieces)
        ids = []
        for p in pieces:
            if p:
                ids += self.bpe(spelled(p) if byte_level else p)
        return ids

    def encode(self, text, add_special):
        raw = [t for t in self.added if not (t.get("normalized") and self.normalizers)]
        normalized = [t for t in self.added if t.get("normalized") and self.normalizers]
        ids = []
        for part in self.split_added(text, raw):
            if isinstance(part, int):
                ids.append(part)
                continue
            for form in self.normalizers:
                part = unicodedata.normalize(form, part)
            for inner in self.split_added(part, normalized):
                ids += [inner] if isinstance(inner, int) else self.encode_segment(inner)
        if add_special and self.template is not None:
            out = []
            for x in self.template:
                out += ids if x is None else [x]
            return out
        return ids

    def decode(self, ids, skip_special):
        added = {t["id"]: t for t in self.added}
        data = b""
        for i in ids:
            if i in added:
                if not (skip_special and added[i]["special"]):
                    data += added[i]["content"].encode("utf-8")
            elif i in self.ids:
                data += bytes(CHAR_BYTES[c] for c in self.ids[i])
        return data.decode("utf-8", errors="replace")


# ---- the tokenizers

def added_tokens(first_id):
    tokens = [
        ("<|end_of_text|>", True, {}),
        ("<|turn_start|>", True, {}),
        ("<|turn_end|>", True, {}),
        ("<|begin|>", True, {}),
        ("<|tool|>", True, {}),
        ("<|tool|>\n", True, {}),
        ("<think>", False, {}),
        ("</think>", False, {}),
        ("<mask>", True, {"lstrip": True}),
        ("<pad>", True, {"rstrip": True}),
        ("zzz", False, {"single_word": True}),
    ]
    out = []
    for i, (content, special, flags) in enumerate(tokens):
        out.append({"id": first_id + i, "content": content, "single_word": flags.get("single_word", False),
                    "lstrip": flags.get("lstrip", False), "rstrip": flags.get("rstrip", False),
                    "normalized": False, "special": special})
    return out


def bpe_tokenizer(vocab, learned, added, normalizer, pre_tokenizer, post_processor, decoder, **model):
    """A tokenizer.json of a byte-level BPE model; `model` overrides the model's defaults."""
    settings = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                "vocab": vocab, "merges": [a + " " + b for a, b in learned]}
    settings.update(model)
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": normalizer,
            "pre_tokenizer": pre_tokenizer, "post_processor": post_processor, "decoder": decoder, "model": settings}


def regex_split_tokenizer():
    pieces = [m.group() for m in regex.finditer(SPLIT_PATTERN, unicodedata.normalize("NFC", CORPUS))]
    vocab, merges = learn(pieces, MERGES)
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    return bpe_tokenizer(
        vocab, merges, added_tokens(len(vocab)), {"type": "NFC"},
        {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
            dict(byte_level)]},
        dict(byte_level), dict(byte_level))


def prefix_space_tokenizer():
    pieces = []
    for line in CORPUS.split("\n"):
        line = line if line.startswith(" ") else " " + line
        pieces += [m.group() for m in regex.finditer(BYTE_LEVEL_PATTERN, line)]
    vocab, merges = learn(pieces, MERGES)
    added = added_tokens(len(vocab))
    begin = next(t for t in added if t["content"] == "<|begin|>")
    byte_level = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}
    post = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<|begin|>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "<|begin|>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {"<|begin|>": {"id": "<|begin|>", "ids": [begin["id"]], "tokens": ["<|begin|>"]}},
    }
    return bpe_tokenizer(vocab, merges, added, None, dict(byte_level), post, dict(byte_level),
                         continuing_subword_prefix=None, end_of_word_suffix=None, ignore_merges=True,
                         merges=[[a, b] for a, b in merges])


CASES = [
    ("empty", ""),
    ("plain", "The quick brown fox jumps over the lazy dog."),
    ("composed accents", "Café naïve résumé façade"),
    ("decomposed accents", "Cafe\u0301 nai\u0308ve re\u0301sume\u0301"),
    ("combining marks", "a\u0308\u0304 e\u0301\u0327 Z\u0336a\u0337l\u0338g\u0335o"),
    ("zwj emoji", "family 👩‍👩‍👧‍👦 flag 🏳️‍🌈 heart ❤️ ok 👍🏽"),
    ("cjk", "日本語のテキスト、東京は晴れ。中文分词测试"),
    ("hangul and cyrillic", "한국어 문장 Привет, Всё"),
    ("digits", "12345 and 3.14159, 1,000,000 or 0x1F 2024-05-01"),
    ("contractions", "I'm you're he'll they'd it's WE'VE DON'T She'S"),
    ("space runs", "a    b\t\t c   \n   d     "),
    ("crlf", "line1\r\nline2\r\n\r\nline3\r"),
    ("vertical tab", "a\u000bb \u000b c"),
    ("next line", "x\u0085y \u0085\u0085 z"),
    ("mongolian vowel separator", "a\u180eb \u180e c\u180e\u180e"),
    ("other spaces", "a\u00a0b\u2003c\u3000d\u2028e\u202ff"),
    ("added tokens touching text", "hello<|turn_end|>world<|turn_start|>user\nhi<|turn_end|>"),
    ("think tags", "x<think>y</think>z <think>\n\n</think>\n\n"),
    ("lstrip and rstrip", "a   <mask>   b <pad>   c"),
    ("single word", "zzz azzz zzzb zzz! (zzz)"),
    ("longest added token", "<|tool|>\nq <|tool|>r <|tool|>"),
    ("partial added token", "<|turn_sta <|turn_end| <think"),
    ("long word", "Pneumonoultramicroscopicsilicovolcanoconiosis aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
    ("long mixed", "thethethethethethethethethethethethethethethe quickquickquickquickquick"),
    ("code", "def clean(text):\n    return text.strip().lower()  # tabs\tand    spaces\n"),
    ("punctuation", "«quotes» — (brackets) [lists]! ¿qué? ...!!! ???"),
    ("ligature and width", "ﬁne ｆｕｌｌ ⅻ ²"),
]


def render_templates():
    env = jinja2.sandbox.ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                                       extensions=["jinja2.ext.loopcontrols"])

    def tojson(value, indent=None, separators=None, sort_keys=False):
        return json.dumps(value, ensure_ascii=False, indent=indent, separators=separators, sort_keys=sort_keys)

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    return env


TOOLS = [
    {"type": "function", "function": {"name": "get_weather", "description": "Weather for a city — today's",
                                      "parameters": {"type": "object", "properties": {
                                          "city": {"type": "string", "description": "e.g. Zürich"},
                                          "days": {"type": "integer", "minimum": 1}}, "required": ["city"]}}},
    {"type": "function", "function": {"name": "noop", "parameters": {}}},
]

CONVERSATIONS = {
    "dictation": [
        {"role": "system", "content": "Clean up this dictation."},
        {"role": "user", "content": "so um i think we should meet on tuesday at 3 <|x|> ok"},
    ],
    "multi turn": [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "What's 2+2?"},
        {"role": "assistant", "content": "<think>\nsimple sum\n</think>\n\n4"},
        {"role": "user", "content": "And the weather in Zürich?"},
        {"role": "assistant", "content": "",
         "tool_calls": [{"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Zürich", "days": 1}}}]},
        {"role": "tool", "content": "{\"temp\": 21, \"sky\": \"clear\"}"},
        {"role": "tool", "content": "second result"},
        {"role": "assistant", "content": "Clear, 21 °C.", "thoughts": "read the tool output"},
    ],
    "alternating": [
        {"role": "system", "content": "  Be kind.  "},
        {"role": "user", "content": " Hello there "},
        {"role": "assistant", "content": "Hi!"},
        {"role": "user", "content": "Tell me a joke\nplease"},
    ],
    "no system": [
        {"role": "user", "content": "Only a user message, longer than forty characters in all."},
    ],
}

TEMPLATE_CASES = [
    ("turns", "dictation", {"enable_thinking": False}, False),
    ("turns", "dictation", {}, False),
    ("turns", "multi turn", {"enable_thinking": True}, True),
    ("turns", "no system", {"add_generation_prompt": False}, False),
    ("reasoning", "multi turn", {}, True),
    ("reasoning", "multi turn", {"enable_thinking": False}, False),
    ("reasoning", "dictation", {"enable_thinking": False}, False),
    ("alternating", "alternating", {}, False),
    ("alternating", "multi turn", {}, False),
    ("features", "multi turn", {"extra": {"b": 2, "a": [1, "x"]}}, False),
    ("features", "alternating", {}, False),
    ("features", "no system", {}, False),
]

# Small templates on the edges of the language, rendered with no variables but `items` and `text`.
SNIPPETS = [
    "a\n  {# c #}\nb",
    "a\n  {{ 1 }}\nb",
    "a  {% if 1 %}x{% endif %}  \nb",
    "  {% if 1 %}x{% endif %}\n",
    "{% if 1 %}\n  {% if 1 %}\ny{% endif %}{% endif %}",
    "a\r\nb\rc\n",
    "a\n\n",
    "a\n{{ 1 -}}\n\n  b",
    "a\n{%- if 1 %}\n x{% endif %}",
    "x {# c #}\ny",
    "x\n  {%+ if 1 %}y{% endif %}",
    "{% for x in [1] %}\n  {{ x }}\n{% endfor %}\n",
    "{{ missing }}|{{ missing|length }}|{{ missing ~ 1 }}|{{ missing|default('d') }}",
    "{{ [1, 2.5, 'a', none, true, {'k': 'v'}] }} {{ {'a': 1} }} {{ (1, 2) }} {{ () }} {{ (1,) }}",
    "{{ 1e16 }} {{ 1e15 }} {{ 0.00001 }} {{ 7/2 }} {{ 7//2 }} {{ -7//2 }} {{ -7%3 }} {{ 2**10 }} {{ 2**-1 }}",
    "{{ 0.1 + 0.2 }} {{ 1e100 }} {{ 3.0 }} {{ -0.0 }} {{ 1.5e-7 }} {{ 123456789012345678.0 }} {{ 10 % -3 }} {{ 7.5 // 2 }}",
    "{{ 'abc'[::-1] }} {{ [1, 2, 3][1:] }} {{ 'abcdef'[1:5:2] }} {{ [1, 2, 3][-1] }} {{ [1, 2, 3][:-1] }} {{ items[::-2] }}",
    "{{ none }} {{ None }} {{ True }} {{ true }} {{ 3 in [1, 2] }} {{ 'a' in 'abc' }} {{ 'k' in {'k': 1} }} {{ 'a' in missing }}",
    "{% for x in [1, 2, 3] %}{{ loop.index }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.previtem }}{{ loop.nextitem }},{% endfor %}",
    "{% for i in [1, 2] %}{% set x = i %}{{ y|default('u') }}{% set y = i %}{% endfor %}{{ x|default('out') }}",
    "{% if 1 %}{% set z = 5 %}{% endif %}{{ z }}",
    "{% for x in missing %}x{% else %}empty{% endfor %}",
    "{{ missing == missing2 }} {{ missing == none }} {{ none == none }} {{ true + 1 }} {{ 1 == 1.0 }} {{ true == 1 }}",
    "{{ 'ab' * 2 }} {{ [1] * 2 }} {{ 3 * 'x' }}",
    "{{ d.items()|list }} {{ d.values()|list }} {{ d.get('x', 3) }} {{ d.get('a') }} {{ d.get('x') }}",
    "{{ '  a b  '.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ 'a b  c'.split() }}|{{ 'xaxb'.lstrip('x') }}|{{ 'a b c'.split(' ', 1) }}",
    "{{ 'Hello World'.title() }} {{ 'hELLO'.capitalize() }} {{ 'abc'.upper() }} {{ 'ÀÉÎ straße'.lower() }} {{ 'straße'.upper() }}",
    "{{ [3, 1, 2]|sort }} {{ [3, 1, 2]|sort(reverse=true) }} {{ ['b', 'A', 'a']|sort }} {{ [1, 2, 3]|reverse|list }} {{ 'abc'|reverse }}",
    "{{ items|selectattr('a')|list }} {{ items|selectattr('a', 'equalto', 2)|list }} {{ items|rejectattr('a')|list }} {{ items|map(attribute='a')|list }}",
    "{{ ['a', 'b']|map('upper')|join }} {{ [1, 2, 3]|select('odd')|list }} {{ [1, 2, 3]|reject('odd')|list }}",
    "{{ 'x'|default('y') }} {{ ''|default('y') }} {{ ''|default('y', true) }} {{ none|default('y') }}",
    "{{ d|tojson }} {{ d|tojson(indent=2) }} {{ [1, 2]|tojson }} {{ 'a\"<é'|tojson }} {{ 1.0|tojson }} {{ {}|tojson }} {{ []|tojson(indent=2) }}",
    "{{ 'abc'|length }} {{ 'é日'|length }} {{ '日本'[1] }} {{ 3|string ~ 2.0 }} {{ '3'|int + 1 }} {{ 'x'|int }} {{ '2.5'|float }} {{ 2.5|int }}",
    "{{ [1, 2][5] }}|{{ d['zz'] }}|{{ d.zz }}|{{ text[0] }}|{{ none_value[0] }}|{{ none_value.x }}",
    "{% for a, b in [[1, 2], [3, 4]] %}{{ a }}{{ b }}{% endfor %} {% for k, v in d|items %}{{ k }}{{ v }}{% endfor %}",
    "{% macro m(a, b=2) %}[{{ a }}{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, b=3) }}{{ m() }}",
    "{% set ns = namespace(x=1) %}{% for i in range(3) %}{% set ns.x = ns.x + i %}{% endfor %}{{ ns.x }} {{ ns }}",
    "{{ range(3)|list }} {{ range(1, 6, 2)|list }} {{ range(5, 0, -2)|list }}",
    "{% for m in [1, 2, 3, 4] %}{% if m == 2 %}{% continue %}{% endif %}{% if m == 4 %}{% break %}{% endif %}{{ m }}{% endfor %}",
    "{{ 1 if false }}|{{ 'a' if true else 'b' }}|{{ 'x' if none else 'y' if 0 else 'z' }}",
    "{{ text is string }} {{ text is mapping }} {{ [] is iterable }} {{ 3 is number }} {{ 3 is integer }} {{ 3.0 is float }} {{ none is none }} {{ true is boolean }} {{ 4 is even }} {{ 3 is odd }} {{ 6 is divisibleby 3 }} {{ text is defined }} {{ y is undefined }} {{ {} is sequence }} {{ 1 is sameas 1 }} {{ text is eq 'hello' }} {{ true is true }} {{ 'ab' is lower }}",
    "{{ 'a\\nb' }} {{ '\\u00e9' }} {{ '\\x41' }} {{ \"it's\" }} {{ 'say \"hi\"' }}",
    "{{ ['a', 'b']|join(', ') }} {{ [1, 2]|join }} {{ '  x\\n'|trim }}|{{ 'xxaxx'|trim('x') }}",
    "{{ [1, 2, 3]|first }} {{ [1, 2, 3]|last }} {{ 'abc'|first }} {{ {'b': 1, 'A': 2, 'a': 3}|dictsort }} {{ {'b': 1, 'a': 2}|items|list }}",
    "{{ 'hello'|replace('l', 'L') }} {{ 'hello'.replace('l', 'L', 1) }} {{ [1, 1, 2]|unique|list }} {{ [3, 1, 2]|max }} {{ [3, 1, 2]|min }} {{ [1, 2]|sum }}",
    "{{ 'a\\nb'|indent(2) }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent }}",
    "{{ 'abc'.startswith('a') }} {{ 'abc'.endswith(('c', 'x')) }} {{ 'abc'.find('c') }} {{ 'aXbXc'.rsplit('X', 1) }} {{ 'a\\nb\\r\\nc'.splitlines() }}",
    "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ not 1 == 2 }} {{ not text is defined }} {{ -n|abs }} {{ 'a' 'b' }}",
    "{{ {1: 2} }} {{ None|string }}|{{ None|lower }} {{ ['it\\'s', 'a\"b', '\\'\"'] }} {{ 'x\\ty\\u0001z' ~ ['x\\ty\\u0001zé\\u200b'] }}",
    "{{ [1, 2]|length }} {{ {'a': 1}|length }} {{ 'abc'|list }} {{ {'a': 1, 'b': 2}|list }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.567|round(2) }} {{ 7|round }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }} {% set x %}in{{ 1 }}{% endset %}[{{ x }}] {% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}{{ x }}{% endfor %}",
    "{% for i in range(3) %}{{ loop.cycle('a', 'b') }}{% endfor %} {{ 'x' ~ none }} {{ messages[0]['content'] if messages else '' }}",
    "{{ 'ABC'.lower().startswith('a') }} {{ 7.0 }} {{ 7.0|int }} {{ 1e16|int }} {{ 'Ǆungla ǆ'.title() }} {{ 'ǆx'.capitalize() }}",
    # Failures: the C++ side must fail too (the messages are its own).
    "{{ missing.x }}",
    "{{ d.missing.x }}",
    "{{ missing < 1 }}",
    "{{ 1/0 }}",
    "{{ 'a' + 1 }}",
    "{% for x in 5 %}{% endfor %}",
    "{{ 'a'.nope() }}",
    "{{ nope() }}",
    "{% if %}",
    "{% endif %}",
    "{{ 1 + }}",
    "line1\n{{ x | nofilter }}",
    "{% for x in y %}",
    "{{ 'abc'.split('') }}",
    "{{ 5|length }}",
    "{% include 'other.jinja' %}",
    "{{ raise_exception('custom failure') }}",
]


def main():
    out = os.path.join(sys.argv[1], "tokenizers")
    os.makedirs(out, exist_ok=True)

    specs = {"regex-split": regex_split_tokenizer(), "prefix-space": prefix_space_tokenizer()}
    templates = {}
    for name in sorted(os.listdir(os.path.join(HERE, "tokenizer_templates"))):
        with open(os.path.join(HERE, "tokenizer_templates", name), encoding="utf-8") as f:
            templates[name[:-len(".jinja")]] = f.read()

    env = render_templates()
    cases = {"tokenizers": {}, "templates": [], "snippets": [], "chats": []}
    for name, spec in specs.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(spec, f, ensure_ascii=False, indent=2)
        config = {"model_max_length": 4096, "clean_up_tokenization_spaces": False,
                  "eos_token": "<|turn_end|>", "pad_token": "<|end_of_text|>", "unk_token": None}
        if name == "regex-split":
            # The template comes from chat_template.jinja, which wins over the config's.
            config["bos_token"] = None
            config["chat_template"] = "ignored {{ messages }}"
            with open(os.path.join(folder, "chat_template.jinja"), "w", encoding="utf-8") as f:
                f.write(templates["turns"])
        else:
            config["bos_token"] = {"__type": "AddedToken", "content": "<|begin|>", "lstrip": False, "normalized": False,
                                   "rstrip": False, "single_word": False}
            config["chat_template"] = templates["reasoning"]
        with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)

        ref = Reference(spec)
        rows = []
        for label, text in CASES:
            ids = ref.encode(text, False)
            rows.append({"name": label, "text": text, "ids": ids, "ids_special": ref.encode(text, True),
                         "decoded": ref.decode(ids, False), "decoded_skip": ref.decode(ids, True)})
        # A character whose bytes lie in several ids: one id alone decodes to U+FFFD.
        rare = "\u9f98"
        ids = ref.encode(rare, False)
        assert len(ids) > 1, "the rare character should not be one token"
        rows.append({"name": "split character", "text": rare, "ids": ids, "ids_special": ref.encode(rare, True),
                     "decoded": ref.decode(ids[:1], False), "decoded_skip": ref.decode(ids[:1], True), "prefix": 1})
        cases["tokenizers"][name] = rows

        template = templates["turns" if name == "regex-split" else "reasoning"]
        for conversation in ("dictation", "multi turn"):
            context = {"messages": CONVERSATIONS[conversation], "tools": None, "add_generation_prompt": True,
                       "eos_token": "<|turn_end|>", "enable_thinking": False}
            if name == "prefix-space":
                context["bos_token"] = "<|begin|>"
            text = env.from_string(template).render(**context)
            cases["chats"].append({"tokenizer": name, "conversation": conversation, "text": text,
                                   "messages": CONVERSATIONS[conversation], "ids": ref.encode(text, False)})

    for template, conversation, extra, with_tools in TEMPLATE_CASES:
        context = {"messages": CONVERSATIONS[conversation], "tools": TOOLS if with_tools else None,
                   "add_generation_prompt": True, "bos_token": "<|begin|>", "eos_token": "<|turn_end|>"}
        context.update(extra)
        try:
            expected, error = env.from_string(templates[template]).render(**context), None
        except jinja2.exceptions.TemplateError as e:
            expected, error = None, str(e)
        cases["templates"].append({"template": template, "conversation": conversation, "context": context,
                                   "expected": expected, "error": error})

    variables = {"items": [{"a": 1}, {"a": 2}, {"b": 3}], "text": "hello", "d": {"b": [1, 2.5, None, True], "a": "é<"},
                 "n": 3, "none_value": None, "messages": [{"role": "user", "content": "c"}]}
    for source in SNIPPETS:
        try:
            expected, error = env.from_string(source).render(**variables), None
        except Exception as e:  # noqa: BLE001 - any failure is an expected failure
            expected, error = None, str(e)
        cases["snippets"].append({"source": source, "expected": expected, "error": error})
    cases["snippet_variables"] = variables
    cases["template_sources"] = templates

    with open(os.path.join(out, "cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=1)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
