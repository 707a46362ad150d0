#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"
#include "tests/support/DiarizerContract.hpp"

namespace {

using parlune::testing::voiceAudio;

struct SortformerFactory {
  static std::unique_ptr<sonalith::Diarizer> make() { return parlune::testing::sortformerDiarizer(); }
  // The first voice of the conversation, so that a cache primed with it keeps the conversation's slots.
  static std::vector<float> speech() { return voiceAudio({{0, 0.3, 2.3}}, 2.5, 16000); }
  static std::vector<float> conversation() { return voiceAudio({{0, 0.5, 1.8}, {1, 2.0, 3.4}}, 3.8, 16000); }
  static std::vector<float> silence() { return std::vector<float>(24000); }
};

}  // namespace

namespace parlune::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerContract, ::testing::Types<SortformerFactory>);
}  // namespace parlune::testing
