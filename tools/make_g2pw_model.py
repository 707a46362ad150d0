"""Writes testdata/g2pw: the polyphone model's folder.

- vocab.txt: special tokens on arbitrary lines, then one character per line; vocab-crlf.txt with
  CRLF line ends, vocab-nofinal.txt without the final line feed, vocab-nopad.txt without "[PAD]".
- POLYPHONIC_CHARS.txt: tone-marked labels with comments, a repeated line and CR endings.
- g2pw.mlmodelc: "logits" over the sorted labels, a one-hot row chosen by the token at
  target_position and its right neighbour: 行 before 业 reads ㄏㄤˊ (else ㄒㄧㄥˊ), 了 before 解
  reads ㄌㄧㄠˇ (else ㄌㄜ˙), 中 before 奖 reads ㄓㄨㄥˋ; any other token scores every label 0. A wrong
  token offset therefore lands on another character and shows.
- bench/g2pw.mlmodelc: the same answers after the arithmetic of a small BERT-like encoder over the
  512 tokens (shared weights, 4 layers of width 256), whose output enters the logits with weight 0.
"""
import os
import sys
import unicodedata

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "g2pw")
I32, I64, F = TensorProto.INT32, TensorProto.INT64, TensorProto.FLOAT
MAX_LEN = 512

SPECIALS = {3: "[PAD]", 0: "[UNK]", 7: "[CLS]", 5: "[SEP]"}  # line → token, deliberately scattered
CHARS = "行业了解中奖人你好是不长大的一"
CATALOG_LINES = [  # (character, label) as the file lists them
    ("行", "ㄒㄧㄥˊ"), ("行", "ㄏㄤˊ"), ("了", "ㄌㄜ˙"), ("了", "ㄌㄧㄠˇ"), ("行", "ㄏㄤˊ"),
    ("中", "ㄓㄨㄥ"), ("中", "ㄓㄨㄥˋ"), ("长", "ㄔㄤˊ"), ("长", "ㄓㄤˇ"),
]
RULES = {  # (character, right neighbour) → label; None: any other neighbour
    ("行", "业"): "ㄏㄤˊ", ("行", None): "ㄒㄧㄥˊ",
    ("了", "解"): "ㄌㄧㄠˇ", ("了", None): "ㄌㄜ˙",
    ("中", "奖"): "ㄓㄨㄥˋ", ("中", None): "ㄓㄨㄥ",
}


def vocabulary():
    lines, chars = [], iter(CHARS)
    total = len(SPECIALS) + len(CHARS)
    for i in range(total):
        lines.append(SPECIALS[i] if i in SPECIALS else next(chars))
    return lines


def write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def labels():
    return sorted({unicodedata.normalize("NFC", label) for _, label in CATALOG_LINES})


def table(vocab):
    """[V * V, L]: row c * V + r holds the scores for token c followed by token r."""
    ids = {token: i for i, token in enumerate(vocab)}
    order = labels()
    v = len(vocab)
    t = np.zeros((v * v, len(order)), np.float32)
    for (char, neighbour), label in sorted(RULES.items(), key=lambda item: item[0][1] is not None):
        c = ids[char]
        rows = [c * v + r for r in range(v)] if neighbour is None else [c * v + ids[neighbour]]
        for row in rows:
            t[row] = 0.0
            t[row, order.index(label)] = 1.0
    return t


def network(vocab, bench):
    v = len(vocab)
    inits = [numpy_helper.from_array(table(vocab), "table"),
             numpy_helper.from_array(np.array([1], np.int64), "one"),
             numpy_helper.from_array(np.array(v, np.int64), "width"),
             numpy_helper.from_array(np.array([0.0], np.float32), "zero")]
    nodes = [
        helper.make_node("Cast", ["target_position"], ["t"], to=I64),
        helper.make_node("Add", ["t", "one"], ["t1"]),
        helper.make_node("Gather", ["input_ids", "t"], ["c32"], axis=1),
        helper.make_node("Gather", ["input_ids", "t1"], ["r32"], axis=1),
        helper.make_node("Cast", ["c32"], ["c"], to=I64),
        helper.make_node("Cast", ["r32"], ["r"], to=I64),
        helper.make_node("Mul", ["c", "width"], ["cw"]),
        helper.make_node("Add", ["cw", "r"], ["row"]),  # [1, 1]
        helper.make_node("Gather", ["table", "row"], ["picked"], axis=0),  # [1, 1, L]
        helper.make_node("Squeeze", ["picked", "one"], ["answer"]),  # [1, L]
        # The other two inputs take part with weight 0.
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=F),
        helper.make_node("Cast", ["token_type_ids"], ["typef"], to=F),
        helper.make_node("Add", ["maskf", "typef"], ["side"]),
        helper.make_node("ReduceSum", ["side"], ["sidesum"], keepdims=0),
        helper.make_node("Mul", ["sidesum", "zero"], ["nothing"]),
    ]
    last = "nothing"
    if bench:
        width, layers = 256, 4
        rng = np.random.default_rng(5)
        inits += [numpy_helper.from_array((rng.standard_normal((v, width)) * 0.02).astype(np.float32), "embed"),
                  numpy_helper.from_array((rng.standard_normal((width, width)) * 0.02).astype(np.float32), "w"),
                  numpy_helper.from_array((rng.standard_normal((width, 4 * width)) * 0.02).astype(np.float32), "up"),
                  numpy_helper.from_array((rng.standard_normal((4 * width, width)) * 0.02).astype(np.float32), "down")]
        nodes.append(helper.make_node("Gather", ["embed", "input_ids"], ["h0"], axis=0))  # [1, 512, W]
        h = "h0"
        for i in range(layers):
            # Attention-shaped arithmetic: scores over all tokens, then a feed-forward block.
            nodes += [
                helper.make_node("MatMul", [h, "w"], [f"q{i}"]),
                helper.make_node("Transpose", [f"q{i}"], [f"k{i}"], perm=[0, 2, 1]),
                helper.make_node("MatMul", [f"q{i}", f"k{i}"], [f"s{i}"]),
                helper.make_node("Softmax", [f"s{i}"], [f"p{i}"], axis=-1),
                helper.make_node("MatMul", [f"p{i}", f"q{i}"], [f"a{i}"]),
                helper.make_node("MatMul", [f"a{i}", "up"], [f"u{i}"]),
                helper.make_node("Relu", [f"u{i}"], [f"g{i}"]),
                helper.make_node("MatMul", [f"g{i}", "down"], [f"h{i + 1}"]),
            ]
            h = f"h{i + 1}"
        nodes += [helper.make_node("ReduceSum", [h], ["hsum"], keepdims=0),
                  helper.make_node("Mul", ["hsum", "zero"], ["hnothing"]),
                  helper.make_node("Add", ["nothing", "hnothing"], ["both"])]
        last = "both"
    nodes.append(helper.make_node("Add", ["answer", last], ["logits"]))
    count = len(labels())
    inputs = [helper.make_tensor_value_info(name, I32, [1, MAX_LEN])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    inputs.append(helper.make_tensor_value_info("target_position", I32, [1]))
    outputs = [helper.make_tensor_value_info("logits", F, [1, count])]
    manifest = ("sonalith-model-bundle 1\nbackend onnx\n"
                "input input_ids int32 1x%d\ninput attention_mask int32 1x%d\ninput token_type_ids int32 1x%d\n"
                "input target_position int32 1\noutput logits float32 1x%d\n" % (MAX_LEN, MAX_LEN, MAX_LEN, count))
    return model(nodes, inputs, outputs, inits), manifest


def main():
    os.makedirs(OUT, exist_ok=True)
    vocab = vocabulary()
    write_text(os.path.join(OUT, "vocab.txt"), "\n".join(vocab) + "\n")
    write_text(os.path.join(OUT, "vocab-crlf.txt"), "\r\n".join(vocab) + "\r\n")
    write_text(os.path.join(OUT, "vocab-nofinal.txt"), "\n".join(vocab))
    write_text(os.path.join(OUT, "vocab-nopad.txt"), "\n".join(t if t != "[PAD]" else "[PAD" for t in vocab) + "\n")
    endings = ["\r\n", "\r", "\n"]
    catalog = "# characters and their readings\r\n\r\n"
    for i, (char, label) in enumerate(CATALOG_LINES):
        catalog += "%s\t %s%s" % (char, label, endings[i % 3])
    write_text(os.path.join(OUT, "POLYPHONIC_CHARS.txt"), catalog + "  # a trailing comment\n")
    for folder, bench in ((OUT, False), (os.path.join(OUT, "bench"), True)):
        m, manifest = network(vocab, bench)
        testmodels.bundle(os.path.join(folder, "g2pw.mlmodelc"), manifest, {"model.onnx": m})
    with open(os.path.join(OUT, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
