// Every manager that loads from a folder more than once, over the generated models: loading A
// and then B gives what a fresh manager on B gives, and a load of B that fails (a file missing or
// corrupt, no hub reachable) leaves A answering as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Sonalith/Download/ModelCache.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/TruthTimeline.hpp"
#include "tests/Sonalith/ASR/Parakeet/Unified/UnifiedTimeline.hpp"
#include "tests/Sonalith/Diarizer/Chunked/ChunkedTestModels.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;

// One manager behind the two calls the table needs.
struct Subject {
  virtual ~Subject() = default;
  // Callers may invoke load more than once on the same object. Each later load must either fully
  // replace what the previous load set up or throw and leave it working.
  virtual void load(const fs::path& folder) = 0;
  // Results are compared only as strings, so each subject turns its output into text that changes
  // whenever the model's output changes.
  virtual std::string run() = 0;
};

// The folders one row loads. Its loads run on a, then b, and broken must make load throw. Rows
// leave differ false when a and b give the same text, or when their texts are not comparable.
struct Folders {
  fs::path a, b, broken;
  bool differ = false;  // A and B give different results, so B's show it replaced A
};

// One table entry per manager. make is called once per phase so each phase starts from a freshly
// built subject. folders builds its paths inside the test's own scratch directory.
struct Row {
  std::string name;
  std::function<std::unique_ptr<Subject>()> make;
  std::function<Folders(const fs::path& scratch)> folders;
  bool runsTwice = true;  // false: a manager serves one streaming run
};

// Lets gtest print a parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Creates the parent directories first, then copies recursively. Returning the destination lets
// callers build a Folders aggregate inline.
fs::path copyOf(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
  return to;
}

// Same size, other bytes: the quick size check passes and the runtime cannot read it.
void garble(const fs::path& file) {
  // Keeps the byte count and replaces every byte with '#'. A check that only compares sizes still
  // passes, but the content is no longer a readable model.
  const auto size = fs::file_size(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, '#');
}

// Every piece gets a suffix, so the same tokens read as other text.
void suffixPieces(const fs::path& vocab) {
  // The vocabulary must be a JSON object whose values are all strings, or get<std::string> throws.
  // For example, the piece "he" is rewritten as "heq". Token ids stay the same while the decoded
  // text changes, which is why folders built this way set differ.
  nlohmann::json j;
  std::ifstream(vocab) >> j;
  for (auto& [id, piece] : j.items()) piece = piece.get<std::string>() + "q";
  std::ofstream(vocab, std::ios::trunc) << j.dump();
}

// Renders each speaker slot's finalized segments as "slot:start-end " in the order the timeline
// yields them. Segments that are not finalized are left out of the comparison.
std::string describe(const DiarizerTimeline& timeline) {
  std::ostringstream out;
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& s : speaker->finalizedSegments()) out << slot << ':' << s.startTime() << '-' << s.endTime() << ' ';
  return out.str();
}

// Built once on first use as a function-local static, so every subject and every run in the suite
// diarizes identical 16 kHz audio.
const std::vector<float>& voices() {
  static const auto audio = [] {
    const auto timeline = parlune::testing::quietStartTimeline(5, 14.0, 2);
    return parlune::testing::voiceAudio(timeline.turns(), timeline.seconds(), 16000);
  }();
  return audio;
}

// The fixed seed makes the random recording the same on every run, so results from separate
// managers can be compared.
const parlune::testing::unified::Recording& words() {
  static const auto recording = [] {
    std::mt19937 rng(11);
    return parlune::testing::unified::randomRecording(rng, 150);
  }();
  return recording;
}

template <class Manager>
struct UnifiedSubject : Subject {
  Manager manager;
  // The requires clauses leave exactly one default constructor per Manager. Only the streaming
  // variant is given an explicit config.
  UnifiedSubject() requires std::is_same_v<Manager, UnifiedAsrManager> = default;
  UnifiedSubject() requires std::is_same_v<Manager, StreamingUnifiedAsrManager>
      : manager(std::nullopt, UnifiedConfig::standard(70, 13, 13)) {}
  void load(const fs::path& folder) override { manager.loadModels(folder); }
  std::string run() override {
    const auto& samples = words().samples;
    if constexpr (std::is_same_v<Manager, UnifiedAsrManager>) {
      return manager.transcribe(std::span<const float>(samples));
    } else {
      // Resetting first keeps audio from an earlier run or an earlier load from leaking into this
      // transcript.
      manager.reset();
      manager.appendAudio(parlune::testing::streaming::monoBuffer(samples.data(), samples.size()));
      return manager.finish();
    }
  }
};

// A is the source folder itself, used uncopied. B is a copy with suffixed vocabulary pieces.
// broken is a copy with the named model directory removed.
Folders unifiedFolders(const fs::path& scratch, const std::string& brokenFile) {
  const auto source = parlune::testing::unified::modelFolder();
  Folders f{source, copyOf(source, scratch / "b"), copyOf(source, scratch / "broken"), true};
  suffixPieces(f.b / "vocab.json");
  fs::remove_all(f.broken / brokenFile);
  return f;
}

// Three bursts of one tone: the generated Parakeet models read one word per burst.
const std::vector<float>& threeBursts() {
  // The buffer is 4 s of silence at 16 kHz (64000 samples). Bursts start at samples 8000, 24000
  // and 40000, i.e. 0.5 s, 1.5 s and 2.5 s. Each lasts 6400 samples (0.4 s) of a 440 Hz sine at
  // amplitude 0.5, so the last burst ends at 46400, well inside the buffer.
  static const auto samples = [] {
    std::vector<float> out(4 * 16000, 0.0f);
    for (const int start : {8000, 24000, 40000})
      for (int i = start; i < start + 6400; ++i) out[std::size_t(i)] = 0.5f * float(std::sin(2 * M_PI * 440 * i / 16000.0));
    return out;
  }();
  return samples;
}

struct ParakeetSubject : Subject {
  AsrManager manager;
  void load(const fs::path& folder) override { manager.loadModels(AsrModels::loadLocal(folder, AsrModelVersion::v3)); }
  std::string run() override {
    // A fresh decoder state, sized from the currently loaded model, is made on every run. No
    // decoder context therefore carries over between runs or between loads.
    auto state = TdtDecoderState::make(manager.decoderLayerCount());
    return manager.transcribe(threeBursts(), state, Language::english).text;
  }
};

struct SlidingWindowSubject : Subject {
  SlidingWindowAsrManager manager;
  void load(const fs::path& folder) override { manager.loadModels(AsrModels::loadLocal(folder, AsrModelVersion::v3)); }
  std::string run() override {
    // The row for this subject sets runsTwice to false. As a result the test calls run at most
    // once on any one SlidingWindowSubject, always right after a load.
    manager.startStreaming(AudioSource::microphone);
    manager.streamAudio(parlune::testing::streaming::monoBuffer(threeBursts().data(), threeBursts().size()));
    return manager.finish();
  }
};

// The copies keep the source folder's name, nested one level under b and broken. broken loses its
// Decoder.mlmodelc directory.
Folders parakeetFolders(const fs::path& scratch) {
  const auto source = parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
  Folders f{source, copyOf(source, scratch / "b" / source.filename()),
            copyOf(source, scratch / "broken" / source.filename()), true};
  suffixPieces(f.b / "parakeet_vocab.json");
  fs::remove_all(f.broken / "Decoder.mlmodelc");
  return f;
}

// The streaming recognizers that load a folder, on a recording of their generated words.
template <class Manager>
struct StreamingSubject : Subject {
  Manager manager;
  std::vector<float> samples;
  // Audio is rendered once at construction from the data folder's words.json with seed 3. Every
  // subject built for the same data therefore streams identical samples.
  explicit StreamingSubject(const std::string& data) {
    namespace truth = parlune::testing::streaming;
    const auto words = truth::loadWords(parlune::testing::testDataDir() / data / "words.json");
    std::mt19937 rng(3);
    samples = truth::render(truth::randomRecording(rng, words, 2), words);
  }
  void load(const fs::path& folder) override { manager.loadModels(folder); }
  std::string run() override {
    manager.reset();
    manager.appendAudio(parlune::testing::streaming::monoBuffer(samples.data(), samples.size()));
    return manager.finish();
  }
};

// Uses the 160ms variant. B gets suffixed vocabulary and broken loses joint_decision.mlmodelc.
Folders eouFolders(const fs::path& scratch) {
  const auto source = parlune::testing::testDataDir() / "eou" / "parakeet-eou-streaming" / "160ms";
  Folders f{source, copyOf(source, scratch / "b"), copyOf(source, scratch / "broken"), true};
  suffixPieces(f.b / "vocab.json");
  fs::remove_all(f.broken / "joint_decision.mlmodelc");
  return f;
}

// 560 ms with its metadata, then the built-in 2240 ms geometry.
Folders nemotronFolders(const fs::path& scratch) {
  const auto root = parlune::testing::testDataDir() / "nemotron" / "nemotron-streaming";
  // Neither a nor b is copied; only broken is, from the 2240ms folder, minus joint.mlmodelc.
  // differ stays false, so A's and B's texts are never compared.
  Folders f{root / "560ms", root / "2240ms", copyOf(root / "2240ms", scratch / "broken")};
  fs::remove_all(f.broken / "joint.mlmodelc");
  return f;
}

// The generated pair handed over once loaded; the speaker database starts empty on each run.
struct ChunkedDiarizerSubject : Subject {
  std::unique_ptr<DiarizerManager> manager = std::make_unique<DiarizerManager>();
  // Each load builds the generated model pair from the given folder and hands it to initialize.
  void load(const fs::path& folder) override { manager->initialize(parlune::testing::generatedDiarizerModels(folder)); }
  std::string run() override {
    manager->speakerManager.reset(false);
    std::ostringstream out;
    // Each segment is written as "speakerId:start-end ".
    for (const auto& s : manager->performCompleteDiarization(voices()).segments)
      out << s.speakerId << ':' << s.startTimeSeconds << '-' << s.endTimeSeconds << ' ';
    return out.str();
  }
};

Folders chunkedDiarizerFolders(const fs::path& scratch) {
  const auto source = parlune::testing::chunkedDiarizerRepoDir();
  Folders f{source, copyOf(source, scratch / "b"), copyOf(source, scratch / "broken")};
  // differ stays false. Only broken changes, by garbling the speaker-embedding model file so the
  // load must fail.
  garble(f.broken / "wespeaker_v2.mlmodelc" / "model.onnx");
  return f;
}

// The Sortformer test data sits beside the LSEEND hub root, under the same parent.
fs::path sortformerData() { return parlune::testing::lseendHubRoot().parent_path() / "sortformer"; }

struct SortformerSubject : Subject {
  SortformerDiarizer diarizer{SortformerConfig::defaults()};
  void load(const fs::path& bundle) override { diarizer.initialize(bundle, platform::ComputeUnits::cpuOnly); }
  std::string run() override {
    // Reset before each complete pass, so streaming state from an earlier run or load does not
    // shift the timeline.
    diarizer.reset();
    return describe(*diarizer.processComplete(voices(), 16000.0, {}));
  }
};

struct OfflineSortformerSubject : Subject {
  OfflineSortformerDiarizer diarizer{OfflineSortformerConfig::offlineV2_1()};
  void load(const fs::path& bundle) override { diarizer.initialize(bundle, platform::ComputeUnits::cpuOnly); }
  std::string run() override { return describe(*diarizer.processComplete(voices(), 16000.0)); }
};

// The streaming diarizer compiles a package, the offline one loads a compiled bundle.
Folders sortformerFolders(const fs::path& scratch, const fs::path& source) {
  // Both copies keep the package or bundle name. Only broken's model.onnx is garbled, and differ
  // stays false.
  Folders f{source, copyOf(source, scratch / "b" / source.filename()),
            copyOf(source, scratch / "broken" / source.filename())};
  garble(f.broken / "model.onnx");
  return f;
}

struct LSEENDSubject : Subject {
  LSEENDDiarizer diarizer;
  void load(const fs::path& bundle) override {
    // Every load wraps the bundle in a newly made shared LSEENDModel before handing it to the
    // diarizer.
    diarizer.initialize(std::make_shared<LSEENDModel>(bundle, platform::ComputeUnits::cpuOnly));
  }
  std::string run() override {
    diarizer.reset();
    return describe(*diarizer.processComplete(voices(), 16000.0, {}));
  }
};

Folders lseendFolders(const fs::path& scratch) {
  const auto root = parlune::testing::lseendHubRoot() / "ls-eend-coreml" / "optimized";
  // A is the AMI 500ms bundle and B the DIH3 one. Only DIH3 is copied, to give broken a garbled
  // model.onnx.
  const auto dih3 = root / "dih3" / "500ms" / "ls_eend_dih3_500ms.mlmodelc";
  Folders f{root / "ami" / "500ms" / "ls_eend_ami_500ms.mlmodelc", dih3,
            copyOf(dih3, scratch / "broken" / dih3.filename())};
  garble(f.broken / "model.onnx");
  return f;
}

// Prepared from a models root: the set is read from its "speaker-diarization" folder.
struct OfflineDiarizerSubject : Subject {
  OfflineDiarizerManager manager{OfflineDiarizerConfig::defaultConfig()};
  void load(const fs::path& root) override { manager.prepareModels(root); }
  std::string run() override {
    std::ostringstream out;
    for (const auto& s : manager.process(voices()).segments)
      out << s.speakerId << ':' << s.startTimeSeconds << '-' << s.endTimeSeconds << ' ';
    return out.str();
  }
};

Folders offlineDiarizerFolders(const fs::path& scratch) {
  const auto source = parlune::testing::lseendHubRoot().parent_path() / "offline-diarizer" / "speaker-diarization";
  // All three roots get identical copies and the same revision marker,
  // hub::revision(Repo::diarizer). They differ only in broken's garbled PLDA parameters, so A and
  // B are expected to give the same text.
  Folders f{scratch / "a", scratch / "b", scratch / "broken"};
  for (const auto& root : {f.a, f.b, f.broken}) {
    copyOf(source, root / "speaker-diarization");
    std::ofstream(root / "speaker-diarization" / ModelCache::revisionMarkerName) << hub::revision(Repo::diarizer) << '\n';
  }
  garble(f.broken / "speaker-diarization" / "plda-parameters.json");
  return f;
}

// Rows that omit runsTwice keep its default of true. Each row's folders function decides differ.
const Row kRows[] = {
    {"Parakeet", [] { return std::make_unique<ParakeetSubject>(); }, parakeetFolders},
    {"SlidingWindow", [] { return std::make_unique<SlidingWindowSubject>(); }, parakeetFolders, false},
    {"EouStreaming", [] { return std::make_unique<StreamingSubject<StreamingEouAsrManager>>("eou"); }, eouFolders},
    {"NemotronStreaming", [] { return std::make_unique<StreamingSubject<StreamingNemotronAsrManager>>("nemotron"); },
     nemotronFolders},
    {"StreamingUnified", [] { return std::make_unique<UnifiedSubject<StreamingUnifiedAsrManager>>(); },
     [](const fs::path& s) { return unifiedFolders(s, "parakeet_unified_decoder.mlmodelc"); }},
    {"Unified", [] { return std::make_unique<UnifiedSubject<UnifiedAsrManager>>(); },
     [](const fs::path& s) { return unifiedFolders(s, "parakeet_unified_joint_decision_single_step.mlmodelc"); }},
    {"Sortformer", [] { return std::make_unique<SortformerSubject>(); },
     [](const fs::path& s) { return sortformerFolders(s, sortformerData() / "variants" / "Sortformer_v2.1.mlpackage"); }},
    {"OfflineSortformer", [] { return std::make_unique<OfflineSortformerSubject>(); },
     [](const fs::path& s) {
       return sortformerFolders(s, sortformerData() / "diar-streaming-sortformer-coreml" / "v3" / "fp16" /
                                       "SortformerOffline_v2.1.mlmodelc");
     }},
    {"LSEEND", [] { return std::make_unique<LSEENDSubject>(); }, lseendFolders},
    {"ChunkedDiarizer", [] { return std::make_unique<ChunkedDiarizerSubject>(); }, chunkedDiarizerFolders},
    {"OfflineDiarizer", [] { return std::make_unique<OfflineDiarizerSubject>(); }, offlineDiarizerFolders},
};

class SecondLoad : public ::testing::TestWithParam<Row> {
 protected:
  // Offline mode is switched on for every test and switched back off in TearDown, even when
  // assertions fail.
  void SetUp() override { ModelHub::setOfflineMode(true); }  // nothing repairs the broken folder
  void TearDown() override { ModelHub::setOfflineMode(false); }
  // Each test gets its own scratch directory, so rows never see each other's copies.
  TempDir scratch;
};

TEST_P(SecondLoad, ReplacesTheFirstOrLeavesIt) {
  const auto& row = GetParam();
  const Folders folders = row.folders(scratch.path());

  // A manager that has only ever seen B provides the reference. Requiring it to be non-empty keeps
  // the later equalities from passing trivially on empty output.
  const auto fresh = row.make();
  fresh->load(folders.b);
  const std::string expected = fresh->run();
  ASSERT_FALSE(expected.empty());

  const auto onA = row.make();
  onA->load(folders.a);
  const std::string first = onA->run();
  // When differ is set, this proves B's text is distinguishable from A's. A later match with
  // expected then shows that B actually replaced A.
  if (folders.differ) {
    EXPECT_NE(first, expected);
  }

  const auto reloaded = row.make();
  reloaded->load(folders.a);
  // Rows whose managers serve a single streaming run skip this check. Those managers run only
  // once, after the second load.
  if (row.runsTwice) {
    EXPECT_EQ(reloaded->run(), first);
  }
  reloaded->load(folders.b);
  EXPECT_EQ(reloaded->run(), expected);

  const auto kept = row.make();
  kept->load(folders.a);
  // The failed load must throw, and the next run must still reproduce A's output exactly, showing
  // that nothing from the broken folder was kept.
  EXPECT_ANY_THROW(kept->load(folders.broken));
  EXPECT_EQ(kept->run(), first);
}

INSTANTIATE_TEST_SUITE_P(Managers, SecondLoad, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonalith
