// The fake's accounting is what the wrapper's tests rely on to catch leaks and double releases.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/TextNormalizer/FakeTextNormalizerLibrary.hpp"

namespace {

// The fake hands out two strings, then gets three bad releases: a freed again, and a buffer it
// never gave out. The two bad ones are counted, and only the good release lowers outstanding.
TEST(FakeTextNormalizerLibrary, KeepsAccountOfWhatItHandsOut) {
  platform::FakeTextNormalizerLibrary fake;
  const auto& lib = fake.library();
  char* a = lib.normalize("one");
  char* b = lib.tnNormalizeSentence("two");
  EXPECT_STREQ(a, "one");
  EXPECT_EQ(fake.outstanding(), 2u);
  lib.releaseString(a);
  lib.releaseString(a);  // a second time
  char foreign[] = "x";
  lib.releaseString(foreign);
  // Neither bad release touched the count, so b alone is still out.
  EXPECT_EQ(fake.outstanding(), 1u);
  EXPECT_EQ(fake.badReleases(), 2u);
  lib.releaseString(b);
  EXPECT_EQ(fake.outstanding(), 0u);

  fake.setAnswersNull(true);
  EXPECT_EQ(lib.normalizeSentenceWithOptions("three", 1, 5, 0), nullptr);
  // A null answer is not counted as handed out, yet the call is still recorded with every argument
  // turned into text.
  EXPECT_EQ(fake.handedOut(), 2u);
  EXPECT_EQ(fake.conversions().back(),
            (platform::FakeTextNormalizerLibrary::Call{"normalizeSentenceWithOptions", {"three", "1", "5", "0"}}));
}

TEST(FakeTextNormalizerLibrary, OneIsLiveAtATime) {
  platform::FakeTextNormalizerLibrary fake;
  // Building a second fake while the first one lives throws logic_error.
  EXPECT_THROW(platform::FakeTextNormalizerLibrary second, std::logic_error);
}

}  // namespace
