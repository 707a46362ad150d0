// The two once-per-process configurations read the switches at their first use and never again.
// Alone in its program, so that no other test reads them first.
#include <gtest/gtest.h>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

TEST(VocabularyRescorerConfig, SwitchesAreReadOnceAtFirstUse) {
  using Config = VocabularyRescorer::Config;
  {
    Environment::ScopedOverride env({{"SONAL_CBW_TAPER_PIVOT", "4"},
                                     {"SONAL_CBW_TAPER_EXP", "3.5"},
                                     {"SONAL_SPOTTER_MIN_SIM", "0.25"},
                                     {"SONAL_SPOTTER_MIN_SIM_MULTI", "0.4"},
                                     {"SONAL_SPOTTER_RESCUE", "off"}});
    EXPECT_EQ(Config::defaultConfig(), (Config{true, 3, 4, 3.5f, 0.25f, 0.4f, false}));
    // The preset fixes the two rescue floors.
    EXPECT_EQ(VocabularyBoostingSession::itnDefaultConfig(), (Config{true, 3, 4, 3.5f, 0.3f, 0.5f, false}));
  }
  Environment::ScopedOverride later({{"SONAL_CBW_TAPER_PIVOT", "9"}, {"SONAL_SPOTTER_RESCUE", "on"}});
  EXPECT_EQ(Config::defaultConfig().shortTermCbwTaperPivot, 4);
  EXPECT_FALSE(VocabularyBoostingSession::itnDefaultConfig().spotterRescueEnabled);
}

}  // namespace
}  // namespace sonalith
