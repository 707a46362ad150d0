/*
 * Tests the sample sources and the factory that builds disk-backed ones. An in-memory array, a
 * borrowed view and a memory-mapped raw float file are checked to clamp every copySamples request
 * the same way. AudioSourceFactory is checked to decode an audio file, mix it to mono at a target
 * rate and stream it into a private temporary raw file. That file must vanish when the last copy
 * of its source goes away or is cleaned up. The fixture points TMPDIR at its own folder, so each
 * test can count the files the factory leaves behind.
 */
#include "Sonalith/Shared/AudioSampleSource.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "tests/Sonalith/Shared/AudioTestFiles.hpp"
#include "tests/support/TempDir.hpp"

using sonalith::ArrayAudioSampleSource;
using sonalith::AudioSampleSource;
using sonalith::AudioSourceError;
using sonalith::AudioSourceFactory;
using sonalith::BorrowedAudioSampleSource;
using sonalith::DiskBackedAudioSampleSource;

namespace {

// Values run 1, 2, 3, …, so the sample at index k is k + 1. For example, offset 8 with count 5
// must give 9 and 10.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// Points the system temporary folder at a private one, so the test can see what is left there.
class AudioSourceFactoryTest : public ::testing::Test {
 protected:
  // The previous TMPDIR is kept so that TearDown can put it back; otherwise later tests in the
  // same process would keep using this fixture's folder.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Lists whatever is in the redirected temporary folder, so a test can show that no temporary
  // file was left.
  std::vector<std::filesystem::path> leftovers() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) out.push_back(e.path());
    return out;
  }
  // TMPDIR points at temp_, while input audio goes into the separate files_, so leftovers() sees
  // only what the factory created.
  parlune::testing::TempDir temp_{"sonalith-source-tmp"};
  parlune::testing::TempDir files_{"sonalith-source-files"};
  // Empty means TMPDIR was unset before the test, so TearDown unsets it rather than leaving this
  // folder in place.
  std::optional<std::string> saved_;
};

}  // namespace

TEST(AudioSampleSourceTest, CopySamplesClampsToTheSource) {
  parlune::testing::TempDir dir;
  const auto samples = ramp(10);
  // 10 floats are 40 bytes of raw floats, the same values the two in-memory sources hold, so all
  // three sources must copy identically.
  std::ofstream(dir / "s.raw", std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), 40);
  const ArrayAudioSampleSource array(samples);
  const BorrowedAudioSampleSource borrowed(samples);
  const auto disk = DiskBackedAudioSampleSource::mapFile(dir / "s.raw");
  struct Case {
    std::int64_t offset, count;
    std::vector<float> expected;  // destination of 5 slots pre-filled with -1
  };
  // A negative offset starts at the first sample and keeps its count (-5, 3 gives 1, 2, 3). A
  // range past the end is cut short (8, 5 gives only 9, 10). At the end, or with a zero or
  // negative count, nothing is written.
  const Case cases[] = {
      {-5, 3, {1, 2, 3, -1, -1}},
      {8, 5, {9, 10, -1, -1, -1}},
      {10, 5, {-1, -1, -1, -1, -1}},
      {3, 0, {-1, -1, -1, -1, -1}},
      {3, -2, {-1, -1, -1, -1, -1}},
      {0, 5, {1, 2, 3, 4, 5}},
  };
  // Each case runs through the base-class pointer against all three implementations.
  for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                          static_cast<const AudioSampleSource*>(&borrowed),
                                          static_cast<const AudioSampleSource*>(&disk)}) {
    EXPECT_EQ(source->sampleCount(), 10);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
      // A fresh destination for each case, so any slot left at -1 shows exactly what was not
      // written.
      std::vector<float> dest(5, -1.0f);
      source->copySamples(dest.data(), c.offset, c.count);
      EXPECT_EQ(dest, c.expected);
    }
  }
  // The mapping covers all 40 bytes, and 40 bytes at a 4-byte stride give the sampleCount of 10.
  EXPECT_EQ(disk.mappedData().size(), 40u);
  EXPECT_EQ(DiskBackedAudioSampleSource::floatStride, 4);
  // A source of nothing copies nothing.
  std::vector<float> dest(2, -1.0f);
  // A default-constructed array source holds zero samples, so even offset 0 with count 2 must
  // leave the destination untouched.
  ArrayAudioSampleSource().copySamples(dest.data(), 0, 2);
  EXPECT_EQ(dest, (std::vector<float>{-1, -1}));
}

TEST_F(AudioSourceFactoryTest, DiskBackedSourceFromStereo48kFile) {
  // Three seconds of 16-bit stereo at 48 kHz, with 440 Hz on the left and 1000 Hz on the right,
  // both at amplitude 0.4.
  audio_test::writeAudioFile(files_ / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000 * 3, [](long i, int c) {
    return audio_test::sine(c == 0 ? 440.0 : 1000.0, 0.4, 48000, i);
  });
  AudioSourceFactory factory;
  EXPECT_EQ(factory.logger.category(), "AudioSourceFactory");
  auto [source, duration] = factory.makeDiskBackedSource(files_ / "in.wav", 16000);
  EXPECT_GT(duration, 0.0);
  // 3 s at the 16000 target rate is 48000 samples; the 2-sample slack allows for rounding at the
  // ends.
  EXPECT_NEAR(double(source.sampleCount()), 48000.0, 2.0);

  // The temporary file: private, in the temporary folder, named as the package names it.
  const auto file = source.fileURL();
  EXPECT_EQ(file.parent_path(), temp_.path());
  const std::string name = file.filename().string();
  EXPECT_EQ(name.rfind("sonalith-streaming-", 0), 0u);
  // 19 characters of prefix, a 36-character UUID and 4 for ".raw".
  EXPECT_EQ(name.size(), std::string("sonalith-streaming-").size() + 36 + 4);
  EXPECT_EQ(file.extension(), ".raw");
  // Skips the 19-character prefix to take the UUID alone.
  const std::string uuid = name.substr(19, 36);
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
  EXPECT_EQ(uuid[8], '-');
  // The digit at index 14 is the UUID version digit, which is 4 for a random UUID; only uppercase
  // hex and dashes are allowed.
  EXPECT_EQ(uuid[14], '4');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Streamed in blocks, the result matches the analytic mono mix.
  std::vector<float> all(std::size_t(source.sampleCount()));
  source.copySamples(all.data(), 0, source.sampleCount());
  double worst = 0;
  // The first and last 400 samples are left out of the comparison.
  for (std::size_t i = 400; i + 400 < all.size(); ++i) {
    // The mono mix is the mean of the two channels, evaluated at the 16 kHz output index; 2e-3
    // covers 16-bit quantization and resampling.
    const double expected = (audio_test::sine(440.0, 0.4, 16000, long(i)) + audio_test::sine(1000.0, 0.4, 16000, long(i))) / 2;
    worst = std::max(worst, std::fabs(all[i] - expected));
  }
  EXPECT_LT(worst, 2e-3);

  // Both copies name the same file, so cleaning up one removes it for both, and the second cleanup
  // must not throw.
  const auto copy = source;  // copies share the file
  source.cleanup();
  EXPECT_FALSE(std::filesystem::exists(file));
  copy.cleanup();  // already gone: no failure
}

TEST_F(AudioSourceFactoryTest, TemporaryFileGoesWithTheLastCopyAndSourcesDoNotShareFiles) {
  audio_test::writeAudioFile(files_ / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 44100,
                             [](long i, int) { return audio_test::sine(300.0, 0.3, 44100, i); });
  AudioSourceFactory factory;
  std::filesystem::path first, second;
  {
    // Two sources built from the same input must get separate temporary files.
    auto a = factory.makeDiskBackedSource(files_ / "in.flac", 16000).source;
    auto b = factory.makeDiskBackedSource(files_ / "in.flac", 16000).source;
    first = a.fileURL();
    second = b.fileURL();
    EXPECT_NE(first, second);
    EXPECT_EQ(a.sampleCount(), b.sampleCount());
    EXPECT_EQ(leftovers().size(), 2u);
  }
  // Once a and b are destroyed at the end of the block, both files are gone without any explicit
  // cleanup.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AudioSourceFactoryTest, SameRateFileIsCopiedSampleForSample) {
  audio_test::writeAudioFile(files_ / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 20000,
                             [](long i, int) { return double(i % 100) / 100.0; });
  auto source = AudioSourceFactory().makeDiskBackedSource(files_ / "in.wav", 16000).source;
  ASSERT_EQ(source.sampleCount(), 20000);
  std::vector<float> all(20000);
  source.copySamples(all.data(), 0, 20000);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], float(double(i % 100) / 100.0)) << i;
  source.cleanup();
}

TEST_F(AudioSourceFactoryTest, BadInputFailsWithTypedErrorsAndLeavesNoFile) {
  // Text, an empty file and a missing file must each fail with an AudioSourceError whose text has
  // the creation prefix and whose what() adds "Processing failed: ".
  std::ofstream(files_ / "text.wav") << "plain text, not audio at all, but long enough to read a header from";
  std::ofstream(files_ / "zero.wav").close();
  AudioSourceFactory factory;
  for (const char* name : {"text.wav", "zero.wav", "missing.flac"}) {
    SCOPED_TRACE(name);
    try {
      factory.makeDiskBackedSource(files_ / name, 16000);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(e.text().rfind("Streaming audio source creation failed: ", 0), 0u) << e.text();
      EXPECT_EQ(std::string(e.what()), "Processing failed: " + e.text());
    }
  }
  audio_test::writeAudioFile(files_ / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 100, [](long, int) { return 0.1; });
  // A zero or negative target rate is refused with its own message.
  for (int rate : {0, -16000}) {
    SCOPED_TRACE(rate);
    try {
      factory.makeDiskBackedSource(files_ / "ok.wav", rate);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(e.text(), "Invalid target sample rate " + std::to_string(rate));
    }
  }
  // None of the failures above may leave a temporary file behind.
  EXPECT_TRUE(leftovers().empty());

  // No frames: an empty source, not an error.
  audio_test::writeAudioFile(files_ / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0, [](long, int) { return 0.0; });
  // A file with zero frames gives a source with no samples, and copySamples writes nothing.
  auto empty = factory.makeDiskBackedSource(files_ / "empty.wav", 16000).source;
  EXPECT_EQ(empty.sampleCount(), 0);
  std::vector<float> dest(3, -1.0f);
  empty.copySamples(dest.data(), 0, 3);
  EXPECT_EQ(dest, (std::vector<float>{-1, -1, -1}));
}

TEST(AudioSourceTest, EnumerationIsHashable) {
  // Using AudioSource as an unordered_map key needs it to be hashable.
  std::unordered_map<sonalith::AudioSource, int> counts{{sonalith::AudioSource::microphone, 1},
                                                        {sonalith::AudioSource::system, 2}};
  EXPECT_EQ(counts.at(sonalith::AudioSource::system), 2);
}
