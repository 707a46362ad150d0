// The streaming recognizers' parts without models: tokenizer, draining, encoder caches, chunk
// geometries, the cache-aware model's configuration, mel front end and array hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/JsonFile.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Returns the path so a file can be written and passed to a constructor in one expression. The
// temporary stream is closed at the end of its statement, before the path is returned.
fs::path writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// Pieces use U+2581 to mark a word start, which decodes as a space. Ids 8 and 9 split "hello" into
// two pieces to show that pieces join without a space.
TEST(StreamingTokenizer, DecodesPiecesIntoText) {
  const Tokenizer t({{1, "\u2581hello"}, {2, "\u2581world"}, {3, "a"}, {4, "\u2581"}, {5, "b"},
                     {6, "end\n"}, {7, "\u2581x \t"}, {8, "\u2581hel"}, {9, "lo"}});
  const struct {
    std::vector<int64_t> ids;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{1, 2}, "hello world"},   // the leading mark's space is trimmed
      {{3, 4, 4, 5}, "a  b"},    // inner runs of spaces stay
      {{42}, ""},                // unknown ids contribute nothing
      {{1, 42, 2}, "hello world"},
      {{6}, "end\n"},            // line breaks are not trimmed
      {{7}, "x"},                // trailing spaces and tabs are
      {{8, 9, 2}, "hello world"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.decode(c.ids), c.text);
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, t), c.text);
    // Grown one token at a time, as the managers' partial texts are.
    std::string spaced;
    // Appending one id at a time and trimming at the end must equal a one-shot decode. For {8, 9,
    // 2} this builds " hel", then " hello", then " hello world", which trims to "hello world".
    for (int64_t id : c.ids) t.appendDecoded(spaced, std::vector<int64_t>{id});
    EXPECT_EQ(Tokenizer::trimmed(spaced), c.text);
  }
  EXPECT_EQ(t.rawToken(1), "\u2581hello");
  EXPECT_EQ(t.piece(42), std::nullopt);
}

// Only an optional sign followed by decimal digits within the full int64 range is accepted.
// Spaces, trailing letters, a lone or double sign, an empty name, overflow by one and decimals all
// give nullopt.
TEST(StreamingTokenizer, ReadsDecimalIdsOnly) {
  const struct {
    const char* name;
    std::optional<int64_t> id;
  } cases[] = {
      {"0", 0}, {"+7", 7}, {"-3", -3}, {"07", 7}, {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()}, {" 7", std::nullopt}, {"7a", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenizer::parseId(c.name), c.id) << "'" << c.name << "'";

  TempDir dir;
  // Keys that fail parseId ("x" and "") are skipped, not errors. "+7" is stored as id 7, and the
  // map orders ids numerically, so -3 comes first.
  const Tokenizer t(writeText(dir / "vocab.json", R"({"0": "\u2581a", "+7": "b", "x": "c", "": "d", "-3": "e"})"));
  EXPECT_EQ(t.vocabulary(), (std::map<int64_t, std::string>{{-3, "e"}, {0, "\u2581a"}, {7, "b"}}));
}

// Unreadable or syntactically broken files give JsonFileError. Valid JSON of the wrong shape, such
// as an array or a non-string piece, gives std::runtime_error.
TEST(StreamingTokenizer, RefusesFilesThatAreNoTableOfPieces) {
  TempDir dir;
  EXPECT_THROW(Tokenizer(dir / "missing.json"), JsonFileError);
  EXPECT_THROW(Tokenizer(writeText(dir / "bad.json", "{\"0\": ")), JsonFileError);
  EXPECT_THROW(Tokenizer(writeText(dir / "array.json", "[\"a\"]")), std::runtime_error);
  EXPECT_THROW(Tokenizer(writeText(dir / "number.json", R"({"0": 5})")), std::runtime_error);
}

// An empty buffer returns false without calling back. Otherwise every chunk handed over is exactly
// chunkSamples long, the last one zero-padded, and the buffer ends up empty.
TEST(StreamingAsrUtils, DrainsTheRestOfABufferAsPaddedChunks) {
  std::vector<std::vector<float>> calls;
  auto record = [&](std::span<const float> c) { calls.emplace_back(c.begin(), c.end()); };

  std::vector<float> empty;
  EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(empty, 1280, record));
  EXPECT_TRUE(calls.empty());

  std::vector<float> buffer(100, 1.0f);
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 1280, record));
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1280u);
  EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), 1.0f), 100);
  // 100 real samples followed by 1180 zeros make up the single 1280-sample chunk.
  EXPECT_EQ(std::count(calls[0].begin() + 100, calls[0].end(), 0.0f), 1180);
  EXPECT_TRUE(buffer.empty());

  // Several whole chunks and a remainder: every sample is decoded once, none dropped.
  calls.clear();
  // Samples numbered 1 to 3845 give three full chunks and a fourth that holds 5 real samples. Its
  // index 4 is sample 3845 and padding starts at index 5.
  std::vector<float> three(3 * 1280 + 5);
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = float(i + 1);
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(three, 1280, record));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3][4], float(3 * 1280 + 5));
  EXPECT_EQ(calls[3][5], 0.0f);

  // Overlapping chunks advance by the shift until every real sample was at a chunk's head.
  calls.clear();
  std::vector<float> overlapping(2000);
  for (std::size_t i = 0; i < overlapping.size(); ++i) overlapping[i] = float(i + 1);
  // Chunk 2560 with shift 1280 over 2000 samples: the first chunk holds samples 1 to 2000 plus
  // padding. The second starts at sample 1281, holding 720 real samples (indices 0 to 719) before
  // zeros.
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(overlapping, 2560, record, 1280));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], 1281.0f);
  EXPECT_EQ(calls[1][719], 2000.0f);
  EXPECT_EQ(calls[1][720], 0.0f);
}

// Of 1380 samples, the first 1280 are decoded. The second call fails on the padded remainder, so
// only those 100 real samples stay in the buffer, without the padding added for the failed call.
TEST(StreamingAsrUtils, AFailedDrainKeepsExactlyTheSamplesNotDecoded) {
  int call = 0;
  auto failSecond = [&](std::span<const float>) {
    if (++call == 2) throw std::runtime_error("chunk failed");
  };
  std::vector<float> buffer(1280 + 100, 2.0f);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 1280, failSecond), std::runtime_error);
  EXPECT_EQ(buffer, std::vector<float>(100, 2.0f));  // no padding left behind for a retry to decode

  std::vector<float> samples{1, 2};
  std::vector<int64_t> ids{4, 5};
  int64_t chunks = 7;
  // Clears the sample and id buffers and sets the chunk counter back to 0, all in place through
  // the references.
  StreamingAsrUtils::resetSharedState(samples, ids, chunks);
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(chunks, 0);
}

// The three shapes are for the channel, time and length caches. The first two come back as
// zero-filled Float32 arrays and the length cache as a single Int32 zero; e.g. the time count is
// 17 * 1 * 512 * 8.
TEST(EncoderCacheManager, MakesZeroCachesAndPicksUpdatedOnes) {
  const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  EXPECT_EQ(caches.channel.shape(), (std::vector<int64_t>{17, 1, 70, 512}));
  EXPECT_EQ(caches.channel.dataType(), MultiArrayDataType::Float32);
  EXPECT_EQ(caches.time.count(), 17 * 512 * 8);
  EXPECT_EQ(caches.len.dataType(), MultiArrayDataType::Int32);
  EXPECT_EQ(caches.len.count(), 1);
  const auto floats = caches.channel.toFloats();
  EXPECT_EQ(std::count(floats.begin(), floats.end(), 0.0f), 17 * 70 * 512);
  EXPECT_EQ(caches.len.value(0), 0.0);
  // A zero dimension is rejected, and so is a shape of 2^40 elements.
  EXPECT_THROW(EncoderCacheManager::createZeroArray({1, 0}, MultiArrayDataType::Float32), std::invalid_argument);
  EXPECT_THROW(EncoderCacheManager::createZeroArray({1 << 20, 1 << 20}, MultiArrayDataType::Float32),
               std::invalid_argument);

  // An output is picked up only if it is present and holds an array. Here channel is absent and
  // len is a scalar, so both come back empty, while time is the very array that was stored rather
  // than a copy.
  platform::DictionaryFeatureProvider out;
  out.set("time", caches.time);
  out.set("len", platform::FeatureValue::fromInt64(3));  // not an array
  const auto picked = EncoderCacheManager::extractCachesFromOutput(out, "channel", "time", "len");
  EXPECT_FALSE(picked.channel);
  ASSERT_TRUE(picked.time);
  EXPECT_TRUE(picked.time->isSameArray(caches.time));
  EXPECT_FALSE(picked.len);
}

// Each chunk size fixes the chunk and shift in samples, the mel frames and valid encoder outputs
// per chunk, the pre-encode cache, the frame duration, the display name and the local folder.
TEST(StreamingChunkSize, PresetGeometries) {
  const struct {
    StreamingChunkSize size;
    int64_t chunk, shift, mel, valid, pre, frameMs;
    const char* name;
    const char* folder;
  } cases[] = {
      {StreamingChunkSize::ms160, 2560, 1280, 17, 2, 16, 40, "Parakeet EOU 120M (160ms)", "parakeet-eou-streaming/160ms"},
      {StreamingChunkSize::ms320, 10080, 5120, 64, 4, 9, 80, "Parakeet EOU 120M (630ms)", "parakeet-eou-streaming/320ms"},
      {StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 16, 80, "Parakeet EOU 120M (1280ms)",
       "parakeet-eou-streaming/1280ms"},
  };
  for (const auto& c : cases) {
    const auto& g = geometry(c.size);
    EXPECT_EQ(g.chunkSamples, c.chunk);
    EXPECT_EQ(g.shiftSamples, c.shift);
    EXPECT_EQ(g.melFrames, c.mel);
    // The mel front end's frame count for one chunk.
    EXPECT_EQ((g.chunkSamples + 512 - 400) / 160 + 1, c.mel);
    EXPECT_EQ(g.validOutputLen, c.valid);
    EXPECT_EQ(g.preCacheSize, c.pre);
    EXPECT_EQ(frameDurationMs(c.size), c.frameMs);
    // Built with an empty model configuration; no models are loaded for the name or the folder.
    EXPECT_EQ(StreamingEouAsrManager({}, c.size).displayName(), c.name);
    EXPECT_EQ(repo(c.size).folderName(), c.folder);
  }
}

// Only known millisecond values map to a chunk size, and the list of all sizes runs from the
// largest to the smallest.
TEST(NemotronChunkSize, RawValuesAndRepositories) {
  EXPECT_EQ(nemotronChunkSizeFromRawValue(1000), std::nullopt);
  EXPECT_EQ(nemotronChunkSizeFromRawValue(560), NemotronChunkSize::ms560);
  EXPECT_EQ(std::vector<NemotronChunkSize>(std::begin(allNemotronChunkSizes), std::end(allNemotronChunkSizes)),
            (std::vector<NemotronChunkSize>{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                            NemotronChunkSize::ms560}));
  EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
  EXPECT_EQ(repo(NemotronChunkSize::ms1120).folderName(), "nemotron-streaming/1120ms");
  EXPECT_EQ(StreamingNemotronAsrManager({}, NemotronChunkSize::ms560).displayName(), "Nemotron 0.6B (2240ms)");
}

// Keys missing from the file keep their built-in values. The default chunk is 35840 samples, which
// is 2.24 s at 16 kHz.
TEST(NemotronStreamingConfig, ReadsMetadataWithFallbacks) {
  TempDir dir;
  const NemotronStreamingConfig builtIn;
  EXPECT_EQ(builtIn.chunkSamples(), 35840);

  // chunk_mel_frames 56 also changes chunkMs to 1120 and totalMelFrames to 121; the equality with
  // `expected` shows no other field moved.
  auto c = NemotronStreamingConfig::fromFile(writeText(dir / "a.json", R"({"chunk_mel_frames": 56})"));
  EXPECT_EQ(c.chunkMelFrames, 56);
  EXPECT_EQ(c.chunkMs, 1120);
  EXPECT_EQ(c.totalMelFrames, 121);
  NemotronStreamingConfig expected = builtIn;
  expected.chunkMelFrames = 56;
  expected.chunkMs = 1120;
  expected.totalMelFrames = 121;
  EXPECT_EQ(c, expected);

  // Ill-typed values do not throw. A shape with a non-number element keeps the built-in shape, and
  // unknown keys are ignored.
  c = NemotronStreamingConfig::fromFile(
      writeText(dir / "b.json", R"({"mel_features": "128x", "cache_time_shape": [1, "x"], "decoder_layers": 1.5,
                                    "cache_channel_shape": [1, 2, 3, 4], "unknown": 1})"));
  EXPECT_EQ(c.melFeatures, 128);
  EXPECT_EQ(c.cacheTimeShape, builtIn.cacheTimeShape);
  EXPECT_EQ(c.decoderLayers, 2);
  EXPECT_EQ(c.cacheChannelShape, (std::vector<int64_t>{1, 2, 3, 4}));
}

// Non-object metadata, a non-positive chunk, a total below chunk plus pre-encode cache (112 + 9 =
// 121 > 120) and a blank_idx of 2^32 or more all raise ASRError of kind processingFailed, naming
// the key. Syntax errors and missing files stay JsonFileError.
TEST(NemotronStreamingConfig, RefusesGeometriesThatCannotStream) {
  TempDir dir;
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"[1, 2]", "ASR processing failed: Invalid metadata.json format"},
      {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": -4})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": 112, "pre_encode_cache": 9, "total_mel_frames": 120})", "total_mel_frames"},
      {R"({"blank_idx": 4294967296})", "blank_idx"},
      {R"({"blank_idx": 18446744073709551615})", "blank_idx"},
  };
  for (const auto& c : cases) {
    try {
      NemotronStreamingConfig::fromFile(writeText(dir / "m.json", c.json));
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(NemotronStreamingConfig::fromFile(writeText(dir / "m.json", "{")), JsonFileError);
  EXPECT_THROW(NemotronStreamingConfig::fromFile(dir / "none.json"), JsonFileError);
  // Cache frames beyond the chunk are allowed: they stay zero.
  EXPECT_EQ(NemotronStreamingConfig::fromFile(writeText(dir / "m.json", R"({"total_mel_frames": 200})")).totalMelFrames,
            200);
}

TEST(NemotronMelExtractor, ShapesAndSilence) {
  const NemotronMelExtractor extractor(128);
  const struct {
    std::size_t samples;
    int64_t frames;
  } cases[] = {{35840, 225}, {17920, 113}, {8960, 57}, {160, 2}};
  // The frame count is samples / 160 + 1; e.g. 35840 / 160 = 224, plus 1 gives 225, and 160
  // samples give 2.
  for (const auto& c : cases)
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(c.samples, 0.0f)).shape(),
              (std::vector<int64_t>{1, 128, c.frames}));

  // Empty input still yields one frame, all zeros, whereas silence of 1600 samples gives the same
  // nonzero constant in every element.
  const auto empty = extractor.melSpectrogram({});
  EXPECT_EQ(empty.shape(), (std::vector<int64_t>{1, 128, 1}));
  for (float v : empty.toFloats()) EXPECT_EQ(v, 0.0f);
  for (float v : extractor.melSpectrogram(std::vector<float>(1600, 0.0f)).toFloats()) EXPECT_NEAR(v, -16.635532f, 1e-5);

  // Band m of frame t lands at [0, m, t]: a tone fills one band in every frame alike.
  std::vector<float> tone(3200);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(2 * M_PI * 3000 * double(i) / 16000));
  const auto mel = extractor.melSpectrogram(tone);
  // Returns the first band holding the strictly largest value in frame t, read through the [0, m,
  // t] index.
  auto loudest = [&](int64_t t) {
    int64_t best = 0;
    for (int64_t m = 1; m < 128; ++m) {
      std::vector<int64_t> a{0, m, t}, b{0, best, t};
      if (mel.valueAt(a) > mel.valueAt(b)) best = m;
    }
    return best;
  };
  EXPECT_EQ(loudest(5), loudest(15));
  EXPECT_GT(loudest(5), 64);
}

// A [1, M, F] array whose element [0, m, t] is 1000 m + t, laid out with padded rows so that
// only stride-aware reads get it right.
MultiArray strided(int64_t bins, int64_t frames) {
  // Row stride frames + 3 leaves three unused elements after each row. Each element holds 1000 m +
  // t + 1, so [0, 2, 0] holds 2001.
  MultiArray a({1, bins, frames}, MultiArrayDataType::Float32, {bins * (frames + 3), frames + 3, 1});
  for (int64_t m = 0; m < bins; ++m)
    for (int64_t t = 0; t < frames; ++t) {
      std::vector<int64_t> i{0, m, t};
      a.setValueAt(i, double(1000 * m + t + 1));
    }
  return a;
}

// With the default configuration and three bands, the result has 233 frames: 9 cached frames ahead
// of the chunk's first 224 frames. Frame 8 is the last cache slot and frame 9 is chunk frame 0.
TEST(NemotronPipeline, MelCacheGoesInFrontOfTheChunk) {
  NemotronStreamingConfig c;
  c.melFeatures = 3;
  const MultiArray mel = strided(3, 225);

  const auto first = StreamingNemotronAsrManager::prependMelCache(mel, std::nullopt, c);
  ASSERT_EQ(first.shape(), (std::vector<int64_t>{1, 3, 233}));
  std::vector<int64_t> at{0, 2, 8};
  EXPECT_EQ(first.valueAt(at), 0.0);  // a fresh stream has no cached frames
  at = {0, 2, 9};
  EXPECT_EQ(first.valueAt(at), 2001.0);
  at = {0, 2, 232};
  EXPECT_EQ(first.valueAt(at), 2224.0);  // chunk frame 223; frame 224 is not fed

  // The cache is the chunk's last 9 frames, 216 to 224. Band 1 frame 216 gives 1000 + 216 + 1 =
  // 1217.
  const auto cache = StreamingNemotronAsrManager::extractMelCache(mel, c);
  ASSERT_EQ(cache.shape(), (std::vector<int64_t>{1, 3, 9}));
  at = {0, 1, 0};
  EXPECT_EQ(cache.valueAt(at), 1217.0);  // frames 216 to 224
  at = {0, 1, 8};
  EXPECT_EQ(cache.valueAt(at), 1225.0);

  // The cache taken from one chunk sits at the front of the next, so frame 0 of the next chunk's
  // input is the old frame 216.
  const auto next = StreamingNemotronAsrManager::prependMelCache(mel, cache, c);
  at = {0, 1, 0};
  EXPECT_EQ(next.valueAt(at), 1217.0);

  // A short chunk leaves the frames behind it at zero.
  const MultiArray shortMel = strided(3, 5);
  const auto padded = StreamingNemotronAsrManager::prependMelCache(shortMel, std::nullopt, c);
  at = {0, 0, 13};
  EXPECT_EQ(padded.valueAt(at), 5.0);
  at = {0, 0, 14};
  EXPECT_EQ(padded.valueAt(at), 0.0);
  EXPECT_EQ(StreamingNemotronAsrManager::extractMelCache(shortMel, c).shape(), (std::vector<int64_t>{1, 3, 5}));

  // Takes time step 0 of each of the 4 rows, read through the strides: 1, 1001, 2001 and 3001.
  MultiArray decoderOut = strided(4, 2);
  const auto step = StreamingNemotronAsrManager::sliceDecoderOutput(decoderOut);
  EXPECT_EQ(step.toFloats(), (std::vector<float>{1, 1001, 2001, 3001}));
}

// Ties go to the lowest index, a NaN never wins over a number, and an input of only NaN or only
// -inf gives 0.
TEST(NemotronPipeline, ArgmaxTakesTheFirstLargest) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> logits;
    int64_t index;
  } cases[] = {
      {{0, 3, 1, 3}, 1}, {{nan, 2, 5}, 2}, {{-inf, -inf}, 0}, {{nan, nan}, 0}, {{-1, -0.5f, -2}, 1},
  };
  for (const auto& c : cases) {
    // A contiguous [1, 1, N] array, so copying into the raw data sets the logits in index order.
    MultiArray a({1, 1, int64_t(c.logits.size())}, MultiArrayDataType::Float32);
    std::copy(c.logits.begin(), c.logits.end(), a.data<float>());
    EXPECT_EQ(StreamingNemotronAsrManager::argmax(a), c.index);
  }
}

}  // namespace
}  // namespace sonalith
