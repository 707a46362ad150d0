/*
 * Tests the bundle manifest text format: one valid manifest is parsed field by field and
 * serialized again, and a table of malformed manifests must each be refused with corruptBundle.
 * The valid text mixes a comment, a CRLF line end, metadata with inner spaces, a state, two
 * functions, a range shape, an enumerated shape and a scalar shape.
 */
#include <gtest/gtest.h>

#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

using platform::BundleManifest;
using platform::ModelError;
using platform::ShapeConstraint;

TEST(BundleManifest, ParsesEveryEntryAndSurvivesARoundTrip) {
  const std::string text =
      "# a comment\r\n"
      "sonalith-model-bundle 1\n"
      "backend onnx\n"
      "metadata author  Parlune tests \n"
      "state cache float16 2x1x640 cache_out\n"
      "default-function decode\n"
      "function prefill prefill.onnx\n"
      "input tokens int32 1x1..512\n"
      "output logits float32 1x4|1x8\n"
      "function decode decode.onnx\n"
      "input token int32 1x1\n"
      "output logits float32 scalar\n";
  auto m = BundleManifest::parse(text);
  // The double space after the key is dropped but the trailing space stays in the value.
  EXPECT_EQ(m.metadata.at(0), (std::pair<std::string, std::string>{"author", "Parlune tests "}));
  ASSERT_EQ(m.functions.size(), 2u);
  EXPECT_EQ(m.defaultFunction, "decode");
  // 1x1..512 is a range: dimension 0 is fixed at 1 and dimension 1 may run from 1 to 512, so rank
  // and both bounds are checked.
  const auto& tokens = m.functions[0].inputs.at(0).multiArrayConstraint.shapeConstraint;
  EXPECT_EQ(tokens.kind, ShapeConstraint::Kind::range);
  EXPECT_TRUE(tokens.allows({1, 512}));
  EXPECT_FALSE(tokens.allows({1, 513}));
  EXPECT_FALSE(tokens.allows({2, 5}));
  // The scalar output accepts the empty shape.
  EXPECT_TRUE(m.functions[1].outputs.at(0).multiArrayConstraint.shapeConstraint.allows({}));
  EXPECT_EQ(m.states.at(0).updateOutput, "cache_out");

  // Parsing the serialized text again must give the same text and equal outputs, so serialize
  // loses nothing the parser reads.
  auto again = BundleManifest::parse(m.serialize());
  EXPECT_EQ(again.serialize(), m.serialize());
  EXPECT_EQ(again.functions[0].outputs, m.functions[0].outputs);
}

TEST(BundleManifest, RefusesWhatItCannotTrust) {
  const std::string head = "sonalith-model-bundle 1\nbackend onnx\n";
  const std::string io = "input x float32 1x4\noutput y float32 1x4\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"other format", "something 1\n"},
      {"no backend", "sonalith-model-bundle 1\n" + io},
      {"no function", head},
      {"no output", head + "input x float32 1x4\n"},
      {"unknown entry", head + io + "weights w.bin\n"},
      {"unknown type", head + "input x int64 1x4\noutput y float32 1x4\n"},
      {"zero dimension", head + "input x float32 1x0\noutput y float32 1x4\n"},
      {"negative dimension", head + "input x float32 1x-4\noutput y float32 1x4\n"},
      {"huge dimension", head + "input x float32 1x99999999999\noutput y float32 1x4\n"},
      {"element count overflow", head + "input x float32 65536x65536x65536\noutput y float32 1x4\n"},
      {"rank too high", head + "input x float32 1x1x1x1x1x1x1x1x1x1x1x1x1x1x1x1x1\noutput y float32 1x4\n"},
      {"inverted range", head + "input x float32 1x9..3\noutput y float32 1x4\n"},
      {"mixed enumerated ranks", head + "input x float32 1x4|4\noutput y float32 1x4\n"},
      {"duplicate feature", head + io + "output x float32 1x4\n"},
      {"bad name", head + "input x;rm float32 1x4\noutput y float32 1x4\n"},
      {"absolute network path", head + "function main /etc/passwd\n" + io},
      {"parent network path", head + "function main ..\n" + io},
      {"scripted file for onnx", head + "function main -\n" + io},
      {"default not declared", head + "default-function other\n" + io},
      {"state with a range", head + "state s float32 1..4 s_out\n" + io},
      {"state clashes with input", head + "state x float32 1x4 x_out\n" + io},
      {"NUL byte", head + io + std::string("\0", 1)},
      {"line too long", head + "metadata k " + std::string(5000, 'v') + "\n" + io},
  };
  // Each case must throw ModelError with corruptBundle; acceptance is reported by ADD_FAILURE, and
  // another exception type escapes the catch and fails the test.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    try {
      BundleManifest::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.code(), ModelError::Code::corruptBundle) << e.what();
    }
  }
  // Text one byte over maxManifestBytes, a single run of '#', must also be refused.
  EXPECT_THROW(BundleManifest::parse(std::string(BundleManifest::maxManifestBytes + 1, '#')), ModelError);
}
