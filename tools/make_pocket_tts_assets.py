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


def safetensors(tensors, extra=(), header_length=None):
    """tensors: (name, dtype, shape, data bytes) laid out in order; extra: (name, value) members
    written first as they are. header_length overrides the stored length."""
    header = dict(extra)
    data = b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    text = json.dumps(header).encode("utf-8")
    length = len(text) if header_length is None else header_length
    return struct.pack("<Q", length) + text + data


def layer(index, seq, offset, dtype="F32", offset_dtype="I64", offset_shape=(1,), scale=1.0):
    count = 2 * seq * 16 * 64
    cache = (np.arange(count, dtype=np.float32) * np.float32(scale) + np.float32(index)).tobytes()
    return [("transformer.layers.%s.self_attn/cache" % index, dtype, [2, 1, seq, 16, 64], cache),
            ("transformer.layers.%s.self_attn/offset" % index, offset_dtype, list(offset_shape),
             struct.pack("<q", offset))]


def layers(count, seq, offset=None):
    out = []
    for i in range(count):
        out += layer(i, seq, seq if offset is None else offset, scale=1e-3)
    return out


def voices(folder):
    def voice(name, data):
        write(os.path.join(folder, name + ".safetensors"), data)

    ignored = [("__metadata__", {"format": "pt"}), ("note", "a plain string")]
    others = [("speaker.weight", "F32", [2], struct.pack("<2f", 1, 2)),
              ("transformer.layers.0.self_attn/other", "F32", [1], struct.pack("<f", 3)),
              ("transformer.layers.x.self_attn/cache", "F32", [1], struct.pack("<f", 3))]
    voice("alba", safetensors(layers(6, 125) + others, ignored))
    voice("deep", safetensors(layers(24, 2, offset=7)))
    voice("small", b"\0" * 7)
    voice("overflow", struct.pack("<Q", 100) + b"{" * 42)
    voice("huge_header", struct.pack("<Q", 1 << 63) + b"{}")
    write(os.path.join(folder, "bad_json.safetensors"), struct.pack("<Q", 9) + b"{not json")
    write(os.path.join(folder, "not_object.safetensors"), struct.pack("<Q", 5) + b"[1,2]")

    def entry(name, value):
        text = json.dumps({name: value}).encode()
        return struct.pack("<Q", len(text)) + text + b"\0" * 16

    voice("malformed_entry", entry("t", {"dtype": 5, "shape": [1], "data_offsets": [0, 4]}))
    voice("three_offsets", entry("t", {"dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8]}))
    voice("bad_shape", entry("t", {"dtype": "F32", "shape": ["a"], "data_offsets": [0, 4]}))
    voice("bad_offsets", entry("t", {"dtype": "F32", "shape": [1], "data_offsets": ["x", 4]}))
    voice("negative_span", entry("t", {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}))
    voice("tensor_overflow", entry("t", {"dtype": "F32", "shape": [1], "data_offsets": [0, 17]}))
    voice("offset_wrap", entry("t", {"dtype": "F32", "shape": [1], "data_offsets": [0, (1 << 63) - 1]}))
    voice("no_cache", safetensors([l for l in layers(2, 1) if l[0].endswith("offset")]))
    voice("gap", safetensors(layer(0, 1, 1) + layer(1, 1, 1) + layer(3, 1, 1)))
    voice("differ", safetensors(layer(0, 1, 1) + layer(1, 1, 1)[:1]))
    voice("cache_shape", safetensors([("transformer.layers.0.self_attn/cache", "F32", [2, 1, 3, 16, 63], b""),
                                      layer(0, 1, 1)[1]]))
    voice("mismatch", safetensors(layer(0, 125, 125) + layer(1, 124, 124)))
    voice("f16", safetensors(layer(0, 1, 1) + layer(1, 1, 1, dtype="F16")))
    voice("i32", safetensors(layer(0, 1, 1, offset_dtype="I32")))
    voice("offset_shape", safetensors(layer(0, 1, 1, offset_shape=(2,))))
    voice("short_offset", safetensors([layer(0, 1, 1)[0],
                                       ("transformer.layers.0.self_attn/offset", "I64", [1], b"\1\0\0\0")]))
    voice("empty_span", safetensors([("transformer.layers.0.self_attn/cache", "F32", [2, 1, 125, 16, 64], b""),
                                     layer(0, 1, 9)[1]]))
    text = json.dumps({"transformer.layers.0.self_attn/cache": {"dtype": "F32", "shape": [2.7, 1, 3, 16, 64],
                                                                "data_offsets": [0, 2 * 3 * 1024 * 4]},
                       "transformer.layers.0.self_attn/offset": {"dtype": "I64", "shape": [1],
                                                                 "data_offsets": [2 * 3 * 1024 * 4,
                                                                                  2 * 3 * 1024 * 4 + 8]}}).encode()
    voice("fraction", struct.pack("<Q", len(text)) + text + b"\0" * (2 * 3 * 1024 * 4) + struct.pack("<q", 3))
    # "01" and "+1" name layer 1; the later member wins.
    voice("renumbered", safetensors(layer(0, 1, 1) + layer("01", 1, 5) + layer("+1", 1, 6)))


def floats(count, start=0.0):
    return (np.arange(count, dtype=np.float32) * np.float32(0.5) + np.float32(start)).tobytes()


def packs(root):
    tokenizer = model(vocabulary())
    full = os.path.join(root, "pack", "constants_bin")
    write(os.path.join(full, "bos_emb.bin"), floats(32))
    write(os.path.join(full, "text_embed_table.bin"), floats(4001 * 1024))
    write(os.path.join(full, "tokenizer.model"), tokenizer)
    write(os.path.join(full, "bos_before_voice.bin"), floats(1024, 1.0))
    voices(full)

    def pack(name, bos=floats(32), table=floats(1024), model_bytes=tokenizer, bos_before=None):
        folder = os.path.join(root, "packs", name, "constants_bin")
        os.makedirs(folder, exist_ok=True)
        for file, data in (("bos_emb.bin", bos), ("text_embed_table.bin", table), ("tokenizer.model", model_bytes),
                           ("bos_before_voice.bin", bos_before)):
            if data is not None:
                write(os.path.join(folder, file), data)

    pack("minimal")
    pack("bos_130", bos=floats(32) + b"\1\2")
    pack("bos_132", bos=floats(33))
    pack("table_0", table=b"")
    pack("table_3", table=b"\0\0\0")
    pack("table_ragged", table=floats(1025))
    pack("no_bos", bos=None)
    pack("no_table", table=None)
    pack("no_tokenizer", model_bytes=None)
    pack("bad_tokenizer", model_bytes=tokenizer[:100])
    pack("bos_before_short", bos_before=floats(1023))


def main():
    out = os.path.join(sys.argv[1], "pocket-tts")
    tokenizer_models(os.path.join(out, "tokenizer"))
    packs(out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
