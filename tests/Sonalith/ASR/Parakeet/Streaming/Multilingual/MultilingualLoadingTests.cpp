// Loading multilingual model folders on ONNX Runtime (decode paths, packages, compute units,
// the speculative status, options and buffers) and warm-up over scripted networks.
#include <gtest/gtest.h>

#include <mutex>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/Multilingual/MultilingualTestFolders.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using parlune::testing::ScriptedModel;
using parlune::testing::TempDir;
using platform::ComputeUnits;
using platform::MultiArray;
using sonalith::testing::encoderFolder;
using sonalith::testing::LogCapture;
using sonalith::testing::modelFolder;
// F32 and I32 are shorthands for the feature types in scripted model specs and for the data-type
// assertions below.
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto I32 = platform::MultiArrayDataType::Int32;
// These are the two log levels the tests pass to LogCapture::has and use in expected
// LogCapture::Line values.
constexpr auto info = LogLevel::info;
constexpr auto warning = LogLevel::warning;
// This is the manager's own log category held as a std::string, so each LogCapture sees only the
// manager's lines. computeUnitOverride is handed an AppLogger on the same category, so its lines
// land in the same capture.
const std::string kCategory(Manager::logCategory);

// Turns the populated model slots into one space-separated string in a fixed order, so a test can
// check which networks loaded with a single comparison. For example, encoder, decoder and
// decoderJoint set gives "encoder decoder B1". The labels B1, B2 and B3 stand for decoderJoint,
// decoderJointArgmax and decoderJointNoEncProj. No slots gives "".
std::string slots(const Manager::Models& m) {
  std::string s;
  const std::pair<const char*, bool> all[] = {{"encoder", bool(m.encoder)},
                                              {"decoder", bool(m.decoder)},
                                              {"joint", bool(m.joint)},
                                              {"B1", bool(m.decoderJoint)},
                                              {"B2", bool(m.decoderJointArgmax)},
                                              {"B3", bool(m.decoderJointNoEncProj)},
                                              {"batched", bool(m.jointNoEncProjBatched)}};
  // A separator goes in only before the second and later names, so the result never starts or ends
  // with a space.
  for (const auto& [name, on] : all)
    if (on) s += (s.empty() ? "" : " ") + std::string(name);
  return s;
}

// Returns true when every element reads as 0.0. An array with no elements also yields true.
bool allZero(const MultiArray& a) {
  for (int64_t i = 0; i < a.count(); ++i)
    if (a.value(i) != 0.0) return false;
  return true;
}

// Each case builds an encoder folder with the listed assets, loads it, and checks which slots are
// filled and which info lines were logged. The cases show that only the best fused decoder present
// is taken: argmax first, then noencproj, then decoder_joint. A bare decoder is loaded next to
// decoder_joint, and the batched joint is added on top when present.
TEST(MultilingualLoading, LoadsOneFusedDecoderInPreferenceOrder) {
  struct Case {
    std::vector<std::string> assets;
    std::string loaded;
    std::vector<std::string> lines;
  };
  // In the second case, argmax wins, so noencproj and decoder_joint stay unloaded ("encoder B2").
  // In the fifth case, a .mlpackage of a preferred name beats a compiled .mlmodelc of a
  // lower-ranked name. It is compiled first, which is what the expected line checks.
  const Case cases[] = {
      {{"decoder.mlmodelc", "joint.mlmodelc"}, "encoder decoder joint", {}},
      {{"decoder_joint_argmax.mlmodelc", "decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"},
       "encoder B2",
       {"Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"}},
      {{"decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"},
       "encoder B3",
       {"Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"}},
      {{"decoder_joint.mlmodelc", "decoder.mlmodelc"},
       "encoder decoder B1",
       {"Loaded decoder_joint \u2014 using merged inner-loop path"}},
      // The name order comes before the bundle-over-package preference.
      {{"decoder_joint_argmax.mlpackage", "decoder_joint_noencproj.mlmodelc"},
       "encoder B2",
       {"Compiling decoder_joint_argmax.mlpackage to .mlmodelc (first run only)..."}},
      {{"decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
       "encoder decoder joint batched",
       {"Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
        "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)",
        "Smart-spec: enabled (default-on; assets present; K=4)"}},
  };
  // A fresh folder, capture and manager are made for each case, so no slot or log line carries
  // over between cases.
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log(kCategory);
    Manager manager;
    manager.loadModels(encoderFolder(dir.path(), c.assets));
    const auto m = manager.models();
    EXPECT_EQ(slots(m), c.loaded);
    EXPECT_TRUE(m.hasDecodePath());
    // Streaming the line into the failure message names exactly which expected log line was
    // missing.
    for (const auto& line : c.lines) EXPECT_TRUE(log.has(info, line)) << line;
    EXPECT_TRUE(log.has(info, "Nemotron multilingual models loaded successfully (1120ms chunks)."));
    // K reads 4 when the batched joint loaded, taken from its encoder_proj input shape as the
    // case's log line says. Without that network it reads 8.
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), m.jointNoEncProjBatched ? 4 : 8);
    EXPECT_EQ(manager.modelDirectory(), dir.path());
    EXPECT_TRUE(manager.hasMelExtractors());
  }
}

// Loading compiles each .mlpackage into a .mlmodelc in the same folder. A second load of the same
// folder finds the compiled bundles and compiles nothing.
TEST(MultilingualLoading, CompilesEachPackageOnceBesideIt) {
  TempDir dir;
  const fs::path folder = encoderFolder(dir.path(), {"encoder.mlpackage", "decoder.mlpackage", "joint.mlpackage"});
  // Counts captured messages that begin with "Compiling ", one per package compiled during the
  // load.
  const auto compileLines = [](const LogCapture& log) {
    int n = 0;
    for (const auto& l : log.lines()) n += l.message.starts_with("Compiling ");
    return n;
  };
  {
    // This capture and manager live in an inner scope that ends before the reload. That way the
    // later count of 0 sees only the second load's lines.
    LogCapture log(kCategory);
    Manager manager;
    manager.loadModels(folder);
    EXPECT_EQ(compileLines(log), 3);
    EXPECT_TRUE(log.has(info, "Compiling encoder.mlpackage to .mlmodelc (first run only)..."));
  }
  // A coremldata.bin inside each bundle shows the compile output was written beside the package,
  // under the package's base name.
  for (const char* name : {"encoder", "decoder", "joint"})
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".mlmodelc") / "coremldata.bin")) << name;
  LogCapture log(kCategory);
  Manager manager;
  manager.loadModels(folder);
  // The second load logs no compile line yet still fills the bare decode slots, so the compiled
  // bundles are used in place of the packages.
  EXPECT_EQ(compileLines(log), 0);
  EXPECT_EQ(slots(manager.models()), "encoder decoder joint");
}

// computeUnitOverride reads the named environment variable case-insensitively. It returns the base
// configuration when the variable is unset or its value is unknown, and an unknown value also logs
// a warning. A recognised value produces a configuration with the chosen units and with
// low-precision accumulation off.
TEST(MultilingualLoading, ComputeUnitOverrides) {
  // The base sets low-precision accumulation to true. That makes
  // allowLowPrecisionAccumulationOnGPU show whether the returned configuration is the base or a
  // fresh one.
  const auto base = platform::ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, true, std::nullopt};
  struct Case {
    std::optional<std::string> value;
    ComputeUnits units;
    bool carriesBase;
    std::optional<LogCapture::Line> line;
  };
  // "cpu_and_ne" yields the same units as the base but carriesBase false, so even a matching value
  // replaces the base. " CPU" keeps its leading space, is not trimmed, and falls through to the
  // warning, keeping the base. The info lines echo the value in upper case.
  const Case cases[] = {
      {std::nullopt, ComputeUnits::cpuAndNeuralEngine, true, std::nullopt},
      {"cpu_and_ne", ComputeUnits::cpuAndNeuralEngine, false,
       LogCapture::Line{info, "SONALITH_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"}},
      {"cpu", ComputeUnits::cpuOnly, false, LogCapture::Line{info, "SONALITH_ENCODER_CU=CPU \u2192 MLComputeUnits.0"}},
      {"CPU_ONLY", ComputeUnits::cpuOnly, false, std::nullopt},
      {"Cpu_And_Gpu", ComputeUnits::cpuAndGPU, false, std::nullopt},
      {"all", ComputeUnits::all, false, LogCapture::Line{info, "SONALITH_ENCODER_CU=ALL \u2192 MLComputeUnits.2"}},
      {" CPU", ComputeUnits::cpuAndNeuralEngine, true,
       LogCapture::Line{warning, "Unknown value for SONALITH_ENCODER_CU:  CPU; ignoring"}},
  };
  for (const auto& c : cases) {
    // The variable is put in the map only when the case has a value. std::less<> allows lookups by
    // string views without building a std::string.
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env["SONALITH_ENCODER_CU"] = *c.value;
    // The override lasts only until the end of this loop iteration, so each case sees just its own
    // value.
    Environment::ScopedOverride scoped(env);
    LogCapture log(kCategory);
    const auto chosen = Manager::computeUnitOverride("SONALITH_ENCODER_CU", base, AppLogger(kCategory));
    EXPECT_EQ(chosen.computeUnits, c.units) << c.value.value_or("(unset)");
    // A recognised value starts from a fresh configuration: nothing of the base is carried over.
    EXPECT_EQ(chosen.allowLowPrecisionAccumulationOnGPU, c.carriesBase) << c.value.value_or("(unset)");
    // Comparing the whole line list means exactly one line was logged for the cases that carry
    // one.
    if (c.line) EXPECT_EQ(log.lines(), std::vector<LogCapture::Line>{*c.line});
  }

  // Through a load: each variable reaches only its own network.
  TempDir dir;
  // During a real load, SONALITH_ENCODER_CU=cpu sets the encoder to cpuOnly and SONALITH_JOINT_CU
  // sets the joint to cpuAndGPU. The bare decoder has no variable set and keeps
  // cpuAndNeuralEngine.
  Environment::ScopedOverride scoped(
      {{"SONALITH_ENCODER_CU", "cpu"}, {"SONALITH_DECODERJOINT_CU", "ALL"}, {"SONALITH_JOINT_CU", "CPU_AND_GPU"}});
  Manager manager;
  manager.loadModels(encoderFolder(dir.path(), {"decoder_joint.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}));
  const auto m = manager.models();
  EXPECT_EQ(m.encoder->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(m.joint->configuration().computeUnits, ComputeUnits::cpuAndGPU);
  EXPECT_EQ(m.decoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(m.decoderJoint->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(m.decoderJoint->configuration().allowLowPrecisionAccumulationOnGPU);
}

// Every load logs exactly one "Smart-spec: " status line. FALSE and No both give the
// explicitly-disabled line, quoting the value as written, even when the batched asset is present.
// An unset variable gives the missing-assets line at info level, while "off" gives that same line
// at warning level. "1" with the asset present gives the enabled line with K=4.
TEST(MultilingualLoading, SpeculativeStatusLines) {
  struct Case {
    std::optional<std::string> value;
    bool batched;
    LogCapture::Line line;
  };
  // The missing-assets message names the .mlpackage form even though these folders hold the
  // .mlmodelc form.
  const std::string missing =
      "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
  const Case cases[] = {
      {std::nullopt, false, {info, missing}},
      {"off", false, {warning, missing}},
      {"FALSE", false, {info, "Smart-spec: explicitly disabled via SONALITH_ENABLE_SMART_SPECULATIVE=FALSE"}},
      {"No", true, {info, "Smart-spec: explicitly disabled via SONALITH_ENABLE_SMART_SPECULATIVE=No"}},
      {"1", true, {info, "Smart-spec: enabled (default-on; assets present; K=4)"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env["SONALITH_ENABLE_SMART_SPECULATIVE"] = *c.value;
    Environment::ScopedOverride scoped(env);
    TempDir dir;
    std::vector<std::string> assets{"decoder.mlmodelc", "joint.mlmodelc"};
    if (c.batched) assets.push_back("joint_noencproj_batched.mlmodelc");
    LogCapture log(kCategory);
    Manager manager;
    manager.loadModels(encoderFolder(dir.path(), assets));
    int statusLines = 0;
    for (const auto& l : log.lines()) statusLines += l.message.starts_with("Smart-spec: ");
    // Counting the status prefix checks that only one status line was logged, not just that the
    // expected one appears.
    EXPECT_EQ(statusLines, 1) << c.value.value_or("(unset)");
    EXPECT_TRUE(log.has(c.line.level, c.line.message)) << c.line.message;
  }
}

// makePredictionOptions backs only outputs that have one fixed shape and are not loopback outputs.
// Loopback names (h_out, c_out and the cache outputs) are skipped, and so are range shapes like
// "1x1..10" and shape lists like "1x4|1x8". Each backing keeps the output's declared type and
// shape.
TEST(MultilingualLoading, PredictionOptionsSkipLoopbackAndFlexibleOutputs) {
  TempDir dir;
  ScriptedModel mixed(dir / "Mixed.mlmodelc",
                      {.inputs = {{"x", F32, "1"}},
                       .outputs = {{"h_out", F32, "2x1x4"},
                                   {"c_out", F32, "2x1x4"},
                                   {"cache_channel_out", F32, "1x2"},
                                   {"cache_time_out", F32, "1x2"},
                                   {"cache_len_out", I32, "1"},
                                   {"mel_cache_out", F32, "1x2"},
                                   {"H_OUT", F32, "1x3"},
                                   {"logits", F32, "1x1x1x5"},
                                   {"ranged", F32, "1x1..10"},
                                   {"listed", F32, "1x4|1x8"},
                                   {"ids", I32, "1x1x1"}}},
                      [](const platform::ScriptedCall&) { return ScriptedModel::Outputs{}; });
  const auto options = Manager::makePredictionOptions(mixed.load().get());
  ASSERT_TRUE(options);
  std::vector<std::string> backed;
  for (const auto& [name, array] : options->outputBackings) backed.push_back(name);
  // The expected names are in byte order, so the upper-case H_OUT comes before the lower-case
  // names. H_OUT is backed because the loopback check is case-sensitive.
  EXPECT_EQ(backed, (std::vector<std::string>{"H_OUT", "ids", "logits"}));
  EXPECT_EQ(options->outputBackings.at("ids").dataType(), I32);
  EXPECT_EQ(options->outputBackings.at("logits").shape(), (std::vector<int64_t>{1, 1, 1, 5}));

  ScriptedModel loopOnly(dir / "Loop.mlmodelc",
                         {.inputs = {{"x", F32, "1"}}, .outputs = {{"h_out", F32, "1"}, {"flex", F32, "1..4"}}},
                         [](const platform::ScriptedCall&) { return ScriptedModel::Outputs{}; });
  // A model whose outputs are all loopback or flexible yields no options at all rather than an
  // empty set, and so does a null model.
  EXPECT_FALSE(Manager::makePredictionOptions(loopOnly.load().get()));
  EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
  // Only these exact output names count as loopback. Input names like h_in and cache_channel, the
  // upper-case H_OUT and the empty string do not.
  for (const char* name : {"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out"})
    EXPECT_TRUE(Manager::isLoopbackOutputName(name)) << name;
  for (const char* name : {"h_in", "cache_channel", "H_OUT", "logits", ""})
    EXPECT_FALSE(Manager::isLoopbackOutputName(name));
}

// After a load with decoder, joint and batched joint, the manager holds prediction options,
// reusable step buffers and a reset stream state. The fused slots have no options because those
// networks were not loaded.
TEST(MultilingualLoading, PreparesOptionsBuffersAndAFreshStream) {
  TempDir dir;
  Manager manager;
  manager.loadModels(
      encoderFolder(dir.path(), {"decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"}));
  const auto o = manager.predictionOptions();
  ASSERT_TRUE(o.encoder && o.decoder && o.joint && o.jointNoEncProjBatched);
  EXPECT_EQ(o.encoder->outputBackings.size(), 1u);  // "encoded"; the caches are fed back
  EXPECT_TRUE(o.encoder->outputBackings.contains("encoded"));
  EXPECT_EQ(o.decoder->outputBackings.size(), 1u);
  EXPECT_TRUE(o.decoder->outputBackings.contains("decoder_out"));
  // The batched joint's logits backing takes the loaded K as its second dimension: 1x4x1x33 here.
  EXPECT_EQ(o.jointNoEncProjBatched->outputBackings.at("logits").shape(), (std::vector<int64_t>{1, 4, 1, 33}));
  EXPECT_FALSE(o.decoderJoint || o.decoderJointArgmax || o.decoderJointNoEncProj);

  // Step buffers are allocated once at load with fixed shapes. tokenLength is filled with 1 up
  // front.
  const auto b = manager.stepBuffers();
  ASSERT_TRUE(b.encoderStep && b.encoderProjStep && b.tokenInput && b.tokenLength);
  EXPECT_EQ(b.encoderStep->shape(), (std::vector<int64_t>{1, 16, 1}));
  EXPECT_EQ(b.encoderProjStep->shape(), (std::vector<int64_t>{1, 1, 640}));
  EXPECT_EQ(b.tokenInput->shape(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(b.tokenLength->data<int32_t>()[0], 1);

  // Warm-up ran every network and left the stream as resetStates() made it.
  const auto s = manager.streamState();
  // The stream state is checked after warm-up. The caches and h/c states are zero, cacheLen holds
  // 1 and lastToken is 32, which matches the token the warm-up step calls send.
  ASSERT_TRUE(s.cacheChannel && s.cacheTime && s.cacheLen && s.hState && s.cState);
  EXPECT_EQ(s.cacheChannel->shape(), (std::vector<int64_t>{1, 2, 56, 16}));
  EXPECT_EQ(s.hState->shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_TRUE(allZero(*s.cacheChannel) && allZero(*s.cacheTime) && allZero(*s.hState) && allZero(*s.cState));
  EXPECT_EQ(s.cacheLen->data<int32_t>()[0], 1);
  EXPECT_EQ(s.lastToken, 32);
  // A non-stateful encoder leaves encoderState empty. The next test covers the stateful case.
  EXPECT_FALSE(s.encoderState);
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_EQ(manager.config().chunkMs, 1120);
}

// Loading encoder_stateful gives the stream its own encoder state with three named entries.
// reset() swaps in a new state object rather than keeping the first.
TEST(MultilingualLoading, StatefulEncoderGetsItsOwnState) {
  TempDir dir;
  LogCapture log(kCategory);
  Manager manager;
  manager.loadModels(encoderFolder(dir.path(), {"encoder_stateful.mlmodelc", "decoder_joint.mlmodelc"}));
  EXPECT_TRUE(log.has(info, "Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"));
  const auto first = manager.streamState().encoderState;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stateNames().size(), 3u);
  manager.reset();
  // The comparison is by pointer, so a different object is required, not just different contents.
  EXPECT_NE(manager.streamState().encoderState, first);  // a reset makes a fresh one
}

TEST(MultilingualLoading, FailuresAndWhatTheyLeave) {
  // Passes only if the call throws an ASRError of kind processingFailed whose text contains the
  // given message. A call that does not throw is reported as a failure. Any other exception type
  // escapes the try and fails the test through gtest.
  const auto processingFailed = [](const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no failure for " << message;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  };
  {
    TempDir dir;
    Manager manager;
    processingFailed([&] { manager.loadModels(dir.path()); },
                     "metadata.json not found at " + (dir / "metadata.json").string() +
                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // A failed load leaves no model directory recorded.
    EXPECT_EQ(manager.modelDirectory(), std::nullopt);
  }
  {
    TempDir dir;
    Manager manager;
    processingFailed([&] { manager.loadModels(modelFolder(dir.path(), {"decoder.mlmodelc"})); },
                     "Could not find encoder.mlmodelc or encoder.mlpackage in " + dir.path().string());
  }
  {
    // The tokenizer is read last: every network is loaded by then, and none of them stays.
    TempDir dir;
    // The full folder is written first and then tokenizer.json is removed. The throw then comes
    // after the networks would be loaded, and the checks below show none of them, nor the
    // tokenizer or mel extractors, are kept.
    encoderFolder(dir.path(), {"decoder.mlmodelc", "joint.mlmodelc"});
    fs::remove(dir / "tokenizer.json");
    Manager manager;
    EXPECT_ANY_THROW(manager.loadModels(dir.path()));
    EXPECT_EQ(slots(manager.models()), "");
    EXPECT_FALSE(manager.tokenizer());
    EXPECT_FALSE(manager.hasMelExtractors());
  }
  {
    // A folder without a decode path (a fused step decoder or both bare networks) is refused
    // before anything is taken over.
    TempDir dir;
    // A decoder without a joint or a fused decoder is refused with the "No decode path" message.
    // No slots or directory are kept.
    encoderFolder(dir.path(), {"decoder.mlmodelc"});
    Manager manager;
    processingFailed([&] { manager.loadModels(dir.path()); }, "No decode path in " + dir.path().string() + ":");
    EXPECT_EQ(slots(manager.models()), "");
    EXPECT_EQ(manager.modelDirectory(), std::nullopt);
  }
  {
    // A package that does not compile is fatal, not skipped.
    TempDir dir;
    encoderFolder(dir.path(), {"decoder.mlmodelc", "joint.mlmodelc"});
    // A decoder_joint.mlpackage holding a bad manifest makes the load throw. This happens even
    // though decoder and joint alone would give a decode path.
    fs::create_directories(dir / "decoder_joint.mlpackage");
    parlune::testing::writeFile(dir / "decoder_joint.mlpackage" / "model.manifest", "not a manifest\n");
    Manager manager;
    EXPECT_ANY_THROW(manager.loadModels(dir.path()));
  }
  // The three cases are a zero chunk_mel_frames, a blank_idx too large for 32 bits and a negative
  // cache dimension. Each must be reported as invalid metadata and leave no encoder loaded.
  for (const char* metadata :
       {R"({"chunk_mel_frames": 0})", R"({"blank_idx": 4294967296})", R"({"cache_time_shape": [1, -24, 1024, 8]})"}) {
    TempDir dir;
    encoderFolder(dir.path(), {"decoder.mlmodelc", "joint.mlmodelc"});
    // This overwrites the metadata.json that encoderFolder wrote, so only the bad field set
    // reaches the load.
    parlune::testing::writeFile(dir / "metadata.json", metadata);
    Manager manager;
    processingFailed([&] { manager.loadModels(dir.path()); }, "Invalid multilingual metadata.json");
    EXPECT_FALSE(manager.models().encoder) << metadata;
  }
}

// ---- warm-up over scripted networks ----

// A scripted model folder whose every call is recorded as "<model>(<input>=<shape or value>, ...)".
class ScriptedSet {
 public:
  // Writes metadata.json and tokenizer.json into the folder up front. Networks are added one at a
  // time with add(). batchedK sets the width of the batched joint, and failing makes every call
  // throw after it has been recorded.
  explicit ScriptedSet(const fs::path& folder, int64_t batchedK = 4, bool failing = false)
      : folder_(folder), failing_(failing), batchedK_(batchedK) {
    sonalith::testing::addAsset(folder, "metadata.json");
    sonalith::testing::addAsset(folder, "tokenizer.json");
  }

  // Builds a scripted spec for the name and registers a handler for it. Any name other than
  // encoder, decoder, joint or joint_noencproj_batched is treated as a fused step decoder. Such a
  // decoder takes the step inputs plus encoder_proj for decoder_joint_noencproj, or encoder for
  // the rest, and returns logits with h_out and c_out.
  void add(const std::string& name) {
    using F = parlune::testing::ScriptedFeature;
    const std::string state = "2x1x640";
    // These are the inputs shared by every step network: a token, its length and the two recurrent
    // states.
    std::vector<F> step{{"token", I32, "1x1"}, {"token_length", I32, "1"}, {"h_in", F32, state}, {"c_in", F32, state}};
    parlune::testing::ScriptedModelSpec spec;
    if (name == "encoder") {
      spec.inputs = {{"mel", F32, "1x128x121"},       {"mel_length", I32, "1"}, {"cache_channel", F32, "1x2x56x16"},
                     {"cache_time", F32, "1x2x16x8"}, {"cache_len", I32, "1"},  {"prompt_id", I32, "1"}};
      spec.outputs = {{"encoded", F32, "1x16x14"}, {"cache_channel_out", F32, "1x2x56x16"}};
    } else if (name == "decoder") {
      spec.inputs = step;
      spec.outputs = {{"decoder_out", F32, "1x640x1"}, {"h_out", F32, state}, {"c_out", F32, state}};
    } else if (name == "joint") {
      spec.inputs = {{"encoder", F32, "1x16x1"}, {"decoder", F32, "1x640x1"}};
      spec.outputs = {{"logits", F32, "1x1x1x33"}};
    } else if (name == "joint_noencproj_batched") {
      // The batched joint's encoder_proj width is batchedK_, and that is where the manager's K
      // comes from. Its logits carry the same width.
      spec.inputs = {{"encoder_proj", F32, "1x" + std::to_string(batchedK_) + "x640"}, {"decoder", F32, "1x640x1"}};
      spec.outputs = {{"logits", F32, "1x" + std::to_string(batchedK_) + "x1x33"}};
    } else {
      spec.inputs = step;
      spec.inputs.push_back(name == "decoder_joint_noencproj" ? F{"encoder_proj", F32, "1x1x640"}
                                                              : F{"encoder", F32, "1x16x1"});
      spec.outputs = {{"logits", F32, "1x1x1x33"}, {"h_out", F32, state}, {"c_out", F32, state}};
    }
    // models_ owns each ScriptedModel for the set's lifetime. The handler captures this, so the
    // set must outlive every load that calls into it.
    models_.push_back(std::make_unique<ScriptedModel>(
        folder_ / (name + ".mlmodelc"), spec, [this, name](const platform::ScriptedCall& call) {
          std::string line = name + "(";
          bool first = true;
          // The expected call strings list inputs alphabetically, which matches the order
          // call.inputs is iterated in.
          for (const auto& [input, array] : call.inputs) {
            line += (first ? "" : ", ") + input + "=";
            first = false;
            // These four inputs are logged by their first value, such as prompt_id=101. All other
            // inputs are logged by shape text, such as 1x640x1.
            if (input == "prompt_id" || input == "token" || input == "mel_length" || input == "token_length")
              line += std::to_string(int64_t(array.value(0)));
            else
              line += platform::shapeText(array.shape());
          }
          {
            // calls_ is shared with calls() and guarded by mutex_.
            std::lock_guard lock(mutex_);
            calls_.push_back(line + ")");
          }
          // The call is recorded before the throw, so failing calls still show up in calls().
          if (failing_) throw std::runtime_error("scripted failure");
          // Only the batched joint returns outputs. The rest return none.
          if (name != "joint_noencproj_batched") return ScriptedModel::Outputs{};
          MultiArray logits({1, batchedK_, 1, 33}, F32);
          // Every batched logit is set to 7.0 so a test can find that value in the manager's
          // output backing.
          for (int64_t i = 0; i < logits.count(); ++i) logits.data<float>()[i] = 7.0f;
          return ScriptedModel::Outputs{{"logits", logits}};
        }));
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  bool failing_;
  int64_t batchedK_;
  std::vector<std::unique_ptr<ScriptedModel>> models_;
  // The mutex is mutable so the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// This is the encoder warm-up call as recorded. mel_length 121 equals mel's last dimension, and
// prompt_id 101 is the default prompt that promptId() reports.
const std::string kEncoderCall =
    "encoder(cache_channel=1x2x56x16, cache_len=1, cache_time=1x2x16x8, mel=1x128x121, mel_length=121, prompt_id=101)";
// These are the inputs of a bare decoder step, and kFusedStep adds the encoder frame needed by a
// fused decoder.
const std::string kStep = "c_in=2x1x640, h_in=2x1x640, token=32, token_length=1";
const std::string kFusedStep = "c_in=2x1x640, encoder=1x16x1, h_in=2x1x640, token=32, token_length=1";

// Warm-up calls each network on the chosen decode path exactly once, in the order listed. Networks
// left unloaded are not called, such as decoder and joint when argmax is loaded. With only
// decoder_joint_noencproj, only the encoder is warmed.
TEST(MultilingualWarmup, CallsEachChosenNetworkOnce) {
  struct Case {
    std::vector<std::string> networks;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"encoder", "decoder_joint_argmax", "decoder", "joint"},
       {kEncoderCall, "decoder_joint_argmax(" + kFusedStep + ")"}},
      {{"encoder", "decoder_joint"}, {kEncoderCall, "decoder_joint(" + kFusedStep + ")"}},
      {{"encoder", "decoder", "joint"},
       {kEncoderCall, "decoder(" + kStep + ")", "joint(decoder=1x640x1, encoder=1x16x1)"}},
      // The pre-projected fused decoder is never warmed; the bare pair is when both are there.
      {{"encoder", "decoder_joint_noencproj", "decoder", "joint"},
       {kEncoderCall, "decoder(" + kStep + ")", "joint(decoder=1x640x1, encoder=1x16x1)"}},
      {{"encoder", "decoder_joint_noencproj"}, {kEncoderCall}},
      {{"encoder", "decoder", "joint", "joint_noencproj_batched"},
       {kEncoderCall, "decoder(" + kStep + ")", "joint(decoder=1x640x1, encoder=1x16x1)",
        "joint_noencproj_batched(decoder=1x640x1, encoder_proj=1x4x640)"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The set is declared before the manager, so it is destroyed after it. That keeps the
    // handlers' this pointer valid while the manager holds the models.
    ScriptedSet set(dir.path());
    for (const auto& n : c.networks) set.add(n);
    LogCapture log(kCategory);
    Manager manager;
    manager.loadModels(set.folder());
    EXPECT_EQ(set.calls(), c.calls);
    EXPECT_TRUE(log.has(info, "Model warm-up complete"));
  }
}

// With every scripted call throwing, the load still succeeds. All four networks are still called,
// and "Model warm-up complete" and the success line are each logged.
TEST(MultilingualWarmup, FailuresNeverReachTheLoad) {
  TempDir dir;
  ScriptedSet set(dir.path(), 4, /*failing=*/true);
  for (const char* n : {"encoder", "decoder", "joint", "joint_noencproj_batched"}) set.add(n);
  LogCapture log(kCategory);
  Manager manager;
  EXPECT_NO_THROW(manager.loadModels(set.folder()));
  EXPECT_EQ(set.calls().size(), 4u);  // each failure leaves the rest to run
  int complete = 0;
  for (const auto& l : log.lines()) complete += l.message == "Model warm-up complete";
  EXPECT_EQ(complete, 1);
  EXPECT_TRUE(log.has(info, "Nemotron multilingual models loaded successfully (1120ms chunks)."));
}

// A batched width of 2 and a rewritten default_prompt_id of 7 both reach warm-up. The batched
// call's logits land in the manager's own options backing.
TEST(MultilingualWarmup, UsesTheBatchedWidthAndTheCurrentPrompt) {
  TempDir dir;
  ScriptedSet set(dir.path(), /*batchedK=*/2);
  for (const char* n : {"encoder", "decoder", "joint", "joint_noencproj_batched"}) set.add(n);
  // The prompt comes from the loaded file's default.
  parlune::testing::writeFile(set.folder() / "metadata.json", R"({"default_prompt_id": 7, "encoder_dim": 16,
      "cache_channel_shape": [1, 2, 56, 16], "cache_time_shape": [1, 2, 16, 8]})");
  Manager manager;
  manager.loadModels(set.folder());
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 2);
  const auto calls = set.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[0].find("prompt_id=7"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[3], "joint_noencproj_batched(decoder=1x640x1, encoder_proj=1x2x640)");
  // The batched joint ran with its own options: its answer sits in their backing.
  const auto options = manager.predictionOptions().jointNoEncProjBatched;
  ASSERT_TRUE(options);
  // 7.0 is the value the scripted batched joint writes, so warm-up's prediction wrote into this
  // backing.
  EXPECT_EQ(options->outputBackings.at("logits").value(0), 7.0);

  // A later load replaces every network, the ones the new folder lacks included.
  TempDir second;
  // The first reload uses an argmax folder. The second uses a decoder_joint-only folder, so slots
  // from both earlier loads must be gone: the batched joint from the first and argmax from the
  // second.
  sonalith::testing::encoderFolder(second.path(), {"decoder_joint.mlmodelc"});
  ScriptedSet argmax(dir / "argmax");
  argmax.add("encoder");
  argmax.add("decoder_joint_argmax");
  manager.loadModels(argmax.folder());
  manager.loadModels(second.path());
  EXPECT_EQ(slots(manager.models()), "encoder B1");
  // With no batched joint in the last folder, K goes back to 8.
  EXPECT_EQ(manager.jointNoEncProjBatchedK(), 8);
}

}  // namespace
}  // namespace sonalith
