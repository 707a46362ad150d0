/*
 * Runs the shared typed DiarizerContract suite against the LS-EEND diarizer once for each
 * generated model step, 100 ms and 500 ms. Each factory builds a diarizer on its step's model and
 * supplies one-voice speech, a two-voice conversation and 16000 zero samples of silence.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/support/DiarizerContract.hpp"

namespace {

using parlune::testing::voiceAudio;

// The step is a `const char*` template argument, so it needs a character array with linkage; that
// is why step100 and step500 are namespace-scope constexpr arrays and not string literals.
template <const char* Step>
struct LSEENDFactory {
  static std::unique_ptr<sonalith::Diarizer> make() {
    return std::make_unique<sonalith::LSEENDDiarizer>(parlune::testing::lseendModel(Step));
  }
  static std::vector<float> speech() { return voiceAudio({{2, 0.5, 2.0}}, 2.3, 16000); }
  static std::vector<float> conversation() { return voiceAudio({{0, 0.5, 1.5}, {1, 1.7, 2.7}}, 3.0, 16000); }
  static std::vector<float> silence() { return std::vector<float>(16000); }
};

constexpr char step100[] = "100ms";
constexpr char step500[] = "500ms";
using BothModels = ::testing::Types<LSEENDFactory<step100>, LSEENDFactory<step500>>;

}  // namespace

namespace parlune::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(LSEEND, DiarizerContract, BothModels);
}  // namespace parlune::testing
