/*
 * Checks BKTree's radius search over vocabulary terms: matching ignores case and counts distance
 * in characters, duplicates are all returned, and negative and very large radii are handled. It
 * also covers the empty tree and agreement with a brute-force Levenshtein scan over random words,
 * built in two insertion orders. Results are reduced to sorted (text, distance) pairs so traversal
 * order does not matter, except in the check that the root is returned first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Base/StringUtils.hpp"

namespace sonalith {
namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& t : texts) terms.emplace_back(t);
  return terms;
}

// (text, distance) of every result, sorted.
std::vector<std::pair<std::string, int64_t>> found(const BKTree& tree, const std::string& query, int64_t k) {
  // Each result keeps the term's original spelling and its distance.
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& r : tree.search(query, k)) out.emplace_back(r.term.text(), r.distance);
  std::sort(out.begin(), out.end());
  return out;
}

// "kelva" is 1 from "kelvra" (insert r) and 3 from "karma". With the largest radius, each distance
// to "x" equals the term's length in characters, since no term holds an x.
TEST(BKTree, SearchesByRadius) {
  const BKTree tree(termsOf({"kubernetes", "Parlune", "parlune", "sonalith", "kelvra", "karma", "Zürich"}));
  EXPECT_EQ(tree.termCount(), 7);
  using R = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    const char* label;
    std::string query;
    int64_t k;
    R results;
  } cases[] = {
      {"exact, upper-case query", "KUBERNETES", 0, {{"kubernetes", 0}}},
      {"k = 0 returns every duplicate", "parlune", 0, {{"Parlune", 0}, {"parlune", 0}}},
      {"one edit", "parlone", 1, {{"Parlune", 1}, {"parlune", 1}}},
      {"radius 3", "kelva", 3, {{"karma", 3}, {"kelvra", 1}}},
      {"characters, not bytes", "zurich", 1, {{"Zürich", 1}}},
      {"negative radius", "parlune", -1, {}},
      {"huge radius finds everything", "x", std::numeric_limits<int64_t>::max(), {
          {"Parlune", 7}, {"Zürich", 6}, {"karma", 5}, {"kelvra", 6}, {"kubernetes", 10}, {"parlune", 7}, {"sonalith", 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(tree, c.query, c.k), c.results) << c.label;
  // The root comes first when it is in range.
  EXPECT_EQ(tree.search("kubernetis", 3).front().term.text(), "kubernetes");
  EXPECT_EQ(tree.search("kubernetis", 3).front().normalizedText, "kubernetes");
}

TEST(BKTree, EmptyTree) {
  // An empty tree returns nothing whatever the query and radius.
  const BKTree tree({});
  EXPECT_TRUE(tree.isEmpty());
  EXPECT_EQ(tree.termCount(), 0);
  EXPECT_TRUE(tree.search("", 100).empty());
  EXPECT_FALSE(BKTree(termsOf({"a"})).isEmpty());
}

// Words of 1 to 6 letters over five letters, in lists of 0 to 59 words where duplicates are
// likely, searched with radii 0 to 3. The words are all lower case, so the raw Levenshtein scan
// matches the tree's normalized distances.
TEST(BKTree, EqualsALinearScanInAnyOrder) {
  std::mt19937 random(11);
  const std::string letters = "abcde";
  auto word = [&] {
    std::string w(1 + random() % 6, 'a');
    for (auto& ch : w) ch = letters[random() % letters.size()];
    return w;
  };
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<std::string> words(static_cast<size_t>(random() % 60));
    for (auto& w : words) w = word();
    std::vector<std::string> shuffled = words;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const BKTree tree(termsOf(words));
    // The shuffled order builds a differently shaped tree, yet must return the same results.
    const BKTree other(termsOf(shuffled));
    for (int q = 0; q < 10; ++q) {
      const std::string query = word();
      const int64_t k = static_cast<int64_t>(random() % 4);
      std::vector<std::pair<std::string, int64_t>> linear;
      for (const auto& w : words) {
        const int64_t d = StringUtils::levenshteinDistance(query, w);
        if (d <= k) linear.emplace_back(w, d);
      }
      std::sort(linear.begin(), linear.end());
      EXPECT_EQ(found(tree, query, k), linear) << "trial " << trial << " query " << query << " k " << k;
      EXPECT_EQ(found(other, query, k), linear) << "shuffled, trial " << trial;
    }
  }
}

}  // namespace
}  // namespace sonalith
