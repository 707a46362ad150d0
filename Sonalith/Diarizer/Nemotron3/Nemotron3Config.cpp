/*
 * Builds the Nemotron3Config presets from a name table, exposes some of them as named statics, and
 * looks presets up by name. A "-int8" suffix swaps in the int8 bundle. Every table entry has no
 * left context and a 264-frame speaker cache, which make() fills in. sizeProblem checks that a
 * config's fields give array sizes within the model's 32-bit lengths, using overflow-checked
 * arithmetic.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace sonalith {

Nemotron3Config::Nemotron3Config(int64_t chunkLen, int64_t chunkLeftContext, int64_t chunkRightContext,
                                 int64_t fifoLen, int64_t spkcacheLen, int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

namespace {

struct Named {
  std::string_view name;
  Nemotron3Config config;
};

// Argument order is chunk frames, right context, FIFO length and update period. The left context
// is always 0 and spkcacheLen always 264.
Nemotron3Config make(int64_t chunk, int64_t rc, int64_t fifo, int64_t period, const char* file, bool split = false) {
  return Nemotron3Config(chunk, 0, rc, fifo, 264, period, file, split);
}

// A function-local static is built on first call, so the named statics below can read it during
// static initialisation whatever the order of initialisation across files.
const std::array<Named, 15>& table() {
  static const std::array<Named, 15> presets{{
      {"offline", make(340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc")},
      {"low", make(9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc")},
      {"verylow", make(6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc")},
      {"ultra", make(3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc")},
      {"fast", make(9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc")},
      {"fast24", make(24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc")},
      {"fast32", make(32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc")},
      {"fast128", make(128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc")},
      {"efficient", make(48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc")},
      {"fast32-split", make(32, 4, 40, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true)},
      {"fast32-split-w8a8", make(32, 4, 40, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true)},
      {"c128-split", make(128, 4, 40, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true)},
      {"c128-split-w8a8", make(128, 4, 40, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true)},
      {"c192-split", make(192, 4, 40, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true)},
      {"c256-split", make(256, 4, 40, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true)},
  }};
  return presets;
}

// Aborts on an unknown name. It is only called with literal names that appear in the table.
const Nemotron3Config& byName(std::string_view name) {
  for (const auto& p : table()) {
    if (p.name == name) return p.config;
  }
  std::abort();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement that contains `from` (".mlmodelc"
  // → "_int8.mlmodelc") is not matched again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Each named preset is a copy of its table entry.
const Nemotron3Config Nemotron3Config::offline = byName("offline");
const Nemotron3Config Nemotron3Config::low = byName("low");
const Nemotron3Config Nemotron3Config::veryLow = byName("verylow");
const Nemotron3Config Nemotron3Config::ultraLow = byName("ultra");
const Nemotron3Config Nemotron3Config::fast = byName("fast");
const Nemotron3Config Nemotron3Config::efficient = byName("efficient");
const Nemotron3Config Nemotron3Config::fast24 = byName("fast24");
const Nemotron3Config Nemotron3Config::fast32 = byName("fast32");
const Nemotron3Config Nemotron3Config::fast128 = byName("fast128");

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
  constexpr std::string_view int8 = "-int8";
  // Example: "fast32-int8" resolves "fast32" and then gets the file
  // Nemotron3Diarizer_fast32_int8.mlmodelc. If the base is unknown, the full name falls through to
  // the table lookup and yields nullopt.
  if (name.size() >= int8.size() && name.substr(name.size() - int8.size()) == int8) {
    if (auto base = preset(name.substr(0, name.size() - int8.size()))) {
      base->modelFileName = replaceAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
      return base;
    }
  }
  for (const auto& p : table()) {
    if (p.name == name) return p.config;
  }
  return std::nullopt;
}

std::optional<std::string> Nemotron3Config::sizeProblem() const {
  const std::array<std::pair<const char*, int64_t>, 5> fields{
      {{"chunkLen", chunkLen}, {"chunkLeftContext", chunkLeftContext}, {"chunkRightContext", chunkRightContext},
       {"fifoLen", fifoLen}, {"spkcacheLen", spkcacheLen}}};
  // Negative fields are reported by name before any arithmetic, so the products below only see
  // non-negative values.
  for (const auto& [name, value] : fields) {
    if (value < 0) return std::string(name) + " is negative (" + std::to_string(value) + ")";
  }
  if (chunkLen < 1) return std::string("chunkLen must be at least 1");
  // The largest element count is the high-resolution output, 8 × packedFrames × 8 values, and the
  // chunk's 8 × 128 mel values a frame; the 32-bit lengths of the model bound every count.
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  int64_t enc = 0, packed = 0, hires = 0, mel = 0, dims = 0;
  // The chain stops at the first overflow. For the offline preset, enc = 340 + 0 + 40 = 380 and
  // packed = 380 + 40 + 264 = 684. That gives hires = 684 × 64 = 43776, mel = 380 × 1024 = 389120
  // and dims = 684 × 512 = 350208, all within range.
  const bool overflow = __builtin_add_overflow(chunkLen, chunkLeftContext, &enc) ||
                        __builtin_add_overflow(enc, chunkRightContext, &enc) ||
                        __builtin_add_overflow(enc, fifoLen, &packed) ||
                        __builtin_add_overflow(packed, spkcacheLen, &packed) ||
                        __builtin_mul_overflow(packed, upsampleFactor * numSpeakers, &hires) ||
                        __builtin_mul_overflow(enc, subsamplingFactor * melFeatures, &mel) ||
                        __builtin_mul_overflow(packed, preEncoderDims, &dims);
  // Even without 64-bit overflow, any count above INT32_MAX is refused.
  if (overflow || hires > limit || mel > limit || dims > limit) {
    return std::string("sizes overflow: ") + std::to_string(chunkLen) + "+" + std::to_string(chunkLeftContext) + "+" +
           std::to_string(chunkRightContext) + " chunk frames, FIFO " + std::to_string(fifoLen) + ", cache " +
           std::to_string(spkcacheLen);
  }
  return std::nullopt;
}

}  // namespace sonalith
