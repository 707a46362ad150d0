/*
 * Tests that AudioConverter turns PCM buffers, float vectors and audio files into mono float
 * samples in its target format. For a default converter that format is 16 kHz, as the unchanged 16
 * kHz buffer below shows. The file also tests that AudioWAV writes 16-bit mono WAV images. Buffers
 * are built in memory with makeBuffer, and files are written into a TempDir with
 * audio_test::writeAudioFile. Results are compared with sines recomputed at 16 kHz by worstInside,
 * which ignores the resampler's edges. Channels come out as their mean, and failures arrive as
 * AudioConverterError, AudioFileError or AudioWAVError values whose kind() the tests check.
 */
#include "Sonalith/Shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "Base/AudioFile.hpp"
#include "tests/Sonalith/Shared/AudioTestFiles.hpp"
#include "tests/support/TempDir.hpp"

using sonalith::AudioConverter;
using sonalith::AudioConverterError;
using sonalith::AudioFileError;
using sonalith::AudioFormat;
using sonalith::AudioWAV;
using sonalith::PcmBuffer;
using sonalith::SampleFormat;

namespace {

// Fills every frame and channel of a new buffer from value(frame, channel), then sets the frame
// length to frames so all written frames count as audio. It returns a copy of the filled buffer.
PcmBuffer makeBuffer(SampleFormat format, double rate, std::uint32_t channels, bool interleaved, std::uint32_t frames,
                     const std::function<float(std::uint32_t, std::uint32_t)>& value) {
  auto buffer = PcmBuffer::make(*AudioFormat::make(format, rate, channels, interleaved), frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c) buffer->setSample(i, c, value(i, c));
  buffer->setFrameLength(frames);
  return *buffer;
}

// Largest difference to the expected signal, away from the resampler's edges.
double worstInside(const std::vector<float>& got, const std::function<double(long)>& expected, long margin) {
  double worst = 0;
  // Only indices margin up to size − margin − 1 are compared: with 8000 samples and a margin of
  // 200 that is 200 to 7799. A result no longer than twice the margin gives 0.
  for (long i = margin; i + margin < long(got.size()); ++i)
    worst = std::max(worst, std::fabs(double(got[std::size_t(i)]) - expected(i)));
  return worst;
}

// Reads a 32-bit little-endian field at byte offset at, least significant byte first, the order
// WAV headers store them in.
std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}
// Reads a 16-bit little-endian field and reinterprets it as signed, so the bytes FF FF read as −1
// and negative PCM samples compare directly.
std::int16_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::int16_t(std::uint16_t(d[at] | d[at + 1] << 8));
}

}  // namespace

TEST(AudioConverterTest, BufferInTargetFormatComesBackUnchanged) {
  AudioConverter converter;
  const auto buffer = makeBuffer(SampleFormat::float32, 16000, 1, false, 1000, [](auto i, auto) { return float(i) * 1e-3f; });
  const auto out = converter.resampleBuffer(buffer);
  ASSERT_EQ(out.size(), 1000u);
  // 1000 float samples are 4000 bytes, and a buffer already in the target format must come back
  // bit for bit, not merely close.
  EXPECT_EQ(std::memcmp(out.data(), buffer.floatChannelData(0), 4000), 0);
  // This buffer has room for 16 frames but its frame length is never set, and the result must be
  // empty.
  auto empty = *PcmBuffer::make(converter.targetFormat(), 16);
  EXPECT_TRUE(converter.resampleBuffer(empty).empty());
}

TEST(AudioConverterTest, ManyChannelBuffersAreMixedAndInterpolatedLinearly) {
  AudioConverter converter;
  // The value puts the channel in the hundredths and the frame in the ten-thousandths, so mixing
  // the wrong channel or reading the wrong frame shows in every output.
  auto value = [](std::uint32_t i, std::uint32_t c) { return float(c + 1) * 0.01f + float(i) * 1e-4f; };
  // Six channels at 48 kHz: N / 3 samples, each the channel mean at position 3 i.
  const auto six = makeBuffer(SampleFormat::float32, 48000, 6, false, 1000, value);
  const auto out = converter.resampleBuffer(six);
  // 48 kHz to 16 kHz is a ratio of exactly 3, so 1000 frames give 1000 / 3 = 333 outputs,
  // truncated. Each one is the channel mean at frame 3 i with no interpolation.
  ASSERT_EQ(out.size(), 333u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < 6; ++c) sum += value(std::uint32_t(3 * i), c);
    ASSERT_FLOAT_EQ(out[i], sum * (1.0f / 6.0f));
  }
  // Three channels at 44.1 kHz: fractional positions interpolate; the last frame is held.
  const auto odd = makeBuffer(SampleFormat::float32, 44100, 3, false, 441, value);
  const auto interpolated = converter.resampleBuffer(odd);
  // 441 frames at 44.1 kHz are 10 ms, which at 16 kHz is exactly 160 samples.
  ASSERT_EQ(interpolated.size(), 160u);
  const double ratio = 44100.0 / 16000.0;
  for (std::size_t i = 0; i < interpolated.size(); ++i) {
    // Output i reads source position p = 2.75625 i. For i = 1, p = 2.75625, so frames 2 and 3 are
    // mixed with weights 0.24375 and 0.75625.
    const double p = ratio * double(i);
    const auto k = std::size_t(p);
    auto mean = [&](std::size_t f) { return (value(std::uint32_t(f), 0) + value(std::uint32_t(f), 1) + value(std::uint32_t(f), 2)) / 3.0f; };
    // When k + 1 reaches the end of the 441 frames, the expected value falls back to frame k
    // alone, matching a held last frame.
    const float expected = k + 1 < 441 ? (1 - float(p - double(k))) * mean(k) + mean(k + 1) * float(p - double(k)) : mean(k);
    ASSERT_NEAR(interpolated[i], expected, 1e-6) << i;
  }
  // At the target rate: the per-frame means only.
  const auto three = makeBuffer(SampleFormat::float32, 16000, 3, false, 50, value);
  const auto means = converter.resampleBuffer(three);
  ASSERT_EQ(means.size(), 50u);
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_FLOAT_EQ(means[i], (value(i, 0) + value(i, 1) + value(i, 2)) * (1.0f / 3.0f));
  // Interleaved many-channel data is refused rather than misread.
  const auto interleaved = makeBuffer(SampleFormat::float32, 48000, 4, true, 10, value);
  try {
    converter.resampleBuffer(interleaved);
    FAIL();
  } catch (const AudioConverterError& e) {
    // The refusal must have kind failedToCreateBuffer and exactly this message.
    EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateBuffer);
    EXPECT_STREQ(e.what(), "Failed to create conversion buffer");
  }
}

TEST(AudioConverterTest, ResamplesTonesAtCommonRates) {
  AudioConverter converter;
  struct Case {
    const char* name;
    SampleFormat format;
    double rate;
    std::uint32_t channels;
    bool interleaved;
  };
  const Case cases[] = {
      {"48 kHz mono float", SampleFormat::float32, 48000, 1, false},
      {"44.1 kHz stereo int16 interleaved", SampleFormat::int16, 44100, 2, true},
      {"8 kHz mono float (upsampling)", SampleFormat::float32, 8000, 1, false},
      {"22.05 kHz stereo float", SampleFormat::float32, 22050, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = std::uint32_t(c.rate / 2);  // half a second
    // Stereo: the two channels carry different tones; the mono result is their mean.
    const auto buffer = makeBuffer(c.format, c.rate, c.channels, c.interleaved, frames, [&](auto i, auto ch) {
      return float(audio_test::sine(ch == 0 ? 440.0 : 1000.0, 0.4, c.rate, i));
    });
    const auto out = converter.resampleBuffer(buffer);
    // Half a second at 16 kHz is 8000 samples; one sample either way is allowed for rounding of
    // the length.
    EXPECT_NEAR(double(out.size()), 8000.0, 1.0);
    auto expected = [&](long i) {
      const double l = audio_test::sine(440.0, 0.4, 16000, i);
      return c.channels == 2 ? (l + audio_test::sine(1000.0, 0.4, 16000, i)) / 2 : l;
    };
    // int16 input is allowed 2e-3 against 1e-3 for float because its samples are quantised to 16
    // bits; 200 samples at each end are skipped.
    EXPECT_LT(worstInside(out, expected, 200), c.format == SampleFormat::int16 ? 2e-3 : 1e-3);
  }
  const std::vector<float> mono{0.1f, 0.2f, 0.3f};
  // A vector already at 16 kHz must come back equal, and an empty one must stay empty at any rate.
  EXPECT_EQ(converter.resample(mono, 16000), mono);
  EXPECT_TRUE(converter.resample({}, 48000).empty());
}

TEST(AudioConverterTest, ZeroOrNegativeRatesAreTypedErrors) {
  // Runs f and expects an AudioConverterError of kind failedToCreateSourceFormat; a call that
  // returns normally is recorded as a failure.
  auto expectSourceFormat = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
    }
  };
  expectSourceFormat([] { AudioConverter c(0.0); });
  expectSourceFormat([] { AudioConverter c(-16000.0); });
  // Zero, negative and NaN rates given to the constructor, and a format with zero channels, are
  // all refused the same way.
  expectSourceFormat([] { AudioConverter c(std::nan("")); });
  expectSourceFormat([] { AudioConverter c(AudioFormat{SampleFormat::float32, 16000, 0, false}); });
  AudioConverter converter;
  const std::vector<float> samples(100, 0.5f);
  // resample checks the rate it is given on each call in the same way.
  expectSourceFormat([&] { converter.resample(samples, 0.0); });
  expectSourceFormat([&] { converter.resample(samples, -44100.0); });
  // PcmBuffer::make reports a zero rate by returning an empty result rather than throwing.
  EXPECT_FALSE(PcmBuffer::make(AudioFormat{SampleFormat::float32, 0.0, 1, false}, 10));
  // With no detail given, the conversion error's message ends in "Unknown error".
  EXPECT_EQ(std::string(AudioConverterError::conversionFailed(std::nullopt).what()), "Audio conversion failed: Unknown error");
}

TEST(AudioConverterTest, FilesOfSeveralFormatsAndRatesBecomeMono16k) {
  parlune::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    int format;
    int rate;
    int channels;
    double tolerance;
  };
  const Case cases[] = {
      {"44.1 kHz stereo WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 2e-3},
      {"48 kHz stereo FLAC", "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 2e-3},
      {"48 kHz mono float WAV", "c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 1e-3},
      {"16 kHz mono WAV", "d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1e-4},
      {"48 kHz six-channel WAV", "e.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 6, 1e-3},
      {"44.1 kHz stereo Ogg Vorbis", "f.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, 0.05},
      // MP3 frames pad the ends, so only the length and the level are compared.
      {"48 kHz stereo MP3", "g.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, 2, -1},
  };
  AudioConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long frames = long(c.rate) * 5 / 2;  // 2.5 s: more than one read of a second
    // Channel 0 carries 440 Hz, the others 1 kHz.
    audio_test::writeAudioFile(dir / c.file, c.format, c.rate, c.channels, frames, [&](long i, int ch) {
      return audio_test::sine(ch == 0 ? 440.0 : 1000.0, 0.4, c.rate, i);
    });
    const auto out = converter.resampleAudioFile(dir / c.file);
    auto expected = [&](long i) {
      const double a = audio_test::sine(440.0, 0.4, 16000, i), b = audio_test::sine(1000.0, 0.4, 16000, i);
      // Channel 0 carries 440 Hz and every other channel 1 kHz, so the mean is (a + (n − 1) b) /
      // n. With six channels that is (a + 5 b) / 6; with one channel it is a alone.
      return (a + (c.channels - 1) * b) / c.channels;
    };
    // A negative tolerance marks the MP3 case. There, the length must be within 1200 samples of
    // 40000 and the RMS level within 5% of the expected signal's.
    if (c.tolerance < 0) {
      EXPECT_NEAR(double(out.size()), 40000.0, 1200.0);
      double energy = 0, expectedEnergy = 0;
      for (std::size_t i = 0; i < out.size(); ++i) energy += double(out[i]) * out[i];
      for (long i = 0; i < 40000; ++i) expectedEnergy += expected(i) * expected(i);
      EXPECT_NEAR(std::sqrt(energy / expectedEnergy), 1.0, 0.05);
      continue;
    }
    // The other formats must give 2.5 s × 16000 = 40000 samples within two. They must also match
    // sample by sample, away from 400 samples at each end; the lossy Ogg Vorbis case allows 0.05.
    EXPECT_NEAR(double(out.size()), 40000.0, 2.0);
    EXPECT_LT(worstInside(out, expected, 400), c.tolerance);
  }
}

TEST(AudioConverterTest, BadFilesAreReported) {
  parlune::testing::TempDir dir;
  AudioConverter converter;
  // No frames: an empty result, not an error.
  audio_test::writeAudioFile(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0, [](long, int) { return 0.0; });
  EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());

  // A zero-byte file, a text file, a WAV cut to 20 bytes inside its header and a path that does
  // not exist must each fail with kind openFailed. In each case the message must name the file.
  std::ofstream(dir / "zero.wav").close();
  std::ofstream(dir / "text.wav") << "this is not audio, only a few words of text that look nothing like a header";
  audio_test::writeAudioFile(dir / "header.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 100, [](long, int) { return 0.1; });
  std::filesystem::resize_file(dir / "header.wav", 20);  // cut inside the header
  for (const char* name : {"zero.wav", "text.wav", "header.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    try {
      converter.resampleAudioFile(dir / name);
      ADD_FAILURE() << "no error";
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
    }
  }

  // Truncated in the middle of its data: what is there is converted.
  audio_test::writeAudioFile(dir / "full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000,
                             [](long i, int) { return audio_test::sine(440.0, 0.4, 48000, i); });
  std::filesystem::copy_file(dir / "full.wav", dir / "cut.wav");
  // With the 44-byte header this arithmetic counts on, the cut leaves 24000 whole 16-bit samples,
  // half a second at 48 kHz, plus one stray byte. About 8000 samples at 16 kHz are expected.
  std::filesystem::resize_file(dir / "cut.wav", 44 + 2 * 24000 + 1);
  const auto out = converter.resampleAudioFile(dir / "cut.wav");
  EXPECT_NEAR(double(out.size()), 8000.0, 2.0);
  EXPECT_LT(worstInside(out, [](long i) { return audio_test::sine(440.0, 0.4, 16000, i); }, 400), 2e-3);

  // A FLAC stream damaged in its second second: the first second's audio, resampled.
  audio_test::writeAudioFile(dir / "damaged.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 3 * 48000,
                             [](long i, int) { return audio_test::sine(440.0, 0.4, 48000, i); });
  const auto size = std::filesystem::file_size(dir / "damaged.flac");
  {
    // The stream closes at the end of this block, so the overwritten bytes are in the file before
    // the converter opens it.
    std::fstream f(dir / "damaged.flac", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size / 2));
    // A quarter of the file's length, starting at its middle, is overwritten with 0xFF bytes.
    const std::string junk(size / 4, '\xff');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  const auto firstSecond = converter.resampleAudioFile(dir / "damaged.flac");
  // Of the three seconds written, exactly the first second, 16000 samples at 16 kHz, is expected
  // back.
  EXPECT_NEAR(double(firstSecond.size()), 16000.0, 2.0);
  EXPECT_LT(worstInside(firstSecond, [](long i) { return audio_test::sine(440.0, 0.4, 16000, i); }, 400), 2e-3);
}

TEST(AudioWAVTest, HeaderAndSamples) {
  const auto empty = AudioWAV::data({}, 16000, false);
  // With no samples the image is the 44-byte header alone. It holds a RIFF size of 36 (file size
  // minus 8), a 16-byte fmt chunk, format 1 (PCM), one channel and a data chunk of size 0.
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
  EXPECT_EQ(le32(empty, 4), 36u);
  EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(empty, 16), 16u);
  EXPECT_EQ(le16(empty, 20), 1);
  EXPECT_EQ(le16(empty, 22), 1);
  EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
  EXPECT_EQ(le32(empty, 40), 0u);

  const auto tts = AudioWAV::data(std::vector<float>{0.0f}, 24000, false);
  EXPECT_EQ(le32(tts, 24), 24000u);
  // At 24000 Hz, 16-bit mono gives a byte rate of 24000 × 2 = 48000 and a block align of 2.
  EXPECT_EQ(le32(tts, 28), 48000u);
  EXPECT_EQ(le16(tts, 32), 2);
  EXPECT_EQ(le16(tts, 34), 16);
  // A fractional rate is stored truncated: 22050.7 becomes 22050.
  EXPECT_EQ(le32(AudioWAV::data(std::vector<float>{0.0f}, 22050.7, false), 24), 22050u);

  struct Case {
    const char* name;
    std::vector<float> in;
    bool normalize;
    std::vector<std::int16_t> out;
  };
  // The expected values show samples clamped to ±1, scaled by 32767 and truncated toward zero: 0.5
  // gives 16383.5, stored as 16383, and 1.5 becomes 32767. NaN ends up as 32767. With
  // normalisation, samples are first divided by the peak magnitude, 0.5 here, so 0.125 becomes
  // 0.25 and then 8191. An all-zero input stays zero.
  const Case cases[] = {
      {"clipping", {1.0f, 1.5f, -1.0f, -1.5f, 0.5f, -0.5f, 0.0f, std::nanf("")}, false,
       {32767, 32767, -32767, -32767, 16383, -16383, 0, 32767}},
      {"normalised to the peak", {0.5f, -0.25f, 0.125f}, true, {32767, -16383, 8191}},
      {"all zero, normalise divides nothing", {0.0f, 0.0f}, true, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = AudioWAV::data(c.in, 16000, c.normalize);
    // Each sample adds two bytes to the file length, to the RIFF size and to the data size.
    ASSERT_EQ(d.size(), 44 + 2 * c.out.size());
    EXPECT_EQ(le32(d, 4), 36 + 2 * c.out.size());
    EXPECT_EQ(le32(d, 40), 2 * c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(le16(d, 44 + 2 * i), c.out[i]) << i;
  }
  // Rates of 0, a negative value, 0.5, 3e9 and NaN must each be refused with sampleRateOutOfRange,
  // even with no samples.
  for (double bad : {0.0, -16000.0, 0.5, 3e9, std::nan("")}) {
    SCOPED_TRACE(bad);
    try {
      AudioWAV::data({}, bad, false);
      ADD_FAILURE();
    } catch (const sonalith::AudioWAVError& e) {
      EXPECT_EQ(e.kind(), sonalith::AudioWAVError::Kind::sampleRateOutOfRange);
    }
  }
}

TEST(AudioWAVTest, ImageReadsBackThroughTheConverter) {
  parlune::testing::TempDir dir;
  std::vector<float> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(audio_test::sine(300.0, 0.6, 16000, long(i)));
  const auto image = AudioWAV::data(samples, 16000, false);
  std::ofstream(dir / "x.wav", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  const auto back = AudioConverter().resampleAudioFile(dir / "x.wav");
  // The round trip through a 16-bit file must keep the length and bring each sample back within
  // 1/16384, two steps of 16-bit resolution.
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(back[i], samples[i], 1.0 / 16384) << i;
}
