// The greedy decoder's own cost per encoder frame against the cost of its model calls.
//
// One 15 s window (188 encoder frames, a token every 6th frame) is decoded three ways in the
// same run:
//   Decode/Scripted   the decoder over scripted networks (trivial functions behind the layer);
//   Calls/Scripted    the same sequence of scripted predictions alone, without the decoder;
//   Decode/Onnx       the decoder over the generated ONNX decoder and joint through ONNX Runtime.
// The loop's own cost is Decode/Scripted − Calls/Scripted; the model-call cost with the small
// ONNX models is Decode/Onnx − that loop cost. Both are reported per frame.
#include <benchmark/benchmark.h>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using parlune::testing::JointAnswer;
using parlune::testing::ScriptedTdtModels;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr int kFrames = 188;
constexpr int kTokenEvery = 6;

// Feature 0 carries the frame index (read by the scripted joint) and, scaled, an onset every
// 6th frame (read by the generated ONNX joint).
MultiArray encoderOutput() {
  MultiArray a = ScriptedTdtModels::encoderOutput(kFrames, 1024);
  for (int t = 0; t < kFrames; ++t) {
    std::vector<int64_t> idx{0, 1, t};
    a.setValueAt(idx, t % kTokenEvery == 3 ? 1.0 : 0.0);
  }
  return a;
}

struct Fixture {
  parlune::testing::TempDir dir;
  ScriptedTdtModels scripted{dir.path()};
  std::shared_ptr<platform::Model> onnxDecoder, onnxJoint;
  MultiArray encoder = encoderOutput();

  Fixture() {
    scripted.setRule([](const parlune::testing::JointCall& c) {
      return c.frame % kTokenEvery == 3 && c.lastToken != 500 + c.frame ? JointAnswer{500 + c.frame, 0.9f, 1}
                                                                         : JointAnswer{8192, 0.99f, 1};
    });
    const auto root = parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
    onnxDecoder = platform::Model::load(root / "Decoder.mlmodelc");
    onnxJoint = platform::Model::load(root / "JointDecisionv3.mlmodelc");
  }

  TdtHypothesis decode(const platform::Model& decoder, const platform::Model& joint, const MultiArray& enc) {
    TdtDecoderV3 v3(AppLogger("TDT"), ASRConfig{});
    TdtDecoderState state(2);
    TdtDecoderV3::DecodeOptions o;
    o.isLastChunk = true;
    return v3.decodeWithTimings(enc, kFrames, kFrames, decoder, joint, state, o);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The ONNX joint reads feature 0 as the onset; give it its own encoder output.
MultiArray onnxEncoderOutput() {
  MultiArray a({1, 1024, kFrames}, MultiArrayDataType::Float32);
  for (int t = 0; t < kFrames; ++t) {
    std::vector<int64_t> idx{0, 0, t};
    a.setValueAt(idx, t % kTokenEvery == 3 ? 3.0 : 0.0);
  }
  return a;
}

void BM_DecodeScripted(benchmark::State& state) {
  auto& f = fixture();
  size_t tokens = 0;
  for (auto _ : state) {
    f.scripted.clearLog();
    tokens = f.decode(*f.scripted.decoder(), *f.scripted.joint(), f.encoder).ySequence.size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// The predictions one scripted decode makes, replayed without the decoder.
void BM_CallsScripted(benchmark::State& state) {
  auto& f = fixture();
  f.scripted.clearLog();
  f.decode(*f.scripted.decoder(), *f.scripted.joint(), f.encoder);
  const size_t jointCalls = f.scripted.jointCalls().size();
  const size_t decoderCalls = f.scripted.decoderTokens().size();

  TdtDecoderState s(2);
  MultiArray targets({1, 1}, MultiArrayDataType::Int32), length({1}, MultiArrayDataType::Int32);
  length.setValue(0, 1);
  MultiArray encStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MultiArrayDataType::Float32, true);
  MultiArray decStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::Float32, true);
  ReusableJointInputProvider jointInput(encStep, decStep);
  MultiArray id({1, 1, 1}, MultiArrayDataType::Int32), prob({1, 1, 1}, MultiArrayDataType::Float32),
      dur({1, 1, 1}, MultiArrayDataType::Int32);
  platform::PredictionOptions jointOptions{{{"token_id", id}, {"token_prob", prob}, {"duration", dur}}};
  platform::PredictionOptions decoderOptions{{{"h_out", s.hiddenState}, {"c_out", s.cellState}}};
  platform::DictionaryFeatureProvider decoderInput(
      {{"targets", targets}, {"target_length", length}, {"h_in", s.hiddenState}, {"c_in", s.cellState}});
  for (auto _ : state) {
    f.scripted.clearLog();
    for (size_t i = 0; i < decoderCalls; ++i) {
      benchmark::DoNotOptimize(f.scripted.decoder()->prediction(decoderInput, decoderOptions));
    }
    for (size_t i = 0; i < jointCalls; ++i) {
      encStep.setValue(0, static_cast<double>(i % kFrames));
      benchmark::DoNotOptimize(f.scripted.joint()->prediction(jointInput, jointOptions));
    }
  }
  state.counters["joint_calls"] = static_cast<double>(jointCalls);
  state.counters["decoder_calls"] = static_cast<double>(decoderCalls);
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_DecodeOnnx(benchmark::State& state) {
  auto& f = fixture();
  static const MultiArray enc = onnxEncoderOutput();
  size_t tokens = 0;
  for (auto _ : state) tokens = f.decode(*f.onnxDecoder, *f.onnxJoint, enc).ySequence.size();
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["s_per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(BM_DecodeScripted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsScripted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnnx)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
