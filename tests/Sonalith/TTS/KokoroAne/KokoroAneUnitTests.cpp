// The vocabulary, stage arrays, voice packs and compute units of the Kokoro engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Kind = ZureriZizIduru::Kind;
using platform::MultiArray;
using platform::MultiArrayDataType;
// Short names for the element types used by the array tests.
constexpr auto F16 = MultiArrayDataType::Float16;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Runs f and returns the ZureriZizIduru it threw, or nullopt if it returned normally. Other
// exception types propagate to the caller.
template <class F>
std::optional<ZureriZizIduru> failureOf(F&& f) {
  try {
    f();
  } catch (const ZureriZizIduru& e) {
    return e;
  }
  return std::nullopt;
}

// ---- vocabulary ----

TEST(KokoroVocab, LoadsOneCharacterMembersOnly) {
  // The file mixes valid entries with multi-character keys, an empty key, a string value, a
  // non-integer, an integral float and a value beyond int32. Only one-character keys with integral
  // values that fit are kept, so 6.0 survives as 6.
  parlune::testing::TempDir dir("kokoro-vocab");
  parlune::testing::writeFile(dir / "vocab.json",
                              R"({"a": 43, "ɪ": 102, "é": 7, "\u0301": 9, "ab": 1, "e\u0301": 2, "": 3,)"
                              R"( "x": "5", "y": 5.5, "z": 6.0, "big": 1, "w": 99999999999})");
  const auto vocab = KokoroAneVocab::load(dir / "vocab.json");
  // "e\u0301" is one character of two scalars: kept, but encode() never matches it.
  const KokoroAneVocab::Map expected{{"a", 43}, {"ɪ", 102}, {"é", 7}, {"\u0301", 9}, {"e\u0301", 2}, {"z", 6}};
  EXPECT_EQ(vocab.map(), expected);
  // A key of two scalars never matches: its letter and mark are looked up one by one.
  EXPECT_EQ(vocab.encode("e\u0301a"), (std::vector<int32_t>{0, 9, 43, 0}));
  EXPECT_EQ(vocab.encode("éɪ?"), (std::vector<int32_t>{0, 7, 102, 0}));
  EXPECT_EQ(vocab.encode("??"), (std::vector<int32_t>{0, 0}));
  // phonemeLength counts Unicode scalars: e, the combining mark and ɪ make 3.
  EXPECT_EQ(KokoroAneVocab::phonemeLength("e\u0301ɪ"), 3);
}

// A missing file and a non-object top level give the library's own messages. Truncated JSON and an
// oversized file instead surface as JsonFileError.
TEST(KokoroVocab, FileFailures) {
  parlune::testing::TempDir dir("kokoro-vocab");
  const auto file = dir / "vocab.json";
  const auto missing = failureOf([&] { KokoroAneVocab::load(file); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::string(missing->what()), "KokoroAne vocab.json not found at " + file.string() + ".");

  parlune::testing::writeFile(file, "[1, 2]");
  const auto list = failureOf([&] { KokoroAneVocab::load(file); });
  ASSERT_TRUE(list);
  EXPECT_EQ(std::string(list->what()),
            "KokoroAne vocab.json at " + file.string() + " is malformed: expected top-level JSON object");

  parlune::testing::writeFile(file, "{\"a\": ");
  EXPECT_THROW(KokoroAneVocab::load(file), JsonFileError);
  // Refused by size before it is parsed.
  parlune::testing::writeFile(file, "{\"a\": 1" + std::string(KokoroAneVocab::maxFileBytes, ' ') + "}");
  EXPECT_THROW(KokoroAneVocab::load(file), JsonFileError);

  parlune::testing::writeFile(file, "{}");
  // An empty object is a valid vocabulary: every character is unknown, leaving only the two
  // boundary zeros.
  EXPECT_EQ(KokoroAneVocab::load(file).encode("abc"), (std::vector<int32_t>{0, 0}));
}

// ---- arrays ----

TEST(KokoroArrays, MadeAlignedZeroedWithATail) {
  // The shapes include an empty dimension and a scalar. Each array must be 64-byte aligned,
  // contiguous, and zeroed across its elements plus tailBytes.
  for (const auto& shape : {std::vector<int64_t>{1, 7}, std::vector<int64_t>{1, 0}, std::vector<int64_t>{}}) {
    const auto a = KokoroAneArrays::makeArray(shape, F16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % 64, 0u);
    EXPECT_EQ(a.strides(), MultiArray::contiguousStrides(shape));
    // Float16 elements take two bytes, so for shape {1, 7} the zeroed span is 14 bytes plus
    // tailBytes.
    const size_t bytes = static_cast<size_t>(a.count()) * 2 + KokoroAneArrays::tailBytes;
    ASSERT_GE(a.byteCount(), bytes);
    const auto* p = static_cast<const unsigned char*>(a.dataPointer());
    EXPECT_TRUE(std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; }));
  }
}

TEST(KokoroArrays, Contiguity) {
  struct Case {
    std::vector<int64_t> shape, strides;
    bool contiguous;
  } cases[] = {
      {{1, 128}, {1, 1}, true},   // the size-1 dimension's stride is not compared
      {{2, 3}, {3, 1}, true},     {{2, 3}, {4, 1}, false}, {{3, 2}, {1, 3}, false},
      {{1, 1, 5}, {99, 7, 1}, true}, {{4}, {2}, false},
  };
  // Strides are given explicitly, so isContiguous is judged on them rather than on a freshly made
  // array.
  for (const auto& c : cases) {
    MultiArray a(c.shape, F32, c.strides);
    EXPECT_EQ(KokoroAneArrays::isContiguous(a), c.contiguous) << ::testing::PrintToString(c.strides);
  }
}

TEST(KokoroArrays, CopiesKeepLogicalOrderAndValues) {
  // A [2, 3] half array with padded rows: the element-wise way.
  MultiArray padded({2, 3}, F16, {4, 1});
  // With a row stride of 4, setValue by logical index fills the six values 1.5i − 2 and skips each
  // row's padding slot.
  for (int i = 0; i < 6; ++i) padded.setValue(i, i * 1.5 - 2);
  // The copy follows logical order, so padding never reaches the result and the values run from −2
  // to 5.5.
  const auto f32 = KokoroAneArrays::float32Array({2, 3}, padded);
  EXPECT_EQ(KokoroAneArrays::readFloats(f32), (std::vector<float>{-2, -0.5, 1, 2.5, 4, 5.5}));
  EXPECT_TRUE(f32.isContiguous());
  // Same count, other shape.
  EXPECT_EQ(KokoroAneArrays::float16Array({6}, padded).shape(), (std::vector<int64_t>{6}));
  EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({3, 2}, f32)),
            (std::vector<float>{-2, -0.5, 1, 2.5, 4, 5.5}));
  EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({3}, std::vector<float>{1.0f, -2.0f, 0.5f})),
            (std::vector<float>{1.0f, -2.0f, 0.5f}));
  const std::vector<int32_t> ints{3, -2};
  EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::int32Array({2}, ints)), (std::vector<float>{3, -2}));
  // A zero-element array reads back as an empty vector.
  EXPECT_TRUE(KokoroAneArrays::readFloats(KokoroAneArrays::makeArray({0}, F32)).empty());
  // Float16 rounding goes to the nearest half, as the layer's conversion does.
  const auto rounded = KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({1}, std::vector<float>{0.1f}));
  // 0.1 has no exact half-precision form, so the expected value goes through the scalar conversion
  // pair.
  EXPECT_EQ(rounded[0], platform::halfToFloat(platform::floatToHalf(0.1f)));
}

TEST(KokoroArrays, VectorConversionsEqualTheExactOnes) {
  // Every half, NaNs with payloads and subnormals included, at every offset of an 8-wide block.
  std::vector<uint16_t> halves(65536 + 3);
  // 65536 covers every 16-bit pattern. The 3 extra entries repeat the first patterns so that the
  // count is not a multiple of 8 and the block loop must finish a partial block.
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> floats(halves.size());
  KokoroAneArrays::halvesToFloats(halves.data(), floats.data(), halves.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    const float exact = platform::halfToFloat(halves[i]);
    // memcmp compares bits, so NaN payloads must match exactly where == would always fail.
    ASSERT_EQ(std::memcmp(&floats[i], &exact, 4), 0) << std::hex << halves[i];
  }
  // Seed 5 makes the 200000 random bit patterns, NaNs and infinities among them, the same on every
  // run.
  std::mt19937 rng(5);
  std::vector<float> values;
  for (int i = 0; i < 200000; ++i) {
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, 4);
    values.push_back(f);
  }
  // Hand-picked values: signed zeros, the largest finite half, values near the overflow and
  // subnormal rounding limits, infinities and NaN.
  for (float f : {0.0f, -0.0f, 65504.0f, 65520.0f, 6e-8f, 3e-8f, 2.98023224e-8f, INFINITY, -INFINITY, NAN}) {
    values.push_back(f);
  }
  std::vector<uint16_t> out(values.size());
  KokoroAneArrays::floatsToHalves(values.data(), out.data(), values.size());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], platform::floatToHalf(values[i])) << values[i];
}

// ---- voice packs ----

std::vector<float> numberedRows() {
  // Each element holds its own index, so a slice's values reveal which row and offset it came
  // from.
  std::vector<float> v(KokoroAneVoicePack::elementCount);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return v;
}

// slice uses row count − 1, clamped to 0 through 509. Each 256-value row splits into 128 timbre
// values, then 128 style values. For example, count 2 gives row 1, timbre 256 to 383 and style 384
// to 511.
TEST(KokoroVoicePack, SlicesClampToTheTable) {
  const KokoroAneVoicePack pack(numberedRows());
  for (const auto& [count, row] : std::vector<std::pair<int64_t, int>>{{0, 0}, {1, 0}, {-5, 0}, {2, 1}, {510, 509},
                                                                      {511, 509}, {100000, 509}}) {
    const auto s = pack.slice(count);
    ASSERT_EQ(s.styleTimbre.size(), 128u);
    ASSERT_EQ(s.styleS.size(), 128u);
    EXPECT_EQ(s.styleTimbre.front(), float(256 * row)) << count;
    EXPECT_EQ(s.styleTimbre.back(), float(256 * row + 127));
    EXPECT_EQ(s.styleS.front(), float(256 * row + 128));
    EXPECT_EQ(s.styleS.back(), float(256 * row + 255));
  }
}

// 522244 bytes is one float over 130560, 522242 is not a multiple of 4, and 0 is empty; each
// message reports its mismatch.
TEST(KokoroVoicePack, RawFileForms) {
  parlune::testing::TempDir dir("kokoro-voice");
  struct Case {
    const char* name;
    size_t bytes;
    std::string message;
  } cases[] = {
      {"one float too many", 522244, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130561"},
      {"not whole floats", 522242,
       "KokoroAne voice pack is invalid: file size 522242 is not a multiple of sizeof(Float)=4"},
      {"empty", 0, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
  };
  for (const auto& c : cases) {
    parlune::testing::writeFile(dir / "v.bin", std::string(c.bytes, '\0'));
    const auto e = failureOf([&] { KokoroAneVoicePack::load(dir / "v.bin"); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->what(), c.message) << c.name;
  }
  const auto missing = failureOf([&] { KokoroAneVoicePack::load(dir / "none.bin"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), Kind::voicePackMissing);
  // The constructor checks the element count too, with kind invalidVoicePack, distinct from
  // voicePackMissing for an absent file.
  EXPECT_EQ(failureOf([] { KokoroAneVoicePack(std::vector<float>(5)); })->kind(), Kind::invalidVoicePack);
}

TEST(KokoroVoicePack, JsonFormsAndTheRoundTripToBinary) {
  // Rows are keyed "1" to "510" with 256 numbers each; the extra key "511" must be ignored.
  nlohmann::json rows = nlohmann::json::object();
  const auto values = numberedRows();
  for (int k = 1; k <= 510; ++k) {
    rows[std::to_string(k)] = std::vector<float>(values.begin() + (k - 1) * 256, values.begin() + k * 256);
  }
  rows["511"] = "ignored";
  const auto pack = KokoroAneVoicePack::loadFromJSON(rows.dump());
  EXPECT_EQ(pack.storage(), values);

  parlune::testing::TempDir dir("kokoro-voice");
  // Writing binaryData and loading it back must give the same values.
  parlune::testing::writeFile(dir / "v.bin", pack.binaryData());
  EXPECT_EQ(KokoroAneVoicePack::load(dir / "v.bin").storage(), values);

  const auto bad = [&](nlohmann::json doc) {
    auto e = failureOf([&] { KokoroAneVoicePack::loadFromJSON(doc.dump()); });
    return e ? std::string(e->what()) : std::string("no failure");
  };
  // Row 300 is one number short and row 400 is a string; the error names 300, the lower of the
  // two.
  auto short300 = rows;
  short300["300"].erase(0);
  short300["400"] = "bad too";
  EXPECT_EQ(bad(short300), "KokoroAne voice pack is invalid: JSON voice pack row 300 missing or not 256 numbers");
  // Keys 0 to 509 leave row 510 missing, and that row is reported.
  auto shifted = nlohmann::json::object();
  for (int k = 0; k < 510; ++k) shifted[std::to_string(k)] = rows[std::to_string(k + 1)];
  EXPECT_EQ(bad(shifted), "KokoroAne voice pack is invalid: JSON voice pack row 510 missing or not 256 numbers");
  auto text = rows;
  text["7"][3] = "1.0";
  EXPECT_EQ(bad(text), "KokoroAne voice pack is invalid: JSON voice pack row 7 missing or not 256 numbers");
  EXPECT_EQ(bad(nlohmann::json::array({1, 2})), "KokoroAne voice pack is invalid: JSON voice pack is not an object");
  // Malformed JSON text surfaces as nlohmann's parse_error, not as the library's exception.
  EXPECT_THROW(KokoroAneVoicePack::loadFromJSON("{\"1\": ["), nlohmann::json::parse_error);
}

// ---- compute units ----

TEST(KokoroComputeUnits, PresetsAndTheVersionTest) {
  using U = platform::ComputeUnits;
  constexpr U ane = U::cpuAndNeuralEngine;
  // The two presets differ only in their fifth and seventh stages, which move from CPU and GPU to
  // CPU only.
  EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuAndGPU, ane, U::cpuAndGPU}));
  EXPECT_EQ(KokoroAneComputeUnits::aneTailCpu(), (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuOnly, ane, U::cpuOnly}));
  struct Case {
    std::optional<int> version;
    KokoroAneComputeUnits expected;
  } cases[] = {{26, KokoroAneComputeUnits::aneTailGpu()},
               {27, KokoroAneComputeUnits::aneTailCpu()},
               {std::nullopt, KokoroAneComputeUnits::aneTailCpu()}};
  for (const auto& c : cases) {
    // OS version 26 selects the GPU-tail preset; 27 and an unknown version select the CPU one.
    KokoroAneComputeUnits::setOsVersionSource([v = c.version] { return v; });
    EXPECT_EQ(KokoroAneComputeUnits::default_(), c.expected);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), c.expected);
  }
  KokoroAneComputeUnits::setOsVersionSource({});
  EXPECT_EQ(KokoroAneComputeUnits::default_(), KokoroAneComputeUnits::aneTailCpu());

  // No preset may put any stage on all units, and a preset with uniformUnits must put every stage
  // on that unit.
  for (const auto preset : allTtsComputeUnitPresets()) {
    const auto units = KokoroAneComputeUnits::fromPreset(preset);
    for (const auto stage : allKokoroAneStages()) EXPECT_NE(units.units(stage), U::all) << rawValue(preset);
    if (const auto uniform = uniformUnits(preset)) {
      for (const auto stage : allKokoroAneStages()) EXPECT_EQ(units.units(stage), *uniform) << rawValue(preset);
    }
  }
  EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), KokoroAneComputeUnits::aneTailGpu());
  EXPECT_EQ(KokoroAneComputeUnits::allAne().units(KokoroAneStage::tail), ane);
}

}  // namespace
