/*
 * Brings audio to the target format, mono 32-bit float at the target rate, along three routes.
 * Buffers pass requireConvertible and then either leave as they are when already in the target
 * format or go through convertBuffer. Sample arrays go through resample. Files are read block by
 * block, folded to mono and checked in resampleAudioFile. Rate changes for mono and stereo run
 * through a soxr resampler in resampleMono, while three or more channels are mixed and linearly
 * interpolated in linearResample. AudioWAV::data separately packs mono floats into a 16-bit PCM
 * WAV image.
 */
#include "Sonalith/Shared/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Base/AudioFile.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

// The message carries the resampler's reason, or "Unknown error" when there is none, and the
// reason is also kept on its own.
AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  return {Kind::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error"), underlying};
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description."};
}

namespace {

// With no format the result is the 16 kHz mono float default; a supplied format must pass isValid
// or construction throws.
AudioFormat validTarget(std::optional<AudioFormat> format) {
  if (!format) return *AudioFormat::monoFloat(16000.0);
  if (!format->isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  return *format;
}

AudioFormat monoTarget(double rate) {
  auto format = AudioFormat::monoFloat(rate);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  return *format;
}

// The expected output length, checked to fit the 32-bit frame counts of a buffer.
std::size_t expectedLength(double from, double to, std::size_t frames) {
  // For example, 44100 frames going from 44100 Hz to 16000 Hz give ceil(16000) = 16000. A NaN
  // ratio fails the >= 0 test and is refused like an oversize one.
  const double capacity = std::ceil(to / from * double(frames));
  if (!(capacity >= 0) || capacity > double(std::numeric_limits<std::uint32_t>::max()))
    throw AudioConverterError::failedToCreateBuffer();
  return std::size_t(capacity);
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(validTarget(targetFormat)), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(monoTarget(sampleRate)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  // All four fields must match, so a buffer at the target rate that is stereo or interleaved still
  // takes the converting path.
  return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
         format.sampleFormat == targetFormat_.sampleFormat && format.interleaved == targetFormat_.interleaved;
}

void AudioConverter::requireConvertible(const PcmBuffer& buffer) const {
  // The rate range is enforced only for rates other than the target's, so target-rate audio never
  // meets it; finite samples are required either way.
  if (buffer.format().sampleRate != targetFormat_.sampleRate) requireSupportedSampleRate(buffer.format().sampleRate);
  requireFiniteSamples(buffer);
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
  requireConvertible(buffer);
  // A buffer already in the target format has channel 0 copied as is; one without float data or
  // frames gives an empty vector.
  if (isTargetFormat(buffer.format())) {
    const float* data = buffer.floatChannelData(0);
    if (!data || buffer.frameLength() == 0) return {};
    return std::vector<float>(data, data + buffer.frameLength());
  }
  return convertBuffer(buffer, targetFormat_);
}

std::span<const float> AudioConverter::targetSamples(const PcmBuffer& buffer, std::vector<float>& scratch) const {
  requireConvertible(buffer);
  if (isTargetFormat(buffer.format())) {
    const float* data = buffer.floatChannelData(0);
    if (!data || buffer.frameLength() == 0) return {};
    // The span points into the buffer itself, so it is valid only while the buffer lives and is
    // not refilled.
    return {data, buffer.frameLength()};
  }
  scratch = convertBuffer(buffer, targetFormat_);
  // Here the span points into scratch, which the next call with the same vector overwrites.
  return scratch;
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const {
  const AudioFormat& source = buffer.format();
  // Three or more channels go to the linear path, which mixes every channel; mono and stereo use
  // the soxr path below.
  if (source.channelCount >= 3) return linearResample(buffer, format);

  const std::uint32_t frames = buffer.frameLength();
  // Rates are validated with the formats; the capacity check comes before any work.
  expectedLength(source.sampleRate, format.sampleRate, frames);
  // Only the output's first channel is returned; a non-float target yields no float samples.
  if (format.sampleFormat != SampleFormat::float32) return {};

  // The first output channel: a stereo source folded to a mono target is the mean of both
  // channels, otherwise channel 0 maps to channel 0.
  std::vector<float> first(frames);
  // For example, stereo samples 0.2 and 0.6 fold to 0.4; any other pairing, such as stereo to
  // stereo, keeps only channel 0.
  const bool foldStereo = source.channelCount == 2 && format.channelCount == 1;
  for (std::uint32_t i = 0; i < frames; ++i) {
    first[i] = foldStereo ? (buffer.sample(i, 0) + buffer.sample(i, 1)) * 0.5f : buffer.sample(i, 0);
  }
  std::vector<float> result = resampleMono(first, source.sampleRate, format.sampleRate);
  if (debug_) {
    logger_.debug("Audio conversion: " + std::to_string(frames) + " samples → " + std::to_string(result.size()) +
                  " samples, ratio: " + formatDouble(frames ? double(result.size()) / double(frames) : 0.0));
  }
  return result;
}

std::vector<float> AudioConverter::resampleMono(std::span<const float> samples, double from, double to) const {
  // Equal rates or no samples return a copy without creating a resampler.
  if (from == to || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out;
  out.reserve(expectedLength(from, to, samples.size()));

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  if (error || !resampler) {
    if (resampler) soxr_delete(resampler);
    throw AudioConverterError::failedToCreateConverter();
  }
  // The guard frees the resampler on every exit, including the conversionFailed throws below.
  struct Guard {
    soxr_t r;
    ~Guard() { soxr_delete(r); }
  } guard{resampler};

  constexpr std::size_t chunk = 4096;
  float block[chunk];
  std::size_t consumed = 0;
  // Each call takes as much input as it can while writing at most 4096 samples into block;
  // consumed advances by what soxr took, and the output is appended until all input is used.
  while (consumed < samples.size()) {
    std::size_t used = 0, produced = 0;
    error = soxr_process(resampler, samples.data() + consumed, samples.size() - consumed, &used, block, chunk,
                         &produced);
    if (error) throw AudioConverterError::conversionFailed(std::string(error));
    consumed += used;
    out.insert(out.end(), block, block + produced);
  }
  // Drain the filter's tail; always at least one call.
  for (;;) {
    std::size_t produced = 0;
    // A null input tells soxr the input has ended, so it flushes samples still held in its filter;
    // calls repeat until one produces nothing.
    error = soxr_process(resampler, nullptr, 0, nullptr, block, chunk, &produced);
    if (error) throw AudioConverterError::conversionFailed(std::string(error));
    out.insert(out.end(), block, block + produced);
    if (produced == 0) break;
  }
  return out;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& format) const {
  const AudioFormat& source = buffer.format();
  if (source.sampleFormat != SampleFormat::float32 || source.interleaved)
    throw AudioConverterError::failedToCreateBuffer();
  const std::uint32_t n = source.channelCount;
  const std::uint32_t frames = buffer.frameLength();
  // Every channel gets equal weight: four channels give 0.25 each.
  const float w = 1.0f / float(n);
  std::vector<float> mixed(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < n; ++c) sum += buffer.floatChannelData(c)[i];
    mixed[i] = w * sum;
  }
  if (source.sampleRate == format.sampleRate) return mixed;

  const double ratio = source.sampleRate / format.sampleRate;
  // ratio is source over target: 48000 to 16000 Hz gives 3, so 4800 frames yield 1600 output
  // samples, with any fraction truncated.
  const auto outLength = std::size_t(double(frames) / ratio);
  std::vector<float> out(outLength, 0.0f);
  for (std::size_t i = 0; i < outLength; ++i) {
    const double p = ratio * double(i);
    const auto k = std::size_t(p);
    const auto f = float(p - double(k));
    // For example, at 44100 to 16000 Hz (ratio 2.75625), output 1 sits at p = 2.75625 and becomes
    // 0.24375·mixed[2] + 0.75625·mixed[3]. A position on the last frame copies it, and one past it
    // stays 0.
    if (k + 1 < frames) {
      out[i] = (1.0f - f) * mixed[k] + mixed[k + 1] * f;
    } else if (k + 1 == frames) {
      out[i] = mixed[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(n) + " channels → mono, " + formatDouble(source.sampleRate) +
                  "Hz → " + formatDouble(format.sampleRate) + "Hz");
  }
  return out;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  // Only a rate other than the target's is checked: first that a mono float format can describe it
  // at all, then that it is in the supported range.
  if (sampleRate != targetFormat_.sampleRate) {
    if (!AudioFormat::monoFloat(sampleRate)) throw AudioConverterError::failedToCreateSourceFormat();
    requireSupportedSampleRate(sampleRate);
  }
  requireFiniteSamples(samples, sampleRate);
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
  // Input longer than a 32-bit frame count is refused, matching the limit on buffer lengths.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
  return resampleMono(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) const {
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return {};
  const AudioFormat& f = buffer.format();
  // Single-channel planar float is copied directly; every other layout goes through sample() for
  // each frame and channel.
  if (f.channelCount == 1 && f.sampleFormat == SampleFormat::float32 && !f.interleaved) {
    const float* data = buffer.floatChannelData(0);
    return std::vector<float>(data, data + frames);
  }
  // Several channels fold to their mean, at the buffer's own rate.
  std::vector<float> out(frames);
  const float w = 1.0f / float(f.channelCount);
  for (std::uint32_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < f.channelCount; ++c) sum += buffer.sample(i, c);
    out[i] = sum * w;
  }
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  AudioFile file = AudioFile::openForReading(path);
  const AudioFormat& format = file.processingFormat();
  const double rate = format.sampleRate;
  if (rate != targetFormat_.sampleRate) requireSupportedSampleRate(rate);
  // One read holds about a second of audio: 44100 Hz reads 44100 frames, while rates under 4096 Hz
  // still read 4096. The 4e9 cap keeps the cast to 32 bits in range.
  const auto readSize = std::max<std::uint32_t>(4096, std::uint32_t(std::min(rate, 4.0e9)));
  auto buffer = PcmBuffer::make(format, readSize);
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();

  std::vector<float> samples;
  // A header may claim any length; reserve at most ten minutes up front and grow past that.
  samples.reserve(std::size_t(std::min<double>(double(file.length()), std::max(rate, 4096.0) * 600.0)));
  // With the reserve cap above, a 16000 Hz header claiming 1e12 frames reserves 9.6 million
  // samples. Each read asks for the remaining frames or readSize, whichever is fewer.
  while (file.framePosition() < file.length()) {
    const auto n = std::uint32_t(std::min<std::int64_t>(file.length() - file.framePosition(), readSize));
    try {
      file.read(*buffer, n);
    } catch (const AudioFileError&) {
      // A failing first read propagates as AudioFileError.
      if (samples.empty()) throw;
      break;  // keep what was read before the failure
    }
    // An empty read ends the loop even if framePosition has not reached the stated length.
    if (buffer->frameLength() == 0) break;
    auto mono = extractMonoFloat32(*buffer);
    // A NaN in any channel makes the mean NaN, so the mono frame names its time.
    if (const auto bad = firstNonFiniteSample(mono)) {
      // The time counts every sample already kept: 32000 kept plus index 100 at 16000 Hz gives
      // 2.00625 s.
      throw AudioInputError::nonFiniteSample(double(samples.size() + *bad) / rate);
    }
    samples.insert(samples.end(), mono.begin(), mono.end());
  }
  if (samples.empty()) return {};
  if (rate != targetFormat_.sampleRate) {
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    return resampleMono(samples, rate, targetFormat_.sampleRate);
  }
  return samples;
}

// WAV -----------------------------------------------------------------------------------------

AudioWAVError::AudioWAVError(Kind kind)
    : std::runtime_error(kind == Kind::sampleRateOutOfRange ? "The sample rate does not fit a WAV header"
                                                            : "The audio is too long for a WAV file"),
      kind_(kind) {}

namespace {
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v & 0xff));
  out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t((v >> (8 * i)) & 0xff));
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
  // The rate check below also covers the byte-rate field, which holds twice the rate, and a NaN
  // rate fails both comparisons.
  constexpr double maxField = double(std::numeric_limits<std::uint32_t>::max());
  // Truncating a rate below 1 Hz, or one too large for the field, would write a header that lies.
  if (!(sampleRate >= 1.0) || !(2.0 * sampleRate < maxField + 1.0))
    throw AudioWAVError(AudioWAVError::Kind::sampleRateOutOfRange);
  // Two bytes per sample, plus the 36 header bytes counted in the RIFF size, must fit 32 bits.
  if (samples.size() > (std::size_t(std::numeric_limits<std::uint32_t>::max()) - 36) / 2)
    throw AudioWAVError(AudioWAVError::Kind::dataTooLarge);

  float peak = 0.0f;
  bool hasPeak = false;
  for (float s : samples) {
    const float a = std::fabs(s);
    // Peak is the largest magnitude. A NaN first sample leaves peak NaN, which then fails peak >
    // 0, so no division happens.
    if (!hasPeak || a > peak) peak = a, hasPeak = true;
  }
  // An empty or all-silent input is never divided, since its peak is absent or zero.
  const bool divide = normalize && hasPeak && peak > 0.0f;

  const auto dataSize = std::uint32_t(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + std::size_t(dataSize));
  // The 44-byte header holds the RIFF size, a 16-byte fmt chunk with PCM format 1, one channel,
  // the rate truncated (44100.7 becomes 44100), a byte rate of twice that, 2-byte frames of 16
  // bits, and then the data chunk size.
  putTag(out, "RIFF");
  put32(out, 36 + dataSize);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, std::uint32_t(sampleRate));
  put32(out, std::uint32_t(sampleRate * 2.0));
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, dataSize);
  for (float s : samples) {
    if (divide) s /= peak;
    // NaN fails `s < 1` and so becomes full scale, like values of 1 and above.
    const float v = s < 1.0f ? std::max(s, -1.0f) * 32767.0f : 32767.0f;
    put16(out, std::uint16_t(std::int16_t(v)));
  }
  return out;
}

}  // namespace sonalith
