"""Writes a stand-in for the pinned cleanup model into <testdata>/cleanup:

tesselor/       the six files of the pinned model folder: chat_template.jinja, config.json,
                model.safetensors with its model.safetensors.index.json, tokenizer.json and
                tokenizer_config.json. The tokenizer is a byte-level BPE learned here; the model
                is a successor model (layers that add nothing, a head that maps each token to a
                chosen next one) wired so that greedy decoding after the cleanup engine's prompt
                answers ANSWER and stops.
tesselor.json   what a test's pinned model needs: a revision, each file's name, size and SHA-256
                digest in the pinned order, and the expected answer.
"""
import hashlib
import json
import os
import shutil
import sys

import regex

import make_language_models as lm
import make_tokenizer_fixtures as tok

OUT = os.path.join(sys.argv[1], "cleanup")
FOLDER = os.path.join(OUT, "tesselor")

# The engine's fixed system message and template variable; the user message does not matter,
# since a successor model looks only at the last token of the prompt.
SYSTEM = "Clean up this dictation."
ANSWER = "Let's meet on Tuesday at three."

CORPUS = """
so um let's meet on tuesday at three I think. Let's meet on Tuesday at three.
The meeting notes are ready, and we will send them before the call on Monday.
Please clean up this dictation and keep the meaning. Thanks, see you then.
""" * 4

MERGES = 300
FILES = ["chat_template.jinja", "config.json", "model.safetensors", "model.safetensors.index.json",
         "tokenizer.json", "tokenizer_config.json"]


def added_tokens(first_id):
    names = [("<|end_of_text|>", True), ("<|turn_start|>", True), ("<|turn_end|>", True),
             ("<think>", False), ("</think>", False)]
    return [{"id": first_id + i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": special} for i, (content, special) in enumerate(names)]


def tokenizer_spec():
    pieces = []
    for line in CORPUS.split("\n"):
        pieces += [m.group() for m in regex.finditer(tok.BYTE_LEVEL_PATTERN, line)]
    # A token of its own for the blank line after the empty reasoning block, so that the answer
    # follows only a prompt rendered with thinking switched off.
    pieces += ["\n\n"] * 20
    vocab, merges = tok.learn(pieces, MERGES)
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True}
    return tok.bpe_tokenizer(vocab, merges, added_tokens(len(vocab)), {"type": "NFC"}, byte_level, byte_level,
                             byte_level)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(FOLDER)
    spec = tokenizer_spec()
    with open(os.path.join(tok.HERE, "tokenizer_templates", "reasoning.jinja"), encoding="utf-8") as f:
        template = f.read()
    with open(os.path.join(FOLDER, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(spec, f, ensure_ascii=False)
    with open(os.path.join(FOLDER, "chat_template.jinja"), "w", encoding="utf-8") as f:
        f.write(template)
    lm.write_json(os.path.join(FOLDER, "tokenizer_config.json"), {
        "model_max_length": 4096, "clean_up_tokenization_spaces": False, "bos_token": None,
        "eos_token": "<|turn_end|>", "pad_token": "<|end_of_text|>", "unk_token": None})

    # The prompt as the engine's chat renders it; its last token starts the answer's chain.
    ref = tok.Reference(spec)
    ids = {t["content"]: t["id"] for t in spec["added_tokens"]}
    messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "so um hello"}]
    render = tok.render_templates().from_string(template).render
    start = ref.encode(render(messages=messages, tools=None, add_generation_prompt=True, enable_thinking=False), False)[-1]
    thinking = ref.encode(render(messages=messages, tools=None, add_generation_prompt=True), False)[-1]
    if thinking == start:
        raise SystemExit("a prompt with thinking on ends in the same token")
    answer = ref.encode(ANSWER, False)
    eos = ids["<|turn_end|>"]
    chain = [start] + answer + [eos]
    if len(set(chain)) != len(chain):
        raise SystemExit(f"the answer's tokens repeat or meet the prompt's last one: {chain}")
    assert ref.decode(answer, True) == ANSWER

    vocab = len(spec["model"]["vocab"]) + len(spec["added_tokens"])
    model = lm.successor_spec("qwen3", vocab, qk_norm=True)
    next_of = dict(zip(chain, chain[1:]))
    tensors = lm.successor_tensors(model, next_of, {t: d for d, t in enumerate(chain[:-1])})
    config = lm.config_for(model, eos)
    config["max_position_embeddings"] = 4096
    lm.write_json(os.path.join(FOLDER, "config.json"), config)
    lm.write_safetensors(os.path.join(FOLDER, "model.safetensors"), tensors)
    lm.write_json(os.path.join(FOLDER, "model.safetensors.index.json"), {
        "metadata": {}, "weight_map": {name: "model.safetensors" for name in sorted(tensors)}})

    files = [{"name": n, "size": os.path.getsize(os.path.join(FOLDER, n)), "sha256": sha256(os.path.join(FOLDER, n))}
             for n in FILES]
    revision = hashlib.sha1("".join(f["sha256"] for f in files).encode()).hexdigest()
    lm.write_json(os.path.join(OUT, "tesselor.json"), {"revision": revision, "files": files, "answer": ANSWER})


if __name__ == "__main__":
    main()
