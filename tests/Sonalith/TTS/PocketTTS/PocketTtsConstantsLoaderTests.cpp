// The generated pack: constants tables, the tokenizer and the safetensors voice files, good and
// broken (one file per check).
#include <gtest/gtest.h>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using namespace pocket_tts_testing;
namespace fs = std::filesystem;
namespace Loader = PocketTtsConstantsLoader;
using Kind = Loader::LoadError::Kind;

// Runs PocketTtsConstantsLoader against fixture packs under testdata(). pack() is the good pack,
// and brokenPack(name) is a pack with one defect. expectFailure runs a load lambda, requires a
// LoadError, and checks its kind and message; it checks expected and actual only when the kind is
// invalidSize. The tests cover a full pack load, size and presence errors for each table, size
// caps checked before reading, and safetensors voice files parsed into per-layer cache snapshots,
// together with their header and tensor checks.
fs::path pack() { return testdata() / "pack"; }
fs::path brokenPack(const char* name) { return testdata() / "packs" / name; }

// expected and actual default to 0 because only invalidSize cases carry them, so other kinds can
// leave them out of the initializer.
struct Expected {
  Kind kind;
  std::string message;
  int64_t expected = 0;
  int64_t actual = 0;
};

template <typename Load>
void expectFailure(const char* name, Load load, const Expected& e) {
  try {
    load();
    // Reached only when the load returns. An exception of any other type escapes the catch, and
    // gtest fails the test on its own.
    ADD_FAILURE() << name << " loaded";
  } catch (const Loader::LoadError& error) {
    EXPECT_EQ(error.kind(), e.kind) << name;
    EXPECT_EQ(error.what(), e.message) << name;
    if (e.kind == Kind::invalidSize) {
      EXPECT_EQ(error.expected(), e.expected) << name;
      EXPECT_EQ(error.actual(), e.actual) << name;
    }
  }
}

TEST(PocketTtsConstantsLoaderTest, LoadsThePack) {
  const auto bundle = Loader::load(pack());
  ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.bosEmbedding[3], 1.5f);
  // The table is flat: 4001 rows of 1024 floats, so its size is 4,097,024 and back() is the last
  // float of the last row.
  EXPECT_EQ(bundle.textEmbedTable.size(), 4001u * 1024);
  EXPECT_EQ(bundle.textEmbedTable.back(), (4001 * 1024 - 1) * 0.5f);
  EXPECT_EQ(bundle.tokenizer.encode("hello"), std::vector<int>{354});
  // bos_before_voice is optional; when present it must hold exactly 1024 floats, as the
  // bos_before_short case below shows.
  ASSERT_TRUE(bundle.bosBeforeVoice);
  EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
  EXPECT_EQ(bundle.bosBeforeVoice->front(), 1.0f);
}

TEST(PocketTtsConstantsLoaderTest, TableSizesAndMissingFiles) {
  struct Case {
    const char* pack;
    Expected error;
  } cases[] = {
      {"bos_132", {Kind::invalidSize, "bos_emb", 32, 33}},
      {"table_0", {Kind::invalidSize, "text_embed_table", 1024, 0}},
      {"table_3", {Kind::invalidSize, "text_embed_table", 1024, 0}},
      {"table_ragged", {Kind::invalidSize, "text_embed_table", 1024, 1025}},
      {"no_bos", {Kind::fileNotFound, "bos_emb"}},
      {"no_table", {Kind::fileNotFound, "text_embed_table"}},
      {"no_tokenizer", {Kind::fileNotFound, "tokenizer.model"}},
      {"bad_tokenizer", {Kind::tokenizerLoadFailed, "SentencePiece model ends unexpectedly"}},
      {"bos_before_short", {Kind::invalidSize, "bos_before_voice", 1024, 1023}},
  };
  // bos_emb needs exactly 32 floats, and text_embed_table needs at least one whole 1024-float row.
  // Size errors report 32 or the row width 1024 as expected and the count found as actual. A
  // missing bos_emb, table or tokenizer gives fileNotFound. A tokenizer that cannot be parsed
  // gives tokenizerLoadFailed with the SentencePiece message.
  for (const auto& c : cases) expectFailure(c.pack, [&] { Loader::load(brokenPack(c.pack)); }, c.error);

  const auto odd = Loader::load(brokenPack("bos_130"));  // two trailing bytes are ignored
  EXPECT_EQ(odd.bosEmbedding.size(), 32u);
  const auto minimal = Loader::load(brokenPack("minimal"));  // a one-row table, no bos_before_voice
  EXPECT_EQ(minimal.textEmbedTable.size(), 1024u);
  // Unlike the other tables, an absent bos_before_voice is not an error; the optional stays empty.
  EXPECT_FALSE(minimal.bosBeforeVoice);
}

TEST(PocketTtsConstantsLoaderTest, OverCapFilesAreRefusedUnread) {
  parlune::testing::TempDir dir;
  const fs::path folder = dir.path() / "constants_bin";
  fs::create_directories(folder);
  fs::copy_file(pack() / "constants_bin" / "bos_emb.bin", folder / "bos_emb.bin");
  {
    // The scope closes the stream so the empty file exists before resize_file grows it.
    std::ofstream(folder / "text_embed_table.bin", std::ios::binary);
  }
  fs::resize_file(folder / "text_embed_table.bin", Loader::kMaxTableBytes + 4);  // sparse
  // The error reports the cap as expected and the file's size as actual; the file holds no written
  // data, so the refusal rests on its size alone.
  expectFailure("table", [&] { Loader::load(dir.path()); },
                {Kind::invalidSize, "text_embed_table: file too large", int64_t(Loader::kMaxTableBytes),
                 int64_t(Loader::kMaxTableBytes + 4)});
  {
    std::ofstream(folder / "big.safetensors", std::ios::binary);
  }
  fs::resize_file(folder / "big.safetensors", Loader::kMaxVoiceBytes + 1);
  // loadVoice checks voice files against kMaxVoiceBytes, a cap separate from the table cap.
  expectFailure("voice", [&] { Loader::loadVoice("big", dir.path()); },
                {Kind::invalidSize, "big.safetensors: file too large", int64_t(Loader::kMaxVoiceBytes),
                 int64_t(Loader::kMaxVoiceBytes + 1)});
}

TEST(PocketTtsConstantsLoaderTest, LoadsVoices) {
  // A voice here has no audio prompt, only a cache snapshot. It has six layers and cacheSeqLen
  // 125. Each layer has an offset of 125 and 2 × 125 × 1024 = 256,000 cache floats.
  const auto alba = Loader::loadVoice("alba", pack());
  EXPECT_TRUE(alba.audioPrompt.empty());
  EXPECT_EQ(alba.promptLength, 0);
  ASSERT_TRUE(alba.cacheSnapshot);
  EXPECT_EQ(alba.cacheSnapshot->cacheSeqLen, 125);
  ASSERT_EQ(alba.cacheSnapshot->layers.size(), 6u);
  EXPECT_EQ(alba.cacheSnapshot->layers[5].offset, 125);
  EXPECT_EQ(alba.cacheSnapshot->layers[5].cache.size(), 2u * 125 * 1024);
  EXPECT_EQ(alba.cacheSnapshot->layers[5].cache[0], 5.0f);

  // Punctuation is dropped before the file name is built, so "al-ba!" reads alba.safetensors. A
  // name with nothing left, such as "---", is refused below.
  const auto punctuated = Loader::loadVoice("al-ba!", pack());  // the same file
  EXPECT_EQ(punctuated.cacheSnapshot->layers[5].cache, alba.cacheSnapshot->layers[5].cache);

  const auto deep = Loader::loadVoice("deep", pack());
  EXPECT_EQ(deep.cacheSnapshot->layers.size(), 24u);
  EXPECT_EQ(deep.cacheSnapshot->layers[23].offset, 7);

  const auto empty = Loader::loadVoice("empty_span", pack());
  // A zero-length data span loads as an empty cache, yet cacheSeqLen still reads 125, so it comes
  // from the declared shape and not from the data.
  EXPECT_TRUE(empty.cacheSnapshot->layers[0].cache.empty());
  EXPECT_EQ(empty.cacheSnapshot->cacheSeqLen, 125);

  EXPECT_EQ(Loader::loadVoice("fraction", pack()).cacheSnapshot->cacheSeqLen, 3);  // shape [2.7, ...]
  const auto renumbered = Loader::loadVoice("renumbered", pack());
  ASSERT_EQ(renumbered.cacheSnapshot->layers.size(), 2u);
  EXPECT_EQ(renumbered.cacheSnapshot->layers[1].offset, 6);
}

TEST(PocketTtsConstantsLoaderTest, BrokenVoiceFiles) {
  // Every layer's cache must have this shape; the mismatch case reports the differing layer's
  // shape against it.
  const std::string shape125 = "[2, 1, 125, 16, 64]";
  struct Case {
    const char* voice;
    Expected error;
  } cases[] = {
      {"---", {Kind::fileNotFound, "invalid voice name: ---"}},
      {"nobody", {Kind::fileNotFound, "nobody.safetensors"}},
      {"small", {Kind::invalidSize, "small.safetensors: too small", 8, 7}},
      {"overflow", {Kind::invalidSize, "overflow.safetensors: header overflow", 50, 100}},
      {"huge_header",
       {Kind::invalidSize, "huge_header.safetensors: header length 9223372036854775808 exceeds Int.max",
        9223372036854775807, 10}},
      {"not_object", {Kind::malformed, "not_object.safetensors: header is not a JSON object"}},
      {"malformed_entry", {Kind::malformed, "malformed_entry.safetensors: malformed entry 't'"}},
      {"three_offsets", {Kind::malformed, "three_offsets.safetensors: malformed entry 't'"}},
      {"bad_shape", {Kind::malformed, "bad_shape.safetensors: bad shape for 't'"}},
      {"bad_offsets", {Kind::malformed, "bad_offsets.safetensors: bad offsets for 't'"}},
      {"negative_span", {Kind::invalidSize, "negative_span.safetensors: negative span for 't'", 8, 4}},
      {"no_cache", {Kind::invalidSize, "no_cache.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
      {"gap", {Kind::invalidSize, "gap.safetensors: layer indices not contiguous (gap at 2)", 2, 3}},
      {"differ", {Kind::malformed, "differ.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
      {"cache_shape", {Kind::malformed, "cache_shape.safetensors: unexpected cache shape [2, 1, 3, 16, 63]"}},
      {"mismatch",
       {Kind::malformed, "mismatch.safetensors: cache shape mismatch at layer 1 ([2, 1, 124, 16, 64] vs " + shape125 + ")"}},
      {"f16", {Kind::malformed, "f16.safetensors: layer 1 cache dtype F16 (want F32)"}},
      {"i32", {Kind::malformed, "i32.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
      {"offset_shape", {Kind::malformed, "offset_shape.safetensors: layer 0 offset shape/dtype unexpected ([2], I64)"}},
      // The value is 8 bytes; a 4-byte span is refused rather than read past.
      {"short_offset", {Kind::malformed, "short_offset.safetensors: layer 0 offset shape/dtype unexpected ([1], I64)"}},
  };
  // The cases cover each level of the file. First the name, then the file size against the 8-byte
  // header-length field and the header length itself. Then the JSON header and each entry's shape,
  // dtype and offsets. Last come the set of layer indices and each layer's cache and offset
  // tensors. A header length above the int64 maximum is reported with that maximum as expected.
  for (const auto& c : cases) expectFailure(c.voice, [&] { Loader::loadVoice(c.voice, pack()); }, c.error);
}

TEST(PocketTtsConstantsLoaderTest, OffsetsPastTheFile) {
  // The fixture's own size is the expected value in each overflow error.
  const auto size = [](const char* voice) {
    return int64_t(fs::file_size(pack() / "constants_bin" / (std::string(voice) + ".safetensors")));
  };
  struct Case {
    const char* voice;
    int64_t actual;
  } cases[] = {
      {"tensor_overflow", size("tensor_overflow") + 1},
      {"offset_wrap", std::numeric_limits<int64_t>::max()},  // 8 + H + end is past the 64-bit range
  };
  for (const auto& c : cases) {
    // actual is the end the tensor would reach. For tensor_overflow that is one byte past the
    // file. For offset_wrap it is the int64 maximum: a sum past the 64-bit range is held at the
    // top instead of wrapping to a small value that would pass the bounds check.
    expectFailure(c.voice, [&] { Loader::loadVoice(c.voice, pack()); },
                  {Kind::invalidSize, std::string(c.voice) + ".safetensors: tensor 't' overflows file", size(c.voice),
                   c.actual});
  }
  try {
    Loader::loadVoice("bad_json", pack());
    ADD_FAILURE();
  } catch (const Loader::LoadError& e) {
    EXPECT_EQ(e.kind(), Kind::malformed);
    // Only the prefix is fixed; the JSON parser's own message follows it.
    EXPECT_TRUE(std::string(e.what()).starts_with("bad_json.safetensors: header JSON parse failed: ")) << e.what();
  }
}

}  // namespace
