/*
 * Tests CuaKelvraFormsManager end to end: a context string and 2 to 32 options go into a model
 * with inputs context_ids (1x224), option_ids (1x32x96) and option_mask (1x32), and the manager
 * returns the chosen option with its logits and probabilities. Two kinds of model back it: bundles
 * from the test data folder, loaded as they are on disk, and ScriptedModel instances built from a
 * spec and a callback such as `agreement`, which let a test count runs or plant bad outputs. The
 * manager checks a model's declared contract when it is constructed and checks the model's outputs
 * on each score call. So some bundles fail at construction and others only when scored. The
 * FormsFiles fixture covers loading from paths, URLs and package folders, and redirects TMPDIR so
 * it can count the staging folders that linked packages need and check that each one is removed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsManager.hpp"
#include "Base/CancellationError.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsPackage.hpp"

namespace sonalith {
namespace {

using parlune::testing::ScriptedFeature;
using parlune::testing::ScriptedModel;
using parlune::testing::ScriptedModelSpec;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;
using Options = std::vector<std::string>;

// The contract the manager accepts: names, element types and shapes written as AxB. The tests that
// refuse a model change one entry of these lists.
const std::vector<ScriptedFeature> kInputs{{"context_ids", I32, "1x224"}, {"option_ids", I32, "1x32x96"}, {"option_mask", I32, "1x32"}};
const std::vector<ScriptedFeature> kOutputs{{"logits", F32, "1x32"}, {"probabilities", F32, "1x32"}};

// The scorer: an option's logit counts the positions where its bytes and the context's agree;
// its probability is the softmax over live slots. Padding logits are `paddingLogit`.
ScriptedModel::Outputs agreement(const platform::ScriptedCall& call, float paddingLogit) {
  const auto& context = call.inputs.at("context_ids");
  const auto& optionIds = call.inputs.at("option_ids");
  const auto& mask = call.inputs.at("option_mask");
  MultiArray logits({1, 32}, F32), probabilities({1, 32}, F32);
  double sum = 0;
  std::vector<double> e(32, 0.0);
  // Only the first 96 context positions are compared, each against the option byte at the same
  // offset. Zero bytes are padding and never count. Example: context "Mr Smith" against option
  // "Mrs" agrees at offsets 0 and 1, so the logit is 2.
  for (int64_t i = 0; i < 32; ++i) {
    float count = 0;
    for (int64_t j = 0; j < 96; ++j) {
      const double b = optionIds.value(i * 96 + j);
      count += b != 0 && b == context.value(j);
    }
    logits.setValue(i, mask.value(i) ? count : paddingLogit);
    // Padding slots keep e at 0, so their probability is exactly 0 whatever paddingLogit is. Live
    // slots get exp(count) without subtracting the maximum, which stays finite in a double for
    // counts up to 96.
    if (mask.value(i)) sum += e[static_cast<size_t>(i)] = std::exp(count);
  }
  for (int64_t i = 0; i < 32; ++i) probabilities.setValue(i, e[static_cast<size_t>(i)] / sum);
  return {{"logits", logits}, {"probabilities", probabilities}};
}

// The generated scorer (tools/make_forms_models.py) computes what `agreement` does through
// ONNX Runtime; its variants are bundles of another contract or of bad outputs.
std::filesystem::path formsData() { return parlune::testing::testDataDir() / "forms"; }
std::filesystem::path generatedScorer() { return formsData() / "cua_kelvra_forms_fp16_options32.mlmodelc"; }
// Variant bundles sit under variants/ by name; for example, "padding-nan" maps to
// forms/variants/padding-nan.mlmodelc.
std::filesystem::path scorerVariant(const std::string& name) { return formsData() / "variants" / (name + ".mlmodelc"); }

// A bundle loaded as it is on disk.
struct GeneratedModel {
  std::filesystem::path bundle;
  std::shared_ptr<platform::Model> load() const { return platform::Model::load(bundle); }
};

// Each test gets a fresh TempDir. scorer copies a bundle into it, so tests never alter the shared
// test data, and scripted builds a model whose calls run `agreement` with padding logit 0.
class FormsScorer : public ::testing::Test {
 protected:
  // A copy of the generated scorer at `bundle`; with a padding logit, the variant writing 1e6 there.
  std::unique_ptr<GeneratedModel> scorer(const std::filesystem::path& bundle, float paddingLogit = 0.0f) {
    std::filesystem::create_directories(bundle.parent_path());
    // The exact comparison with 0.0f picks the bundle. Any nonzero paddingLogit selects the
    // padding-logit variant, whose padding value is fixed, so the number passed acts only as a
    // switch.
    std::filesystem::copy(paddingLogit == 0.0f ? generatedScorer() : scorerVariant("padding-logit"), bundle,
                          std::filesystem::copy_options::recursive);
    return std::make_unique<GeneratedModel>(GeneratedModel{bundle});
  }
  std::unique_ptr<ScriptedModel> scripted(const std::filesystem::path& bundle) {
    return std::make_unique<ScriptedModel>(bundle, ScriptedModelSpec{.inputs = kInputs, .outputs = kOutputs},
                                           [](const platform::ScriptedCall& call) { return agreement(call, 0.0f); });
  }
  parlune::testing::TempDir dir{"forms"};
};

TEST_F(FormsScorer, PicksTheOptionThatAgreesMost) {
  // The loop runs once with each bundle. The names m0 and m1000000 come from static_cast<int> of
  // the padding value, which keeps the two copies apart.
  for (float padding : {0.0f, 1e6f}) {  // padding logits are ignored
    auto model = scorer(dir / ("m" + std::to_string(static_cast<int>(padding)) + ".mlmodelc"), padding);
    CuaKelvraFormsManager manager(model->load());
    // The third option is 100 bytes, past the 96-byte row, so it is cut for scoring and reported
    // as truncated.
    const Options options{"Mrs", "Mr", std::string(100, 'M')};
    const auto result = manager.score("Mr Smith", options);
    EXPECT_EQ(result.selectedIndex, 0);  // "Mrs" agrees in "Mr", as "Mr" does; "M..." in one: the first of the tie
    EXPECT_EQ(result.selectedOption, "Mrs");
    ASSERT_EQ(result.probabilities.size(), 3u);
    EXPECT_FLOAT_EQ(result.probabilities[0], result.probabilities[1]);
    // Logits come back only for the three live slots. "Mrs" and "Mr" agree with "Mr Smith" at
    // offsets 0 and 1, while the run of M agrees only at offset 0, because context offset 1 is
    // 'r'.
    EXPECT_EQ(result.logits, (std::vector<float>{2, 2, 1}));
    EXPECT_EQ(result.truncatedOptionIndices, std::vector<int64_t>{2});
    EXPECT_FALSE(result.contextWasTruncated);
    // Against "Dr Who", "Mr" agrees only at offset 1 (logit 1) and "Dr" at offsets 0 and 1 (logit
    // 2).
    EXPECT_EQ(manager.score("Dr Who", Options{"Mr", "Dr"}).selectedOption, "Dr");
    // A truncated option is given back whole.
    const Options longer{"Mr", std::string(100, 'M')};
    // The 100-byte context fits in 224 slots, so the run of M matches at all 96 kept offsets,
    // against 1 for "Mr". The returned option is the 100-character input, not the 96 bytes that
    // were scored.
    EXPECT_EQ(manager.score(std::string(100, 'M'), longer).selectedOption, longer[1]);
  }
}

TEST_F(FormsScorer, GeneratedModelsOfAnotherContractOrBadOutputsAreRefused) {
  // These bundles fail when the manager is built, each with its own invalidModel detail.
  const std::pair<const char*, const char*> contracts[] = {
      {"fourth-input", "Unexpected input names"},
      {"float-mask", "Unexpected shape or type for option_mask"},
      {"flat-logits", "Unexpected shape or type for logits"},
  };
  for (const auto& [variant, detail] : contracts) {
    try {
      CuaKelvraFormsManager manager(platform::Model::load(scorerVariant(variant)));
      ADD_FAILURE() << variant << " accepted";
    } catch (const CuaKelvraFormsError& e) {
      EXPECT_EQ(e, CuaKelvraFormsError::invalidModel(detail)) << variant;
    }
  }
  // An output beyond logits and probabilities is ignored. "ok" agrees with "ok" at both offsets
  // and with "no" at neither, so index 1 wins.
  CuaKelvraFormsManager extra(platform::Model::load(scorerVariant("extra-output")));
  EXPECT_EQ(extra.score("ok", Options{"no", "ok"}).selectedIndex, 1);

  // These variants pass construction and fail only when scored, since outputs are checked per
  // request.
  const std::pair<const char*, const char*> outputs[] = {
      {"padding-nan", "Model outputs contain a nonfinite value"},
      {"padding-mass", "Padded options received probability mass"},
  };
  for (const auto& [variant, detail] : outputs) {
    CuaKelvraFormsManager manager(platform::Model::load(scorerVariant(variant)));
    try {
      manager.score("ok", Options{"no", "ok"});
      ADD_FAILURE() << variant << " scored";
    } catch (const CuaKelvraFormsError& e) {
      EXPECT_EQ(e, CuaKelvraFormsError::invalidOutput(detail)) << variant;
    }
    // All 32 slots live: no padding slot to be wrong.
    const Options full(32, "ok");
    // With all 32 slots live and identical, every logit ties, so the first index is picked.
    EXPECT_EQ(manager.score("ok", full).selectedIndex, 0) << variant;
  }
}

TEST_F(FormsScorer, RefusesModelsOfAnotherContract) {
  auto with = [](std::vector<ScriptedFeature> inputs, std::vector<ScriptedFeature> outputs) {
    return ScriptedModelSpec{.inputs = std::move(inputs), .outputs = std::move(outputs)};
  };
  // inputs and outputs copy the valid lists and replace entry i, so each case differs from the
  // contract in a single feature.
  auto inputs = [](size_t i, ScriptedFeature f) {
    auto v = kInputs;
    v[i] = std::move(f);
    return v;
  };
  auto outputs = [](size_t i, ScriptedFeature f) {
    auto v = kOutputs;
    v[i] = std::move(f);
    return v;
  };
  auto extraInput = kInputs;
  extraInput.push_back({"fourth", I32, "1x32"});
  auto extraOutput = kOutputs;
  extraOutput.push_back({"extra", F32, "1x4"});
  // Input names must match exactly: both a fourth input and a missing third input give "Unexpected
  // input names". A missing output is reported as a shape or type error for that name, and an
  // extra output is accepted.
  struct Case {
    ScriptedModelSpec spec;
    const char* detail;  // empty: accepted
  } cases[] = {
      {with(extraInput, kOutputs), "Unexpected input names"},
      {with({kInputs[0], kInputs[1]}, kOutputs), "Unexpected input names"},
      {with(inputs(2, {"option_mask", F32, "1x32"}), kOutputs), "Unexpected shape or type for option_mask"},
      {with(inputs(1, {"option_ids", I32, "1x32x95"}), kOutputs), "Unexpected shape or type for option_ids"},
      {with(inputs(0, {"context_ids", I32, "224"}), kOutputs), "Unexpected shape or type for context_ids"},
      {with(kInputs, outputs(0, {"logits", F32, "32"})), "Unexpected shape or type for logits"},
      {with(kInputs, {kOutputs[0]}), "Unexpected shape or type for probabilities"},
      {with(kInputs, outputs(1, {"probabilities", MultiArrayDataType::Float16, "1x32"})),
       "Unexpected shape or type for probabilities"},
      {with(kInputs, extraOutput), ""},
  };
  // n numbers the bundles so that each case gets its own path.
  int n = 0;
  for (const auto& c : cases) {
    // Only construction is under test here, so the callback returns empty outputs.
    ScriptedModel model(dir / ("bad" + std::to_string(n++) + ".mlmodelc"), c.spec,
                        [](const platform::ScriptedCall&) { return ScriptedModel::Outputs{}; });
    try {
      CuaKelvraFormsManager manager(model.load());
      // This line is reached only when construction succeeds, and the comparison fails for any
      // case that carries a detail.
      EXPECT_STREQ(c.detail, "") << "accepted";
    } catch (const CuaKelvraFormsError& e) {
      EXPECT_EQ(e, CuaKelvraFormsError::invalidModel(c.detail)) << e.what();
    }
  }
}

TEST_F(FormsScorer, ModelOutputsAreCheckedPerRequest) {
  // Padding slots get NaN logits while the live logits are valid, so the only nonfinite values sit
  // in padded slots, and they are still refused.
  ScriptedModel nan(dir / "nan.mlmodelc", ScriptedModelSpec{.inputs = kInputs, .outputs = kOutputs},
                    [](const platform::ScriptedCall& call) {
                      auto out = agreement(call, std::nanf(""));
                      return out;
                    });
  // Construction passes because the declared features match the contract; the failure appears only
  // when score runs.
  CuaKelvraFormsManager manager(nan.load());
  try {
    manager.score("c", Options{"a", "b"});
    ADD_FAILURE() << "no error";
  } catch (const CuaKelvraFormsError& e) {
    EXPECT_EQ(e, CuaKelvraFormsError::invalidOutput("Model outputs contain a nonfinite value"));
  }
}

TEST_F(FormsScorer, CancelledRequestsAndTwoThreads) {
  {
    // Scripted, to count the model's runs.
    auto model = scripted(dir / "counted.mlmodelc");
    CuaKelvraFormsManager manager(model->load());
    std::stop_source stopped;
    // The stop is requested before score is called, so the token is already stopped on entry.
    stopped.request_stop();
    EXPECT_THROW(manager.score("c", Options{"a", "b"}, stopped.get_token()), CancellationError);
    // A call count of 0 shows the token is checked before the model runs.
    EXPECT_EQ(model->callCount(), 0);
  }
  auto model = scorer(dir / "m.mlmodelc");
  CuaKelvraFormsManager manager(model->load());
  // An empty context is refused with a CuaKelvraFormsError.
  EXPECT_THROW(manager.score("", Options{"a", "b"}), CuaKelvraFormsError);

  // Each thread writes only its own element, so the two threads never write the same string.
  std::vector<std::string> picked(2);
  std::thread a([&] {
    // The context "yes" matches option "yes" at three offsets and option "no" at none.
    for (int i = 0; i < 50; ++i) picked[0] = manager.score("yes", Options{"no", "yes"}).selectedOption;
  });
  std::thread b([&] {
    // The context "no" matches option "no" at two offsets, and option "yes" has no byte equal to
    // the context at the same offset.
    for (int i = 0; i < 50; ++i) picked[1] = manager.score("no", Options{"no", "yes"}).selectedOption;
  });
  a.join();
  b.join();
  // Both threads share one manager, and each must still get its own answer after 50 calls.
  EXPECT_EQ(picked, (std::vector<std::string>{"yes", "no"}));
}

class FormsHub : public testing::HubTest {};

TEST_F(FormsHub, ACachedModelLoadsWithoutARequest) {
  // The cache layout that load expects is <cache>/cua-kelvra-forms/<bundle name>.
  std::filesystem::create_directories(temp / "cache" / "cua-kelvra-forms");
  std::filesystem::copy(generatedScorer(), temp / "cache" / "cua-kelvra-forms" / "cua_kelvra_forms_fp16_options32.mlmodelc",
                        std::filesystem::copy_options::recursive);
  // With the bundle already cached, load finds it there. The empty request log below shows the hub
  // was never contacted.
  auto manager = CuaKelvraFormsManager::load(temp / "cache", platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(manager->score("ok", Options{"no", "ok"}).selectedIndex, 1);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonalith

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::writeFile;

// Package-form bundles of the scorer: the manifest as "model.manifest", which a compile turns into
// a compiled bundle.
class FormsFiles : public FormsScorer {
 protected:
  void SetUp() override {
    // A temporary folder of this test's own, so that staging folders of tests running in
    // parallel do not enter the counts.
    if (const char* previous = std::getenv("TMPDIR")) previousTmp = previous;
    // The previous value is saved first so TearDown can restore or unset it, and dir/tmp must
    // exist before it becomes the temporary folder.
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // This makes a compiled copy of the scorer for the path cases, and a package form at
    // dir/src/cua.mlpackage.
    model = scorer(dir / "cua.mlmodelc");
    fs::create_directories(dir / "src");
    fs::copy(formsData() / "cua_kelvra_forms_fp16_options32.mlpackage", dir / "src" / "cua.mlpackage",
             fs::copy_options::recursive);
  }
  fs::path package() const { return dir / "src" / "cua.mlpackage"; }
  // Counts entries in the current temporary folder whose names start with the staging prefix.
  // Tests compare the counts before and after to show staging folders are removed.
  size_t stagingFolders() const {
    size_t n = 0;
    // fs::temp_directory_path follows TMPDIR on POSIX systems, so this looks in dir/tmp.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with("cua-kelvra-forms-");
    }
    return n;
  }
  // Runs f and returns the CuaKelvraFormsError detail, or "loaded" when nothing is thrown. Other
  // exceptions pass through and fail the test.
  static std::string detailOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const CuaKelvraFormsError& e) {
      return e.detail();
    }
    return "loaded";
  }
  // Restores TMPDIR so that later tests in the process see the value from before SetUp.
  void TearDown() override {
    if (previousTmp) {
      ::setenv("TMPDIR", previousTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::unique_ptr<GeneratedModel> model;
  // This is empty when TMPDIR was unset, in which case TearDown unsets it again.
  std::optional<std::string> previousTmp;
};

TEST_F(FormsFiles, PathsUrlsAndExtensions) {
  const auto compiled = (dir / "cua.mlmodelc").string();
  // A plain path and both file URL spellings load. A remote scheme is refused even with a valid
  // extension, and extensions are matched case-sensitively, so .MLMODELC fails.
  const std::pair<std::string, std::string> cases[] = {
      {compiled, "loaded"},
      {"file://" + compiled, "loaded"},
      {"file:" + compiled, "loaded"},
      {"file://" + package().string(), "loaded"},
      {"https://example.com/cua.mlmodelc", "A local file URL is required"},
      {(dir / "cua.MLMODELC").string(), "Expected a .mlpackage or .mlmodelc URL"},
      {(dir / "cua.onnx").string(), "Expected a .mlpackage or .mlmodelc URL"},
  };
  const auto before = stagingFolders();
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(detailOf([&] { CuaKelvraFormsManager::loadFrom(url, platform::ComputeUnits::cpuOnly); }), expected) << url;
  }
  EXPECT_EQ(stagingFolders(), before);  // a package without links compiles in place
  // A bare package path loads and scores, not only a file URL.
  EXPECT_EQ(CuaKelvraFormsManager::loadFrom(package().string(), platform::ComputeUnits::cpuOnly)
                ->score("ok", Options{"no", "ok"}).selectedIndex, 1);
}

TEST_F(FormsFiles, LinkedPackagesAreStagedAndRemoved) {
  // The manifest as a link, the package itself reached through a linked folder named otherwise.
  fs::rename(package() / "model.manifest", dir / "manifest.txt");
  // The manifest was moved out of the package and a link takes its place, so the package holds a
  // link pointing outside itself.
  fs::create_symlink(dir / "manifest.txt", package() / "model.manifest");
  fs::create_directory_symlink(dir / "src", dir / "a");
  const auto before = stagingFolders();
  // prepare is reached through the linked folder "a", and staging copies the package into a new
  // temporary folder.
  const auto staged = CuaKelvraFormsPackage::prepare(dir / "a" / "cua.mlpackage");
  ASSERT_TRUE(staged.temporaryDirectory);
  // The staged copy keeps the package name cua.mlpackage inside the temporary folder.
  EXPECT_EQ(staged.url.filename(), "cua.mlpackage");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged.url / "model.manifest")));  // a copy, not a link
  // The staging folder is readable, writable and searchable by its owner only, which is mode 0700.
  EXPECT_EQ(fs::status(*staged.temporaryDirectory).permissions() & fs::perms::all, fs::perms::owner_all);
  staged.cleanup();
  EXPECT_FALSE(fs::exists(*staged.temporaryDirectory));

  // loadFrom stages, compiles and removes its staging folder on its own, as the unchanged count
  // after it shows.
  EXPECT_EQ(CuaKelvraFormsManager::loadFrom((dir / "a" / "cua.mlpackage").string(), platform::ComputeUnits::cpuOnly)
                ->score("ok", Options{"no", "ok"}).selectedIndex, 1);
  EXPECT_EQ(stagingFolders(), before);
}

TEST_F(FormsFiles, ALinkedPackageKeepsTheNameItWasGivenAndSiblingLinksAreBothCopied) {
  // a.mlpackage leads to b.mlpackage, whose model file is a link out of the package.
  fs::copy(formsData() / "linked", dir / "linked", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The test data was copied with copy_symlinks, so its links stayed links rather than copies of
  // what they point to.
  const auto staged = CuaKelvraFormsPackage::prepare(dir / "linked" / "a.mlpackage");
  ASSERT_TRUE(staged.temporaryDirectory);
  // The given name, a.mlpackage, is kept even though the link leads to b.mlpackage.
  EXPECT_EQ(staged.url.filename(), "a.mlpackage");
  // model.onnx, which is a link out of the package in the test data, is a regular file in the
  // staged copy.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged.url / "model.onnx")));
  staged.cleanup();
  EXPECT_EQ(CuaKelvraFormsManager::loadFrom((dir / "linked" / "a.mlpackage").string(), platform::ComputeUnits::cpuOnly)
                ->score("ok", Options{"no", "ok"}).selectedIndex, 1);

  // Two links to one outside folder are no cycle: each is a copy.
  fs::create_directories(dir / "outside");
  writeFile(dir / "outside" / "notes.txt", "n");
  // Both links point to the same outside folder. This is reuse, not a cycle, since neither link
  // lies inside its own target.
  fs::create_directory_symlink(dir / "outside", package() / "first");
  fs::create_directory_symlink(dir / "outside", package() / "second");
  const auto siblings = CuaKelvraFormsPackage::prepare(package());
  ASSERT_TRUE(siblings.temporaryDirectory);
  for (const char* link : {"first", "second"}) {
    // Each link becomes a real directory in the staged copy, holding its own notes.txt.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(siblings.url / link))) << link;
    EXPECT_TRUE(fs::is_regular_file(siblings.url / link / "notes.txt")) << link;
  }
  siblings.cleanup();
}

TEST_F(FormsFiles, CyclesFifosAndSiblingFloodsAreRefused) {
  const auto before = stagingFolders();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* detail;
  } cases[] = {
      {"cycle", [](const fs::path& p) { fs::create_directory_symlink(p, p / "loop"); }, "Package contains a symbolic-link cycle"},
      {"fifo",
       [&](const fs::path& p) {
         // The fifo lies outside the package and only a link to it is inside; staging refuses what
         // the link reaches.
         ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir / "pipe", p / "pipe");
       },
       "Package holds an entry that is no file"},
      {"siblings",  // each level links the one below twice: 2^20 paths
       [&](const fs::path& p) {
         // Level i holds links x and y to level i-1, so from level 20 there are 2^20 = 1,048,576
         // distinct paths down to level 0. There is no cycle, so the refusal comes from size
         // alone.
         fs::path level = dir / "levels";
         fs::create_directories(level / "0");
         for (int i = 1; i <= 20; ++i) {
           fs::create_directory(level / std::to_string(i));
           fs::create_directory_symlink(level / std::to_string(i - 1), level / std::to_string(i) / "x");
           fs::create_directory_symlink(level / std::to_string(i - 1), level / std::to_string(i) / "y");
         }
         fs::create_directory_symlink(level / "20", p / "tree");
       },
       "Package is too large to stage"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the package, so links from earlier cases do not carry
    // over.
    fs::remove_all(package());
    fs::copy(formsData() / "cua_kelvra_forms_fp16_options32.mlpackage", package(), fs::copy_options::recursive);
    c.make(package());
    EXPECT_EQ(detailOf([&] { CuaKelvraFormsPackage::prepare(package()); }), c.detail) << c.name;
  }
  // A refused staging leaves no folder behind.
  EXPECT_EQ(stagingFolders(), before);
}

}  // namespace
}  // namespace sonalith
