/*
 * A small protocol-buffer reader for a SentencePiece model. parse walks the top-level message,
 * turning each length-delimited field 1 into a Piece and skipping every other field by its wire
 * type. parsePiece reads field 1 as the UTF-8 piece text and field 2 as a 32-bit float score. Each
 * length-delimited field is read through its own bounded Reader, and every failure throws a
 * ParseError whose message comes from describe.
 */
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "Base/TextUnits.hpp"

namespace sonalith::SentencePieceProto {

namespace {

const char* describe(ParseError::Kind kind) {
  switch (kind) {
    case ParseError::Kind::invalidData: return "SentencePiece model is not valid protocol-buffer data";
    case ParseError::Kind::unexpectedEnd: return "SentencePiece model ends unexpectedly";
    case ParseError::Kind::invalidUtf8: return "SentencePiece model has a piece that is not UTF-8";
  }
  return "SentencePiece model is malformed";
}

// A cursor over one message; every read stays inside [pos, end).
struct Reader {
  const uint8_t* data;
  size_t pos;
  size_t end;

  bool atEnd() const { return pos >= end; }

  // Decodes base-128, low group first, for at most 10 bytes: 0xAC 0x02 gives 44 + (2 << 7) = 300.
  // The tenth byte may only supply bit 63, and a continuation bit there is rejected.
  uint64_t varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= end) throw ParseError(ParseError::Kind::unexpectedEnd);
      const uint8_t byte = data[pos++];
      if (i == 9) {
        if (byte & 0x80) throw ParseError(ParseError::Kind::invalidData);
        return value | (uint64_t(byte & 1) << 63);
      }
      value |= uint64_t(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) return value;
    }
    return value;
  }

  void skipBytes(uint64_t count) {
    // Comparing with end - pos instead of pos + count keeps a huge length from overflowing.
    if (count > end - pos) throw ParseError(ParseError::Kind::unexpectedEnd);
    pos += static_cast<size_t>(count);
  }

  // The bounds of a length-delimited field's contents; the cursor moves past them.
  Reader delimited() {
    const uint64_t length = varint();
    const size_t begin = pos;
    skipBytes(length);
    return Reader{data, begin, pos};
  }

  // Only wire types 0, 1, 2 and 5 can be skipped; group types and unknown ones are rejected.
  void skip(uint32_t wireType) {
    switch (wireType) {
      case 0: varint(); return;
      case 1: skipBytes(8); return;
      case 2: skipBytes(varint()); return;
      case 5: skipBytes(4); return;
      default: throw ParseError(ParseError::Kind::invalidData);
    }
  }
};

Piece parsePiece(Reader reader) {
  Piece piece;
  while (!reader.atEnd()) {
    const uint64_t tag = reader.varint();
    const auto wireType = static_cast<uint32_t>(tag & 7);
    const uint64_t field = tag >> 3;
    if (field == 1 && wireType == 2) {
      const Reader text = reader.delimited();
      std::string_view bytes(reinterpret_cast<const char*>(text.data + text.pos), text.end - text.pos);
      if (!isValidUtf8(bytes)) throw ParseError(ParseError::Kind::invalidUtf8);
      piece.piece.assign(bytes);
    } else if (field == 2 && wireType == 5) {
      if (reader.end - reader.pos < 4) throw ParseError(ParseError::Kind::unexpectedEnd);
      uint32_t bits = 0;
      // Bytes are assembled from index 3 down to 0, reading the field as little-endian regardless
      // of host byte order.
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | reader.data[reader.pos + i];
      piece.score = std::bit_cast<float>(bits);
      reader.pos += 4;
    } else {
      reader.skip(wireType);
    }
  }
  return piece;
}

}  // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::vector<Piece> parse(std::span<const uint8_t> data) {
  std::vector<Piece> pieces;
  Reader reader{data.data(), 0, data.size()};
  while (!reader.atEnd()) {
    const uint64_t tag = reader.varint();
    const auto wireType = static_cast<uint32_t>(tag & 7);
    // Pieces are appended in the order they appear in the data.
    if ((tag >> 3) == 1 && wireType == 2) {
      pieces.push_back(parsePiece(reader.delimited()));
    } else {
      reader.skip(wireType);
    }
  }
  return pieces;
}

}  // namespace sonalith::SentencePieceProto
