// One preloaded model set serving several recognizers: the preload's checks, per-recognizer
// state, options and K, and several recognizers set up and seeded on several threads at once.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/SharedNemotronMultilingualModels.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/Multilingual/MultilingualTestFolders.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using parlune::testing::TempDir;
using sonalith::testing::LogCapture;
using sonalith::testing::modelFolder;
constexpr auto info = LogLevel::info;
const std::string kCategory(Manager::logCategory);

// Names the filled decode slots in a fixed order, separated by spaces, e.g. "decoder joint" for a
// bare pair; an empty string means no slot is filled. B1, B2 and B3 stand for decoderJoint,
// decoderJointArgmax and decoderJointNoEncProj.
std::string slots(const SharedNemotronMultilingualModels& s) {
  std::string out;
  const std::pair<const char*, bool> all[] = {
      {"decoder", bool(s.decoder)},          {"joint", bool(s.joint)},
      {"B1", bool(s.decoderJoint)},          {"B2", bool(s.decoderJointArgmax)},
      {"B3", bool(s.decoderJointNoEncProj)}, {"batched", bool(s.jointNoEncProjBatched)}};
  for (const auto& [name, on] : all)
    if (on) out += (out.empty() ? "" : " ") + std::string(name);
  return out;
}

// Each case builds a fresh folder and preloads it. A success must give exactly the expected slots;
// a failure must be an ASRError starting with "ASR processing failed: " followed by the expected
// text.
TEST(SharedMultilingualModels, PreloadChecksDecodePaths) {
  struct Case {
    std::vector<std::string> assets;
    std::string loadedOrError;  // the slots, or the start of the failure
    std::optional<std::string> line = std::nullopt;
  };
  const std::string noPath = "No decode path in ";
  const std::string smartSpec =
      "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
      "Either add them or remove the smart-spec asset.";
  // How to read the cases: the no-encproj fused model is kept alone over decoder_joint (B3), and a
  // package is compiled and logged (B2). A fused-only folder logs its lean line. A bare decoder or
  // a batched joint alone has no decode path. The batched joint with a decoder but no joint fails
  // with the K=4 message, and a folder without an encoder fails.
  const Case cases[] = {
      {{"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}, "decoder joint"},
      {{"encoder.mlmodelc", "decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"}, "B3"},
      {{"encoder.mlmodelc", "decoder_joint_argmax.mlpackage", "decoder_joint_noencproj.mlmodelc"},
       "B2",
       "Compiled + loaded shared decoder_joint_argmax.mlpackage"},
      {{"encoder.mlmodelc", "decoder_joint.mlmodelc"},
       "B1",
       "Lean B1 ship: bare decoder/joint omitted; using fused decode path only."},
      {{"encoder.mlmodelc", "encoder.mlpackage", "decoder_joint.mlmodelc", "decoder.mlmodelc"}, "decoder B1"},
      {{"encoder.mlmodelc", "decoder.mlmodelc"}, noPath},
      {{"encoder.mlmodelc", "joint_noencproj_batched.mlmodelc"}, noPath},
      {{"encoder.mlmodelc", "decoder_joint.mlmodelc", "decoder.mlmodelc", "joint_noencproj_batched.mlmodelc"},
       smartSpec},
      {{"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
       "decoder joint batched",
       "Loaded shared joint_noencproj_batched.mlmodelc"},
      {{"decoder.mlmodelc", "joint.mlmodelc"}, "Neither encoder.mlmodelc nor encoder.mlpackage found in "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    modelFolder(dir.path(), c.assets);
    LogCapture log(kCategory);
    try {
      const auto shared = Manager::preloadShared(dir.path(), std::nullopt);
      EXPECT_EQ(slots(shared), c.loadedOrError);
      EXPECT_TRUE(log.has(info, "Shared models preload complete \u2014 ready for N consumers"));
      // No successful preload logs a line starting with "Compiling ", the package case included.
      for (const auto& l : log.lines()) EXPECT_FALSE(l.message.starts_with("Compiling ")) << l.message;
    } catch (const ASRError& e) {
      // A find result of 0 means the message starts with the expected text.
      EXPECT_EQ(std::string(e.what()).find("ASR processing failed: " + c.loadedOrError), 0u) << e.what();
    }
    // This is checked after the try, so an expected line is required whether or not the preload
    // threw.
    if (c.line) EXPECT_TRUE(log.has(info, *c.line)) << *c.line;
    // Packages are compiled into the compiler's place, never beside them.
    EXPECT_FALSE(fs::exists(dir / "decoder_joint_argmax.mlmodelc"));
  }
  // With no files at all, the metadata check fails, and its message, path included, is matched
  // whole.
  TempDir empty;
  try {
    Manager::preloadShared(empty.path(), std::nullopt);
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ASR processing failed: metadata.json not found at " + (empty / "metadata.json").string() + ".");
  }
}

// Both overrides are set. The batched-joint one is logged, while the encoder and the shared
// configuration keep cpuAndNeuralEngine. The folder has no batched joint, so the override is read
// even with nothing to apply it to.
TEST(SharedMultilingualModels, OnlyTheBatchedJointTakesAnOverride) {
  TempDir dir;
  modelFolder(dir.path(), {"encoder.mlmodelc", "decoder_joint.mlmodelc"});
  Environment::ScopedOverride env({{"SONALITH_JOINT_BATCHED_CU", "cpu"}, {"SONALITH_ENCODER_CU", "cpu"}});
  LogCapture log(kCategory);
  const auto shared = Manager::preloadShared(dir.path(), std::nullopt);
  EXPECT_TRUE(log.has(info, "SONALITH_JOINT_BATCHED_CU=CPU \u2192 MLComputeUnits.0"));
  EXPECT_EQ(shared.encoder->configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(shared.mlConfiguration.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
}

// Two recognizers loaded from one preload hold equal model handles and tokenizer. Their encoder
// state, h state, cache, output backings and step buffers sit at different addresses.
TEST(SharedMultilingualModels, RecognizersShareModelsAndKeepTheirOwnState) {
  TempDir dir;
  modelFolder(dir.path(),
              {"encoder_stateful.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"});
  LogCapture log(kCategory);
  const auto shared = Manager::preloadShared(dir.path(), std::nullopt);
  EXPECT_TRUE(shared.encoderIsStateful);
  EXPECT_TRUE(log.has(info, "Encoder has MLState \u2014 per-stream state will be allocated on consumer init"));
  Manager a, b;
  a.loadFromShared(shared);
  b.loadFromShared(shared);
  EXPECT_TRUE(log.has(info, "Nemotron multilingual manager initialized from shared models (1120ms chunks)."));
  // Loading from a preload runs no warm-up.
  for (const auto& l : log.lines()) EXPECT_NE(l.message, "Model warm-up complete");
  EXPECT_EQ(a.models().encoder, shared.encoder);
  EXPECT_EQ(a.models().decoder, b.models().decoder);
  EXPECT_EQ(a.tokenizer(), b.tokenizer());
  // With the batched joint present K is 4; the lean set later in this test gets the default 8.
  EXPECT_EQ(a.jointNoEncProjBatchedK(), 4);
  // A recognizer loaded from a preload has no model directory of its own.
  EXPECT_FALSE(a.modelDirectory());
  const auto sa = a.streamState(), sb = b.streamState();
  ASSERT_TRUE(sa.encoderState && sb.encoderState);
  EXPECT_NE(sa.encoderState, sb.encoderState);
  // Comparing data pointers shows that each recognizer allocated its own arrays.
  EXPECT_NE(sa.hState->data<float>(), sb.hState->data<float>());
  EXPECT_NE(sa.cacheChannel->data<float>(), sb.cacheChannel->data<float>());
  EXPECT_NE(a.predictionOptions().decoder->outputBackings.at("decoder_out").data<float>(),
            b.predictionOptions().decoder->outputBackings.at("decoder_out").data<float>());
  EXPECT_NE(a.stepBuffers().tokenInput->data<int32_t>(), b.stepBuffers().tokenInput->data<int32_t>());

  // Seeding or resetting one leaves the other alone.
  a.setForcedPrefix(true);
  // ja's tag is 3 in the generated decoder, while b keeps the unseeded lastToken 32 and a zero h.
  a.setLanguage("ja");
  EXPECT_EQ(a.streamState().lastToken, 3);
  EXPECT_EQ(b.streamState().lastToken, 32);
  EXPECT_EQ(b.streamState().hState->value(0), 0.0);
  a.reset();
  EXPECT_EQ(b.detectedLanguage(), std::nullopt);
  // a's cleanup leaves b and the preload still holding the decoder.
  a.cleanup();
  EXPECT_TRUE(b.models().decoder);
  EXPECT_TRUE(shared.decoder);

  // A later set-up replaces every slot, absent ones included.
  TempDir lean;
  modelFolder(lean.path(), {"encoder.mlmodelc", "decoder_joint.mlmodelc"});
  // Loading b from a fused-only preload clears the bare decoder, joint and batched joint it held
  // before.
  b.loadFromShared(Manager::preloadShared(lean.path(), std::nullopt));
  const auto m = b.models();
  EXPECT_FALSE(m.decoder || m.joint || m.jointNoEncProjBatched);
  EXPECT_TRUE(m.decoderJoint);
  EXPECT_EQ(b.jointNoEncProjBatchedK(), 8);  // the default: the new set has no batched joint
}

// A folder of packages only preloads without leaving any compiled bundle beside them. The
// package's decoder still runs when seeding gives de its tag 1.
TEST(SharedMultilingualModels, PackagesRunAfterTheirCompiledCopyIsGone) {
  TempDir dir;
  modelFolder(dir.path(), {"encoder.mlpackage", "decoder.mlpackage", "joint.mlpackage"});
  const auto shared = Manager::preloadShared(dir.path(), std::nullopt);
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".mlmodelc");
  Manager manager;
  manager.loadFromShared(shared);
  manager.setForcedPrefix(true);
  manager.setLanguage("de");  // runs the package's decoder
  EXPECT_EQ(manager.streamState().lastToken, 1);
}

TEST(SharedMultilingualModels, SeveralRecognizersSeedFromOneSetAtOnce) {
  TempDir dir;
  modelFolder(dir.path(), {"encoder_stateful.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"});
  const auto shared = Manager::preloadShared(dir.path(), std::nullopt);
  // Each code comes with its generated tag id. The decoder adds the tag to h and subtracts it from
  // c, so after a seed h[0] equals the tag and c's last element equals minus the tag.
  const std::pair<const char*, int> languages[] = {{"en", 0}, {"de", 1}, {"fr", 2}, {"ja", 3},
                                                   {"zh", 4}, {"en", 0}, {"de", 1}, {"fr", 2}};
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::unique_ptr<Manager>> managers;
  for (int i = 0; i < kThreads; ++i) managers.push_back(std::make_unique<Manager>());
  // All eight threads pass the barrier together, so their loading and seeding overlap.
  std::barrier start(kThreads);
  // One slot per thread, so no two threads write the same string; the slots are read only after
  // the threads join.
  std::vector<std::string> failures(kThreads);
  {
    // Destroying the jthreads at the end of this block joins them before failures is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto& m = *managers[i];
        start.arrive_and_wait();
        m.loadFromShared(shared);
        m.setForcedPrefix(true);
        m.setLanguage(languages[i].first);
        for (int round = 0; round < kRounds; ++round) {
          m.reset();  // zero, then seeded with this recognizer's own tag
          const auto s = m.streamState();
          // Any value from another tag means state leaked between recognizers; the thread stops at
          // the first such round.
          if (s.lastToken != languages[i].second || s.hState->value(0) != languages[i].second ||
              s.cState->value(s.cState->count() - 1) != -languages[i].second) {
            failures[i] = "round " + std::to_string(round) + ": another recognizer's state";
            return;
          }
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    // After the last reset, each recognizer still reports its own seeded language.
    EXPECT_EQ(managers[i]->detectedLanguage(), languages[i].first);
  }
}

}  // namespace
}  // namespace sonalith
