/*
 * Writes vocabulary terms that a CTC keyword spotter hears into a finished transcript. boost gives
 * each term CTC ids through tokenized, runs the spotter and passes plain Detection values to
 * apply, which can also be called on its own. apply keeps one detection per lower-cased term and
 * handles longer terms first. For each term it either leaves the words alone, replaces its most
 * similar run, or inserts the term at the word position of its start time, and every edit is seen
 * by the next term.
 */
#include "Sonalith/ASR/Canary/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

// Given to the spotter as its blank token id.
constexpr int64_t kBlankId = 1024;

// Splits on the space character only and drops empty pieces, so " a  b " gives ["a", "b"]. A
// missing space is clamped to the size, so the last piece is still taken.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) out.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

std::string joined(std::span<const std::string> list) {
  std::string out;
  for (const auto& w : list) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Walks the lower-cased text by code point and drops each one ICU classes as punctuation. Spaces
// stay, so "Don't, stop!" gives "dont stop".
std::string CanaryKeywordBooster::normalize(std::string_view text) {
  const auto lower = icu::UnicodeString::fromUTF8(lowercased(text));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    const UChar32 c = lower.char32At(i);
    if (!u_ispunct(c)) kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// maxSimilarity is not a parameter; it is always 0.97 here.
CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, std::stop_token stop) {
  auto models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m, stop);
  auto tokenizer = std::make_shared<const CtcTokenizer>(CtcTokenizer::load());
  CanaryKeywordBooster booster;
  booster.spotter = std::make_shared<const CtcKeywordSpotter>(std::move(models), kBlankId);
  booster.tokenizer = std::move(tokenizer);
  booster.minScore = minScore;
  booster.minSimilarity = minSimilarity;
  booster.maxSimilarity = 0.97f;
  booster.insertOnMiss = insertOnMiss;
  booster.insertScoreFloor = insertScoreFloor;
  return booster;
}

// Keeps term order. A term with non-empty CTC ids is copied as is; any other is rebuilt with every
// other field unchanged and the encoding of its text as its CTC ids.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
  CustomVocabularyContext out = vocabulary;
  out.terms.clear();
  for (const auto& term : vocabulary.terms) {
    if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
      out.terms.push_back(term);
      continue;
    }
    out.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                           tokenizer->bpeTokenizer().encode(term.text(), false, true), term.minSimilarity());
  }
  return out;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary,
                                                         std::stop_token stop) const {
  const auto spotted = spotter->spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore, stop);
  std::vector<Detection> detections;
  detections.reserve(spotted.detections.size());
  for (const auto& d : spotted.detections) detections.push_back({d.term, d.score, d.startTime});
  return apply(transcript, static_cast<int64_t>(audioSamples.size()), detections);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(const std::string& transcript, int64_t sampleCount,
                                                         std::span<const Detection> detections) const {
  // The best detection per term, terms differing only in case counting as one; the earlier
  // detection stays on equal scores.
  std::map<std::string, const Detection*> best;
  for (const auto& d : detections) {
    // The negated comparison also drops a NaN score.
    if (!(d.score >= minScore)) continue;
    auto [it, inserted] = best.try_emplace(d.term.textLowercased(), &d);
    if (!inserted && d.score > it->second->score) it->second = &d;
  }
  Result result;
  for (const auto& [key, d] : best) result.detected.push_back(d->term.text());
  std::sort(result.detected.begin(), result.detected.end());  // UTF-8 byte order is code-point order
  // Only here is the transcript returned byte for byte. Past this point it is rebuilt from words,
  // so spacing is normalized even when no term is applied.
  if (best.empty()) {
    result.text = transcript;
    return result;
  }

  struct Entry {
    const Detection* detection;
    std::vector<std::string> words;
  };
  std::vector<Entry> entries;
  for (const auto& [key, d] : best) entries.push_back({d, words(d->term.text())});
  // Longer terms come first, so a phrase takes its run before a shorter term inside it can. Ties
  // go to the higher score, then to the map's lower-cased key order, which the stable sort keeps.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.words.size() != b.words.size()) return a.words.size() > b.words.size();
    return a.detection->score > b.detection->score;
  });

  auto list = words(transcript);
  // Seconds at 16 kHz, at least 0.001 so empty audio does not divide by zero; 48000 samples give
  // 3.0.
  const double seconds = std::max(static_cast<double>(sampleCount) / 16000.0, 0.001);
  for (const auto& entry : entries) {
    const auto& term = entry.detection->term;
    const size_t n = std::max<size_t>(entry.words.size(), 1);
    const std::string& wanted = term.textLowercased();

    // Already there: n consecutive words equal to the term, or a run at least maxSimilarity alike.
    bool present = false;
    std::optional<size_t> bestStart;
    float bestSimilarity = 0;
    // Scans every run of n words, comparing the normalized run with the term's lower-cased text.
    // Only a strictly greater similarity moves bestStart, so the earliest of equal runs wins.
    for (size_t i = 0; list.size() >= n && i + n <= list.size(); ++i) {
      const std::span<const std::string> run(list.data() + i, n);
      if (lowercased(joined(run)) == wanted) {
        present = true;
        break;
      }
      const float similarity = VocabularyRescorer::stringSimilarity(normalize(joined(run)), wanted);
      if (similarity > bestSimilarity) {
        bestSimilarity = similarity;
        bestStart = i;
      }
    }
    if (present || (bestStart && bestSimilarity >= maxSimilarity)) continue;

    // The best run's n words become the term's own words and casing.
    if (bestStart && bestSimilarity >= minSimilarity) {
      const auto at = list.begin() + static_cast<std::ptrdiff_t>(*bestStart);
      list.erase(at, at + static_cast<std::ptrdiff_t>(n));
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(*bestStart), entry.words.begin(), entry.words.end());
      result.applied.push_back(term.text());
    } else if (insertOnMiss && entry.detection->score >= insertScoreFloor && !list.empty()) {
      // The start time as a fraction of the audio, with NaN or negative read as 0 and capped at 1,
      // scaled to a word index. A term at 1.5 s in 3 s of audio over 10 words gives k 5, so it
      // goes before the sixth word; a start at or past the end appends it.
      double ratio = entry.detection->startTime / seconds;
      if (!(ratio > 0)) ratio = 0;
      ratio = std::min(ratio, 1.0);
      const auto k = static_cast<std::ptrdiff_t>(std::round(ratio * static_cast<double>(list.size())));
      list.insert(list.begin() + k, entry.words.begin(), entry.words.end());
      result.applied.push_back(term.text());
    }
  }
  result.text = joined(list);
  return result;
}

}  // namespace sonalith
