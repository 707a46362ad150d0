// Voice cloning over the generated Mimi encoders (row f of the conditioning is the mean of frame
// f's samples), recordings written through libsndfile, the voice file and the store binding.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
namespace Cloner = PocketTtsVoiceCloner;

// Root of the generated PocketTTS test data; the hub and clone folders below it hold the encoders,
// projection weights and reference outputs.
fs::path pocketData() { return parlune::testing::testDataDir() / "pocket-tts"; }

// Loads a compiled encoder bundle, by default the shared hub encoder; the clone tests also load a
// second bundle that yields at most 20 frames.
std::shared_ptr<platform::Model> encoder(const fs::path& bundle = pocketData() / "hub" / "mimi_encoderv2.mlmodelc") {
  return platform::Model::load(bundle);
}

// Reads a raw file as native-order floats; the byte count is divided by 4 with truncation, so a
// 10-byte file gives 2 floats and its last 2 bytes are ignored.
std::vector<float> floatsOf(const fs::path& file) {
  const auto bytes = parlune::testing::readFile(file);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Frame k (1920 samples) holds 0.01 × k.
std::vector<float> ramp(size_t samples) {
  // i / 1920 is integer division done before the float conversion, so the value stays flat across
  // a whole frame: samples 9600 to 11519 all hold 0.05, and each conditioning row then equals its
  // frame's ramp value.
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = 0.01f * static_cast<float>(i / 1920);
  return out;
}

// Runs the call and returns the detail of the PocketTTSError it throws, also flagging a kind other
// than processingFailed; a call that returns normally gives the text "(no error)", and any other
// exception type escapes and fails the test.
template <typename Call>
std::string processingText(const Call& call) {
  try {
    call();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    return e.detail();
  }
  return "(no error)";
}

// Writes an interleaved float buffer as a sound file, converted by libsndfile to the sample format
// in format; the frame count is the sample count divided by channels, so an empty buffer writes a
// file with no frames.
void writeRecording(const fs::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT_NE inside a void helper only returns from this helper, so a failed open records the
  // failure and skips the write while the calling test carries on.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(file);
}

TEST(PocketTtsVoiceCloner, UsesTheFramesThatCoverTheAudio) {
  const auto shared = encoder();
  const auto twenty = encoder(pocketData() / "clone" / "encoder_20.mlmodelc");
  // 23999 samples is just under one second and is refused; the detail prints both lengths to one
  // decimal, so it reads 1.0s against the 1.0s minimum.
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(ramp(23999), *shared, std::nullopt); }),
            "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  struct Case {
    size_t samples;
    const platform::Model* model;
    int frames;
    float lastRow;
  };
  // At 1920 samples per frame a partial final frame still counts: 24000 samples is 12.5 frames,
  // giving 13, with frame 12 half 0.12 and half zero for a mean of 0.06; 48001 samples gives 26
  // frames whose last holds one sample of 0.25; 30 s is cut to 240000 samples, 125 frames, the
  // last being frame 124 at 1.24; the twenty-frame encoder caps the prompt at 20 rows, the last
  // being frame 19 at 0.19.
  const std::vector<Case> cases = {
      {24000, shared.get(), 13, 0.12f * 960 / 1920},  // the last frame is half silence
      {48001, shared.get(), 26, 0.25f / 1920},
      {30 * 24000, shared.get(), 125, 1.24f},  // cut to the 10 s window
      {48001, twenty.get(), 20, 0.19f},        // no more than the encoder gives
  };
  for (const auto& c : cases) {
    const auto voice = Cloner::cloneVoice(ramp(c.samples), *c.model, std::nullopt);
    EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
    ASSERT_EQ(voice.audioPrompt.size(), size_t(c.frames) * 1024);
    // A cloned voice carries no cache snapshot, only the prompt rows.
    EXPECT_FALSE(voice.cacheSnapshot);
    // Element 17 of row 5 is frame 5's mean, 0.01 × 5; every column of a row holds the same mean,
    // so checking the last column of the last row against lastRow is enough.
    EXPECT_NEAR(voice.audioPrompt[5 * 1024 + 17], 0.05f, 1e-6);
    EXPECT_NEAR(voice.audioPrompt[size_t(c.frames - 1) * 1024 + 1023], c.lastRow, 1e-6) << c.samples;
  }
}

TEST(PocketTtsVoiceCloner, RecordingsAreMixedDownAndResampledTo24kHz) {
  parlune::testing::TempDir dir("pocket-clone");
  const auto shared = encoder();
  struct Case {
    std::string name;
    int format;
    int rate;
    int channels;
  };
  const std::vector<Case> cases = {
      {"stereo48.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2},
      {"mono16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1},
      {"stereo16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 2},
      {"mono48.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1},
  };
  for (const auto& c : cases) {
    // Two seconds; stereo channels 0.2 and 0.4 mix to the mono level 0.3.
    std::vector<float> samples;
    // 2 × rate frames at every rate, so after mixing and resampling each file is 48000 samples at
    // 24 kHz, which is 25 frames of 1920.
    for (int i = 0; i < 2 * c.rate; ++i) {
      if (c.channels == 1) {
        samples.push_back(0.3f);
      } else {
        samples.push_back(0.2f);
        samples.push_back(0.4f);
      }
    }
    writeRecording(dir / c.name, c.format, c.rate, c.channels, samples);
    const auto voice = Cloner::cloneVoice(dir / c.name, *shared, std::nullopt);
    EXPECT_EQ(voice.promptLength, 25) << c.name;
    // Only rows 2 to 22 are compared, leaving out the first two and the last two, each within 2e-3
    // of the mixed level.
    for (int frame = 2; frame < 23; ++frame) EXPECT_NEAR(voice.audioPrompt[size_t(frame) * 1024], 0.3f, 2e-3) << c.name;
  }
  // An empty buffer gives a valid file with zero frames; the loader's own processingFailed error,
  // "Processing failed: " prefix included, is wrapped whole inside the load-failure detail.
  writeRecording(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 24000, 1, {});
  EXPECT_EQ(processingText([&] { Cloner::cloneVoice(dir / "empty.wav", *shared, std::nullopt); }),
            "Failed to load audio file: Processing failed: Audio file contains no samples");
  // For a file that does not exist only the load-failure prefix is fixed; the rest of the detail
  // is not checked.
  EXPECT_TRUE(processingText([&] { Cloner::cloneVoice(dir / "missing.wav", *shared, std::nullopt); })
                  .starts_with("Failed to load audio file: "));
}

TEST(PocketTtsVoiceCloner, ExtractionFollowsTheStridesAndWidensHalfFloats) {
  constexpr int64_t frames = 4, dim = 1024;
  // Strides {frames × dim, 1, frames} store element (0, f, d) at offset f + d × frames; for f = 2,
  // d = 3 that is offset 14, so reading the buffer as row-major would mix frames.
  platform::MultiArray transposed({1, frames, dim}, platform::MultiArrayDataType::Float32, {frames * dim, 1, frames});
  // The Float16 values f × 16 + d % 16 run from 0 to 63, integers that half precision holds
  // exactly, so the widened floats can be compared with EXPECT_EQ.
  platform::MultiArray half({1, frames, dim}, platform::MultiArrayDataType::Float16);
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t d = 0; d < dim; ++d) {
      const std::vector<int64_t> index{0, f, d};
      transposed.setValueAt(index, static_cast<double>(f * 10000 + d));
      half.setValueAt(index, static_cast<double>(f * 16 + d % 16));
    }
  }
  // Asking for 3 of the 4 frames yields only the first 3 rows, 3 × 1024 floats in frame-major
  // order.
  const auto gathered = Cloner::extractConditioning(transposed, 3, dim);
  const auto widened = Cloner::extractConditioning(half, 3, dim);
  ASSERT_EQ(gathered.size(), size_t(3 * dim));
  ASSERT_EQ(widened.size(), size_t(3 * dim));
  for (int64_t f = 0; f < 3; ++f) {
    // Every 31st column is sampled, from 0 up to 1023.
    for (int64_t d = 0; d < dim; d += 31) {
      EXPECT_EQ(gathered[size_t(f * dim + d)], static_cast<float>(f * 10000 + d));
      EXPECT_EQ(widened[size_t(f * dim + d)], static_cast<float>(f * 16 + d % 16));
    }
  }
}

TEST(PocketTtsVoiceCloner, ReprojectionMatchesTheReference) {
  const Cloner::SpeakerProjection projection{
      floatsOf(pocketData() / "hub" / "encoder_recover_pinv.bin"),
      floatsOf(pocketData() / "hub" / "v2.1" / "german_24l" / "constants_bin" / "speaker_proj_weight.bin")};
  const auto conditioning = floatsOf(pocketData() / "clone" / "conditioning.bin");
  const auto reference = floatsOf(pocketData() / "clone" / "reprojected.bin");
  const auto out = Cloner::reproject(conditioning, 3, projection);
  ASSERT_EQ(out.size(), reference.size());
  // The tolerance is relative, 1e-3 × (1 + |reference|), so large outputs may differ by more in
  // absolute terms than values near zero.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], reference[i], 1e-3 * (1 + std::fabs(reference[i]))) << i;
  // Zero frames of empty conditioning give an empty result instead of an error.
  EXPECT_TRUE(Cloner::reproject({}, 0, projection).empty());
  EXPECT_FALSE(processingText([&] { Cloner::reproject(conditioning, 2, projection); }).empty());
}

TEST(PocketTtsVoiceFile, RoundTripsAndChecksItsSize) {
  parlune::testing::TempDir dir("pocket-voice");
  const auto voice = Cloner::cloneVoice(ramp(24000), *encoder(), std::nullopt);
  Cloner::saveVoice(voice, dir / "me.voice");
  // 13 frames × 1024 floats × 4 bytes: the file holds the bare prompt rows with nothing else
  // stored.
  EXPECT_EQ(fs::file_size(dir / "me.voice"), 13u * 4096u);
  const auto back = Cloner::loadVoice(dir / "me.voice");
  EXPECT_EQ(back.audioPrompt, voice.audioPrompt);
  EXPECT_EQ(back.promptLength, 13);
  // No snapshot is stored, so the loaded voice comes back without one as well.
  EXPECT_FALSE(back.cacheSnapshot);

  struct Case {
    size_t bytes;
    std::string error;  // empty: loads as one frame
  };
  // The size check works in whole floats: 4092 bytes is 1023 floats and is refused, while 4097
  // bytes is 1024 floats plus a byte and loads as one frame; 0 bytes is refused with the same
  // message, and 126 frames exceeds the 125-frame limit that also caps cloning.
  const std::vector<Case> cases = {
      {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
      {4092, "Invalid voice file size: 4092 bytes (not divisible by embedding dim 1024)"},
      {4096, ""},
      {4097, ""},
      {126 * 4096, "Voice file too large: 126 frames (max 125)"},
  };
  for (const auto& c : cases) {
    const auto file = dir / ("size" + std::to_string(c.bytes));
    parlune::testing::writeFile(file, std::string(c.bytes, '\0'));
    if (c.error.empty()) {
      const auto loaded = Cloner::loadVoice(file);
      EXPECT_EQ(loaded.promptLength, 1);
      EXPECT_EQ(loaded.audioPrompt.size(), 1024u);
    } else {
      EXPECT_EQ(processingText([&] { Cloner::loadVoice(file); }), c.error);
    }
  }
}

TEST(PocketTtsVoiceFile, APromptThatCouldNotBeReadBackIsNotWritten) {
  parlune::testing::TempDir dir("pocket-voice");
  parlune::testing::writeFile(dir / "kept.voice", "old");
  PocketTtsVoiceData builtIn;
  builtIn.cacheSnapshot.emplace();
  // Fields in order: prompt floats, prompt length, cache snapshot.
  PocketTtsVoiceData ragged{std::vector<float>(1500, 0.5f), 1, std::nullopt};
  PocketTtsVoiceData tooLong{std::vector<float>(126 * 1024, 0.5f), 126, std::nullopt};
  // Each voice is refused before anything is written: one carrying a cache snapshot, one whose
  // 1500 floats are not a whole number of 1024-float rows, and one of 126 frames; the existing
  // file still holds its old contents after each attempt.
  for (const auto* voice : {&builtIn, &ragged, &tooLong}) {
    EXPECT_TRUE(processingText([&] { Cloner::saveVoice(*voice, dir / "kept.voice"); }).starts_with("Cannot save voice"));
    EXPECT_EQ(parlune::testing::readFile(dir / "kept.voice"), "old");
  }
}

TEST(PocketTtsSynthesizerContext, BindingsNestAndRestoreOnThrow) {
  using namespace PocketTtsSynthesizer;
  PocketTtsModelStore outer(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  PocketTtsModelStore inner(PocketTtsLanguage::german, std::nullopt, PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
  // No store is bound until withModelStore is entered; requireModelStore then throws
  // processingFailed, whose what() is its detail behind the "Processing failed: " prefix.
  EXPECT_EQ(currentModelStore(), nullptr);
  try {
    requireModelStore();
    FAIL();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_STREQ(e.what(), "Processing failed: PocketTtsSynthesizer requires a model store context.");
  }
  // withModelStore returns whatever the callback returns, binds the store only while the callback
  // runs, and restores the previous binding on both normal return and throw, so the inner binding
  // does not stay in place inside the outer callback.
  const int result = withModelStore(outer, [&] {
    EXPECT_EQ(&requireModelStore(), &outer);
    EXPECT_EQ(withModelStore(inner, [&] { return &requireModelStore(); }), &inner);
    EXPECT_EQ(currentModelStore(), &outer);
    EXPECT_THROW(withModelStore(inner, [&]() -> int { throw std::runtime_error("inner failed"); }), std::runtime_error);
    EXPECT_EQ(currentModelStore(), &outer);
    // Another thread has its own (empty) binding.
    PocketTtsModelStore* seen = &inner;
    // The binding is per thread, so a new thread sees no store; the lambda writes seen by
    // reference, and join completes before seen is read.
    std::thread([&] { seen = currentModelStore(); }).join();
    EXPECT_EQ(seen, nullptr);
    return 7;
  });
  EXPECT_EQ(result, 7);
  // After the outermost call returns, this thread is unbound again.
  EXPECT_EQ(currentModelStore(), nullptr);
}

}  // namespace
