// The wire-format reader and the best-score segmentation over generated model files.
#include <gtest/gtest.h>

#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsTestSupport.hpp"

namespace {

using namespace sonalith;
using namespace pocket_tts_testing;
using Ids = std::vector<int>;

TEST(SentencePieceTokenizerTest, EncodesByBestScore) {
  const auto t = tokenizer();
  struct Case {
    const char* text;
    Ids ids;
  } cases[] = {
      {"", {}},
      {" ", {kBoundaryId, kBoundaryId}},
      {"hello", {354}},
      {"hello there", {354, 355, characterId('r'), characterId('e')}},
      {"Hi", {kBoundaryId, characterId('H'), characterId('i')}},
      {"\u00E9", {kBoundaryId, byteId(0xC3), byteId(0xA9)}},
      {"a\u00E9b", {kBoundaryId, characterId('a'), byteId(0xC3), byteId(0xA9), characterId('b')}},
      {"a\tb", {kBoundaryId, characterId('a'), byteId(0x09), characterId('b')}},
      {"dup", {357}},  // the later of two equal pieces
      {"<unk>", {kBoundaryId, 0}},  // control pieces are matched by their text
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
}

TEST(SentencePieceTokenizerTest, WithoutBytePiecesAnUnknownCharacterIsDropped) {
  const auto t = tokenizer("no_bytes.model");
  const int boundary = *t.pieceId("\u2581");
  EXPECT_EQ(t.encode("a\u00E9b"), (Ids{boundary, *t.pieceId("a"), *t.pieceId("b")}));
  EXPECT_EQ(t.encode("\u00E9"), Ids{boundary});
  EXPECT_FALSE(t.byteId(0xC3));
}

TEST(SentencePieceTokenizerTest, TiesKeepTheFirstCandidate) {
  const auto t = tokenizer("tie.model");
  EXPECT_EQ(t.unknownScore(), -16.0f);
  // "▁a" (-2) against "▁" + "a" (-2): the longer piece, found first, stays.
  EXPECT_EQ(t.encode("a"), Ids{2});
  // "▁qx" (-6) against "▁" + "q" + an unknown step (-1 + 11 - 16): the piece wins; the unknown step
  // would drop the x (no byte pieces) and give {0, 3}.
  EXPECT_EQ(t.encode("qx"), Ids{5});
}

TEST(SentencePieceTokenizerTest, TablesOfTheModel) {
  const auto t = tokenizer();
  EXPECT_EQ(t.pieces().size(), 3u + 256 + 95 + 5);
  EXPECT_EQ(t.unknownScore(), -35.5f);
  EXPECT_EQ(tokenizer("positive.model").unknownScore(), -10.0f);
  EXPECT_EQ(t.maxPieceLength(), 6u);  // "<0x00>" and "▁hello"
  EXPECT_EQ(t.pieceId("\u2581dup"), 357);
  EXPECT_EQ(t.byteId(0x00), 3);
  EXPECT_EQ(t.byteId(0xFF), 258);
  EXPECT_TRUE(tokenizer("empty.model").pieces().empty());
}

TEST(SentencePieceProtoTest, OtherFieldsAroundThePiecesAreSkipped) {
  const auto full = SentencePieceProto::parse(modelBytes("full.model"));
  EXPECT_EQ(full, SentencePieceProto::parse(modelBytes("plain.model")));
  ASSERT_GT(full.size(), 354u);
  EXPECT_EQ(full[354].piece, "\u2581hello");
  EXPECT_EQ(full[354].score, -1.5f);
}

TEST(SentencePieceProtoTest, MalformedModelsFail) {
  using Kind = SentencePieceProto::ParseError::Kind;
  struct Case {
    const char* file;
    Kind kind;
  } cases[] = {
      {"cut.model", Kind::unexpectedEnd},
      {"wire_type_3.model", Kind::invalidData},
      {"invalid_utf8.model", Kind::invalidUtf8},
      {"long_varint.model", Kind::invalidData},
  };
  for (const auto& c : cases) {
    try {
      SentencePieceTokenizer t(modelBytes(c.file));
      ADD_FAILURE() << c.file << " parsed";
    } catch (const SentencePieceProto::ParseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.file;
    }
  }
}

TEST(SentencePieceProtoTest, ALengthPastItsMessageIsTheEnd) {
  // A piece of 3 bytes whose text claims 5: the text must not read into the next piece.
  const std::vector<uint8_t> data = {0x0A, 0x03, 0x0A, 0x05, 'a', 0x0A, 0x01, 'b'};
  try {
    SentencePieceProto::parse(data);
    ADD_FAILURE() << "parsed";
  } catch (const SentencePieceProto::ParseError& e) {
    EXPECT_EQ(e.kind(), SentencePieceProto::ParseError::Kind::unexpectedEnd);
  }
}

}  // namespace
