/*
 * Builds a 44-byte WAV header (a RIFF chunk, a 16-byte fmt chunk for format 3 IEEE float with 1
 * channel, 16000 Hz, 64000 bytes/s, 4-byte frames and 32 bits, then a data chunk) and writes it
 * followed by the raw samples.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Files.hpp"

namespace sonalith::testing {

// A 32-bit float mono WAV at 16 kHz.
inline void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::string bytes;
  // The u32 and u16 helpers append each value's bytes in host order.
  auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  // The RIFF size is the 36 header bytes after it plus the data.
  bytes += "RIFF", u32(36 + dataBytes), bytes += "WAVEfmt ", u32(16), u16(3), u16(1), u32(16000), u32(64000), u16(4),
      u16(32), bytes += "data", u32(dataBytes);
  bytes.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
  parlune::testing::writeFile(path, bytes);
}

}  // namespace sonalith::testing
