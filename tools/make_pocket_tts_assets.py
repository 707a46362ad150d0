"""PocketTTS pack files for the tests: unigram tokenizer models written in the protocol-buffer
wire format, and a constants_bin folder with voice files (good ones and one broken file per
check of the loader)."""
import json
import os
import struct
import sys

import numpy as np

BOUNDARY = "\u2581"


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire_type, payload=b""):
    tag = varint((number << 3) | wire_type)
    if wire_type == 2:
        return tag + varint(len(payload)) + payload
    return tag + payload


def piece(text, score, kind=1, raw=None):
    """One SentencePiece message: text (field 1), score (field 2), type (field 3)."""
    body = raw if raw is not None else text.encode("utf-8")
    return field(1, 2, body) + field(2, 5, struct.pack("<f", score)) + field(3, 0, varint(kind))


def byte_pieces():
    return [("<0x%02X>" % b, 0.0, 6) for b in range(256)]


def character_pieces(score=-1.0):
    """Every printable ASCII character and the boundary mark at one score: a text without word
    pieces costs one token per character plus the leading mark."""
    return [(BOUNDARY, score, 1)] + [(chr(c), score, 1) for c in range(0x21, 0x7F)]


def vocabulary():
    pieces = [("<unk>", 0.0, 2), ("<s>", 0.0, 3), ("</s>", 0.0, 3)]
    pieces += byte_pieces()
    pieces += character_pieces()
    pieces += [(BOUNDARY + "hello", -1.5, 1), (BOUNDARY + "the", -1.2, 1),
               (BOUNDARY + "dup", -1.0, 1), (BOUNDARY + "dup", -1.0, 1),
               ("zzzz", -25.5, 1)]
    return pieces


def model(pieces, before=b"", after=b""):
    return before + b"".join(field(1, 2, piece(*p)) for p in pieces) + after


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tokenizer_models(root):
    pieces = vocabulary()
    # trainer settings (field 2) and normalizer settings (field 3) before, a varint field, a
    # fixed64 field and field 1 with a non-message wire type after.
    before = field(2, 2, field(1, 2, b"trainer") + field(3, 0, varint(4001))) + field(3, 2, field(1, 2, b"nmt"))
    after = field(5, 0, varint(300)) + field(6, 1, b"\0" * 8) + field(1, 0, varint(7))
    write(os.path.join(root, "full.model"), model(pieces, before, after))
    write(os.path.join(root, "plain.model"), model(pieces))
    no_bytes = [p for p in pieces if not p[0].startswith("<0x")]
    write(os.path.join(root, "no_bytes.model"), model(no_bytes))
    write(os.path.join(root, "positive.model"), model([(BOUNDARY, 1.0, 1), ("a", 2.0, 1), ("b", 0.5, 1)]))
    write(os.path.join(root, "empty.model"), b"")
    # Ties (unknown step -16): "a" as the longer piece or as two (-2 both); "qx" as one piece or as
    # "▁", "q" and an unknown step (-6 both).
    write(os.path.join(root, "tie.model"),
          model([(BOUNDARY, -1.0, 1), ("a", -1.0, 1), (BOUNDARY + "a", -2.0, 1), ("q", 11.0, 1),
                 ("r", -5.0, 1), (BOUNDARY + "qx", -6.0, 1)]))

    good = model(pieces[:300])
    cut_at = len(model(pieces[:299])) + 3  # inside the 300th piece
    write(os.path.join(root, "cut.model"), good[:cut_at])
    write(os.path.join(root, "wire_type_3.model"),
          model(pieces[:5]) + field(1, 2, piece("x", -1.0) + varint((4 << 3) | 3)))
    write(os.path.join(root, "invalid_utf8.model"),
          model(pieces[:5]) + field(1, 2, piece("", -1.0, raw=b"\xc3\x28")))
    write(os.path.join(root, "long_varint.model"), varint(1 << 3 | 2) + b"\xff" * 10)


def main():
    out = os.path.join(sys.argv[1], "pocket-tts")
    tokenizer_models(os.path.join(out, "tokenizer"))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
