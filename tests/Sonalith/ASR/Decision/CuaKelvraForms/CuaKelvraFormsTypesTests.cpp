/*
 * Tests the request and result types behind the forms manager. CuaKelvraFormsInput turns a context
 * and its options into byte ids, each byte value plus one with 0 for padding. It fills a 224-slot
 * context row and 32 option rows of 96, with a mask marking live slots. CuaKelvraFormsOutput
 * validates the model's two 32-slot outputs and recomputes probabilities as a softmax over the
 * live logits. Both types throw CuaKelvraFormsError values, which compare equal only when their
 * kind and argument match and which render a fixed message. readFormsOutput pulls a named float32
 * [1, 32] array out of a feature provider.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsTypes.hpp"

namespace sonalith {
namespace {

using Error = CuaKelvraFormsError;
using Options = std::vector<std::string>;

// Returns the error that f throws. When f throws none, the test is marked failed and emptyContext
// is returned, so the caller still has a value to compare.
Error errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error::emptyContext();
}

TEST(CuaKelvraFormsInput, ContextBytesAndTruncation) {
  // Ids are byte plus one, so the count of non-zero ids equals the kept bytes. 225 bytes keep 224
  // and set the truncation flag, and 223 'a' plus the two-byte é is also 225 bytes.
  struct Case {
    std::string context;
    size_t ids;  // non-zero context ids
    bool truncated;
  } cases[] = {{" ", 1, false},
               {std::string(224, 'a'), 224, false},
               {std::string(225, 'a'), 224, true},
               {std::string(223, 'a') + "\u00e9", 224, true}};  // cut inside the character
  for (const auto& c : cases) {
    const CuaKelvraFormsInput input(c.context, Options{"x", "y"});
    EXPECT_EQ(std::count_if(input.contextIds.begin(), input.contextIds.end(), [](int32_t v) { return v != 0; }),
              static_cast<long>(c.ids)) << c.context.size();
    EXPECT_EQ(input.contextWasTruncated, c.truncated) << c.context.size();
  }
  // Truncation counts bytes and does not back up to a character boundary, so only é's first UTF-8
  // byte, 0xC3, is kept, stored as 0xC4.
  const CuaKelvraFormsInput split(std::string(223, 'a') + "\u00e9", Options{"x", "y"});
  EXPECT_EQ(split.contextIds[223], 0xC3 + 1);  // the character's first byte only
}

TEST(CuaKelvraFormsInput, ByteIdsRowsAndMask) {
  const std::string nul("\0", 1);
  const CuaKelvraFormsInput input(nul + "\xF4", Options{"ab", std::string(97, 'q'), "\u2013"});
  EXPECT_EQ(input.contextIds[0], 1);    // U+0000 is a byte, not padding
  EXPECT_EQ(input.contextIds[1], 245);  // 0xF4
  EXPECT_EQ(input.contextIds[2], 0);
  // Each option takes a 96-wide row, with row i starting at i*96.
  EXPECT_EQ(input.optionIds[0], 'a' + 1);
  EXPECT_EQ(input.optionIds[1], 'b' + 1);
  EXPECT_EQ(input.optionIds[2], 0);
  // The 97-byte option keeps bytes 0 to 95 of row 1, the last of them at offset 96+95.
  EXPECT_EQ(input.optionIds[96 + 95], 'q' + 1);
  EXPECT_EQ(input.optionIds[2 * 96 + 0], 0xE2 + 1);  // the en dash, byte by byte
  EXPECT_EQ(input.optionIds[2 * 96 + 2], 0x93 + 1);
  // Rows 3 to 31 are unused and stay 0.
  EXPECT_TRUE(std::all_of(input.optionIds.begin() + 3 * 96, input.optionIds.end(), [](int32_t v) { return v == 0; }));
  ASSERT_EQ(input.optionIds.size(), 32u * 96u);
  // The mask holds a 1 for each given option, in order, and 0 for the rest.
  EXPECT_EQ(std::count(input.optionMask.begin(), input.optionMask.end(), 1), 3);
  EXPECT_EQ(input.optionMask[2], 1);
  EXPECT_EQ(input.optionMask[3], 0);
  EXPECT_EQ(input.truncatedOptionIndices, std::vector<int64_t>{1});

  const std::string long97(97, 'z'), exact96(96, 'z');
  // Exactly 96 bytes fits, so only the two 97-byte options are reported, in index order.
  EXPECT_EQ(CuaKelvraFormsInput("c", Options{"a", long97, exact96, long97, "e"}).truncatedOptionIndices,
            (std::vector<int64_t>{1, 3}));
}

// An empty context is reported before a bad option count, and among empty options the lowest index
// is reported.
TEST(CuaKelvraFormsInput, RequestErrorsInTheirOrder) {
  struct Case {
    std::string context;
    Options options;
    Error error;
    std::string message;
  } cases[] = {
      {"", Options{"a"}, Error::emptyContext(), "CUA-KELVRA-FORMS requires a nonempty context."},
      {"c", Options{"a"}, Error::invalidOptionCount(1), "CUA-KELVRA-FORMS requires 2\u201332 options; received 1."},
      {"c", Options(33, "a"), Error::invalidOptionCount(33), "CUA-KELVRA-FORMS requires 2\u201332 options; received 33."},
      {"c", Options{"a", "", ""}, Error::emptyOption(1), "CUA-KELVRA-FORMS option 1 is empty."},
      {"c", Options{"", "b"}, Error::emptyOption(0), "CUA-KELVRA-FORMS option 0 is empty."},
  };
  for (const auto& c : cases) {
    const auto e = errorOf([&] { CuaKelvraFormsInput(c.context, c.options); });
    EXPECT_EQ(e, c.error) << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_EQ(std::string(Error::invalidModel("x").what()), "Invalid CUA-KELVRA-FORMS model: x");
  // Errors with different indices are unequal, so equality covers the argument too.
  EXPECT_FALSE(Error::emptyOption(1) == Error::emptyOption(2));
}

// Extends the live values to 32 slots, filling the rest with the padding value.
std::vector<float> padded(std::vector<float> live, float padding = 0.0f) {
  live.resize(32, padding);
  return live;
}

TEST(CuaKelvraFormsOutput, SoftmaxOverLiveSlotsAndTies) {
  // Selection follows the logits, not the raw probabilities. All three logits tie at 2, so index 0
  // wins even though raw slot 2 holds 0.5, and each recomputed probability is 1/3.
  const CuaKelvraFormsOutput tie(padded({2, 2, 2}, 50.0f), padded({0.2f, 0.3f, 0.5f}), 3);
  EXPECT_EQ(tie.selectedIndex, 0);
  for (float p : tie.probabilities) EXPECT_FLOAT_EQ(p, 1.0f / 3.0f);
  EXPECT_EQ(tie.rawProbabilities, (std::vector<float>{0.2f, 0.3f, 0.5f}));  // passed through, not chosen by
  EXPECT_EQ(tie.logits, (std::vector<float>{2, 2, 2}));

  // All-zero raw probabilities are accepted, since nothing requires them to sum to one.
  const CuaKelvraFormsOutput best(padded({0, 1, 3, 3}, -7.0f), padded({0, 0, 0, 0}), 4);
  EXPECT_EQ(best.selectedIndex, 2);  // the first of the two highest
  // The softmax is taken over live logits {0,1,3,3} relative to the maximum of 3. That gives
  // exp(-3)+exp(-2)+1+1 ≈ 2.1851, so slot 0 gets about 0.0228 and slot 2 about 0.4576.
  const double s = 2 + std::exp(-3.0) + std::exp(-2.0);
  EXPECT_FLOAT_EQ(best.probabilities[0], static_cast<float>(std::exp(-3.0) / s));
  EXPECT_FLOAT_EQ(best.probabilities[2], static_cast<float>(1 / s));
  // Padding logits take no part.
  EXPECT_EQ(CuaKelvraFormsOutput(padded({0, 1, 3, 3}, 1e30f), padded({0, 0, 0, 0}), 4).probabilities, best.probabilities);
}

TEST(CuaKelvraFormsOutput, RefusesBadOutputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto withPadding = [](float value) {
    auto p = padded({0.5f, 0.5f});
    p[5] = value;
    return p;
  };
  // Both outputs must have 32 entries and the count must lie in 2 to 32. A NaN is refused even in
  // a padding logit. An infinite padding probability reports nonfinite rather than mass, so
  // finiteness is checked before the padding-mass rule.
  struct Case {
    std::vector<float> logits, probabilities;
    int64_t count;
    const char* detail;
  } cases[] = {
      {std::vector<float>(31), padded({}), 2, "Unexpected output size"},
      {padded({}), std::vector<float>(33), 2, "Unexpected output size"},
      {padded({}), padded({}), 1, "Unexpected output size"},
      {padded({}), padded({}), 33, "Unexpected output size"},
      {padded({1, 2}, nan), padded({}), 2, "Model outputs contain a nonfinite value"},
      {padded({}), padded({1.0000001f}), 2, "Probabilities must be between zero and one"},
      {padded({}), padded({-0.1f}), 2, "Probabilities must be between zero and one"},
      {padded({}), withPadding(1e-9f), 2, "Padded options received probability mass"},
      {padded({}), withPadding(std::numeric_limits<float>::infinity()), 2, "Model outputs contain a nonfinite value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { CuaKelvraFormsOutput(c.logits, c.probabilities, c.count); }),
              Error::invalidOutput(c.detail)) << c.detail;
  }
  // The edges that pass: 1.0 in a live slot, −0.0 in a padding slot.
  EXPECT_NO_THROW(CuaKelvraFormsOutput(padded({}), withPadding(-0.0f), 2));
  // 1.0 lies in range, and -0.0 compares equal to zero, so it counts as no mass.
  EXPECT_NO_THROW(CuaKelvraFormsOutput(padded({}), padded({1.0f}), 2));
}

TEST(CuaKelvraFormsOutput, ReadsOnlyFloat32Of1By32) {
  using platform::MultiArray;
  using platform::MultiArrayDataType;
  MultiArray good({1, 32}, MultiArrayDataType::Float32);
  for (int64_t i = 0; i < 32; ++i) good.setValue(i, static_cast<double>(i));
  platform::DictionaryFeatureProvider outputs;
  outputs.set("logits", good);
  // A flat {32} array and a Float16 array fail the same way as a missing name, with the same
  // message form.
  outputs.set("flat", MultiArray({32}, MultiArrayDataType::Float32));
  outputs.set("half", MultiArray({1, 32}, MultiArrayDataType::Float16));
  EXPECT_EQ(readFormsOutput("logits", outputs)[31], 31.0f);
  for (const char* name : {"flat", "half", "probabilities"}) {
    EXPECT_EQ(errorOf([&] { readFormsOutput(name, outputs); }),
              Error::invalidOutput(std::string(name) + " must be float32 [1, 32]"));
  }
}

}  // namespace
}  // namespace sonalith
