#pragma once

// A transcript and the CTC evidence of the audio behind it, from one list of words: each word
// says what the audio holds and what the transcript wrote, so
//
//   align(tokenizer, {{"i"}, {"use"}, {"Kubernetes", "kubernetis."}})
//
// is audio saying "i use kubernetes" transcribed as "i use kubernetis.". The heard words'
// CTC tokens sit one per frame (a blank between repeats), words two blank frames apart; the transcript's token timings
// cover the same frames, one piece per word and one per trailing punctuation mark. A written
// text with spaces splits the heard word's frames evenly between its words ({"postgres",
// "post gres"}).
#include <cstdint>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"

namespace sonalith::testing {

struct AlignedWord {
  std::string heard;    // what the audio holds
  std::string written;  // what the transcript says; empty: the same as heard
};

struct AlignedTranscript {
  std::string text;
  std::vector<TokenTiming> tokenTimings;
  std::vector<PlacedToken> placed;  // the heard tokens, frame by frame
  int64_t frames = 0;
  double frameDuration = 0;

  // Every frame certain of its token, or of the blank (the last column) where none is placed.
  CtcLogProbs logProbs(int64_t columns = kCtcBlank + 1) const {
    // Far below any boost, so that one wrong token decides a comparison.
    constexpr float off = -100.0f;
    CtcLogProbs rows(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(columns), off));
    for (auto& row : rows) row.back() = 0.0f;
    for (const auto& p : placed) {
      auto& row = rows[static_cast<size_t>(p.frame)];
      row.back() = off;
      row[static_cast<size_t>(p.id)] = 0.0f;
    }
    return rows;
  }
};

inline AlignedTranscript align(const CtcTokenizer& tokenizer, const std::vector<AlignedWord>& words,
                               double frameDuration = 0.08, int64_t gapFrames = 2) {
  AlignedTranscript out;
  out.frameDuration = frameDuration;
  int64_t frame = gapFrames;
  for (const auto& w : words) {
    const std::string written = w.written.empty() ? w.heard : w.written;
    const auto ids = tokenizer.encode(w.heard);
    const int64_t first = frame;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (k > 0 && ids[k] == ids[k - 1]) ++frame;  // a repeated token needs a blank between
      out.placed.push_back({ids[k], frame++});
    }
    std::vector<std::string> pieces;
    for (size_t at = 0; at <= written.size();) {
      const size_t space = std::min(written.find(' ', at), written.size());
      pieces.push_back(written.substr(at, space - at));
      at = space + 1;
    }
    const int64_t last = std::max(frame, first + static_cast<int64_t>(pieces.size()));
    for (size_t k = 0; k < pieces.size(); ++k) {
      const std::string& piece = pieces[k];
      const auto n = static_cast<int64_t>(pieces.size());
      const double start = static_cast<double>(first + (last - first) * static_cast<int64_t>(k) / n) * frameDuration;
      const double end = static_cast<double>(first + (last - first) * static_cast<int64_t>(k + 1) / n) * frameDuration;
      // Letters first, then the trailing marks as pieces of their own.
      size_t core = piece.size();
      while (core > 0 && std::string_view(".,;:!?\"')").find(piece[core - 1]) != std::string_view::npos) --core;
      out.tokenTimings.push_back({" " + piece.substr(0, core), 0, start, end, 1.0f});
      for (size_t c = core; c < piece.size(); ++c) out.tokenTimings.push_back({piece.substr(c, 1), 0, end, end, 1.0f});
    }
    if (!out.text.empty()) out.text += ' ';
    out.text += written;
    frame = last + gapFrames;
  }
  out.frames = frame;
  return out;
}

}  // namespace sonalith::testing
