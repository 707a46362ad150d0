/*
 * Computes token-level edits between two texts and applies such edits back to a text, with every
 * position counted in UTF-16 code units of the base text. between() splits both texts into word
 * and single-character tokens, compares their canonically normalised forms with a greedy
 * shortest-edit search, and merges each run of removed and inserted tokens into one Replacement.
 * When the search exceeds its budget, between() falls back to one replacement between the common
 * prefix and suffix. apply() walks the replacements in order against the base text and copies the
 * untouched spans between them.
 */
#include "Parlune/History/Replacement.hpp"

#include <algorithm>
#include <cstdint>

#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

// The furthest points of every round are kept for reading the script back; their total grows
// with the square of the edit distance, so past this many the diff gives up on finding the
// shortest script (only texts of thousands of entirely different words get there).
constexpr size_t kTraceBudget = size_t{1} << 24;

// Myers' greedy O(ND) algorithm; marks removed old positions and inserted new positions.
// Returns false when the edit distance is too large for the trace budget.
bool shortestEditScript(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        std::vector<bool>& removed, std::vector<bool>& inserted) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  removed.assign(a.size(), false);
  inserted.assign(b.size(), false);
  const long max = n + m;
  if (max == 0) return true;
  // k runs from -(max+1) to max+1 so reads of at(k-1) and at(k+1) on the outermost diagonals stay
  // inside v; because v starts zeroed, at(1) = 0 gives round 0 its start at x = 0.
  const long offset = max + 1;
  std::vector<int32_t> v(static_cast<size_t>(2 * max + 3), 0);
  auto at = [&](long k) -> int32_t& { return v[static_cast<size_t>(k + offset)]; };
  // trace[d] holds v for k in [-(d-1), d-1] as it stood before round d.
  std::vector<std::vector<int32_t>> trace;
  size_t traced = 0;

  long finalD = -1;
  for (long d = 0; d <= max && finalD < 0; ++d) {
    if (d == 0) {
      trace.emplace_back();
    } else {
      // The snapshot for round d holds 2d-1 entries, so the total after round d is d²; with the
      // 2^24 budget, round 4096 still fits (4096² = 2^24), and a script needing more than 4096
      // edits is never found.
      traced += static_cast<size_t>(2 * d - 1);
      if (traced > kTraceBudget) return false;
      trace.emplace_back(v.begin() + (-(d - 1) + offset), v.begin() + (d - 1 + offset + 1));
    }
    // Diagonal k = x - y; a step comes from k+1 (down: an insertion, x unchanged) or from k-1
    // (right: a removal, x + 1), whichever reached further. Only diagonals of the other parity are
    // read, so writes in this round never feed each other.
    for (long k = -d; k <= d; k += 2) {
      long x;
      if (k == -d || (k != d && at(k - 1) < at(k + 1))) x = at(k + 1);
      else x = at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      // After following equal tokens diagonally, the furthest x on k is recorded; reaching (n, m)
      // ends the search with d as the edit distance.
      at(k) = static_cast<int32_t>(x);
      if (x >= n && y >= m) {
        finalD = d;
        break;
      }
    }
  }

  // Walks back from (n, m). The snapshot taken before round d holds exactly the values that round
  // d read, so repeating its choice recovers the step taken. Moving to the step's start skips the
  // run of equal tokens that followed it.
  long x = n, y = m;
  for (long d = finalD; d > 0; --d) {
    const std::vector<int32_t>& prev = trace[static_cast<size_t>(d)];
    // Snapshot index k + d - 1 maps k = -(d-1) to 0.
    auto before = [&](long k) { return static_cast<long>(prev[static_cast<size_t>(k + d - 1)]); };
    const long k = x - y;
    const bool down = k == -d || (k != d && before(k - 1) < before(k + 1));
    const long prevK = down ? k + 1 : k - 1;
    const long prevX = before(prevK);
    const long prevY = prevX - prevK;
    // A down step from (prevX, prevY) consumed new token prevY; a right step consumed old token
    // prevX.
    if (down) inserted[static_cast<size_t>(prevY)] = true;
    else removed[static_cast<size_t>(prevX)] = true;
    x = prevX;
    y = prevY;
  }
  return true;
}

}  // namespace

// Word characters accumulate cluster by cluster; any other cluster ends the current word and
// becomes its own token. Example: "hi, you" gives "hi", ",", " ", "you".
std::vector<std::string> Replacement::tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::string& g : sonalith::graphemeClusters(text)) {
    if (sonalith::isWordCharacter(g)) {
      word += g;
      continue;
    }
    if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
    out.push_back(std::move(g));
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<Replacement> Replacement::between(std::string_view oldText, std::string_view newText) {
  // Texts equal under canonical equivalence yield no edits, even when their bytes differ.
  if (sonalith::canonicallyEqual(oldText, newText)) return {};
  const std::vector<std::string> oldTokens = tokens(oldText);
  const std::vector<std::string> newTokens = tokens(newText);
  // Tokens compare by canonical equivalence.
  std::vector<std::string> a, b;
  a.reserve(oldTokens.size());
  b.reserve(newTokens.size());
  for (const auto& t : oldTokens) a.push_back(sonalith::nfc(t));
  for (const auto& t : newTokens) b.push_back(sonalith::nfc(t));
  // Only the comparison uses the normalised copies; lengths and inserted text below come from the
  // original tokens, so offsets match the old text as given.
  std::vector<bool> removed, inserted;
  if (!shortestEditScript(a, b, removed, inserted)) {
    // One replacement between the common first and last tokens.
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    // The suffix count is bounded by what the prefix left, so prefix and suffix never overlap.
    // Example: old [x, y] and new [x, y, y] give head 2 and tail 0, so the only edit inserts new
    // token 2.
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    removed.assign(a.size(), false);
    inserted.assign(b.size(), false);
    for (size_t i = head; i < a.size() - tail; ++i) removed[i] = true;
    for (size_t j = head; j < b.size() - tail; ++j) inserted[j] = true;
  }

  std::vector<Replacement> out;
  size_t i = 0, j = 0;
  int64_t h = 0;
  // h is the offset in the old text; it advances over every kept or removed old token and never
  // over inserted text, so offsets refer to the base text that apply() walks. Trace: old "a b" and
  // new "a c" keep "a" and " " (h = 2), then remove "b" and insert "c" as one edit {2, 1, "c"}.
  while (i < oldTokens.size() || j < newTokens.size()) {
    const bool isRemoved = i < oldTokens.size() && removed[i];
    const bool isInserted = j < newTokens.size() && inserted[j];
    if (isRemoved || isInserted) {
      Replacement r;
      // Adjacent removals and insertions collapse into one replacement, whatever order the script
      // marked them in.
      r.offset = h;
      while (i < oldTokens.size() && removed[i]) r.length += static_cast<int64_t>(sonalith::utf16Length(oldTokens[i++]));
      while (j < newTokens.size() && inserted[j]) r.text += newTokens[j++];
      h += r.length;
      out.push_back(std::move(r));
    } else {
      // Both tokens are kept here, so both indices move together.
      if (i < oldTokens.size()) h += static_cast<int64_t>(sonalith::utf16Length(oldTokens[i]));
      ++i;
      ++j;
    }
  }
  return out;
}

std::string Replacement::apply(const std::vector<Replacement>& replacements, std::string_view text) {
  // With no edits the text comes back unchanged, without a round trip through UTF-16.
  if (replacements.empty()) return std::string(text);
  const std::u16string units = sonalith::toUtf16(text);
  const int64_t size = static_cast<int64_t>(units.size());
  std::u16string out;
  out.reserve(units.size());
  int64_t cursor = 0;
  for (const Replacement& r : replacements) {
    // Since cursor starts at 0, a negative offset is also skipped here; an edit starting exactly
    // where the previous one ended (offset == cursor) is allowed.
    if (r.offset < cursor || r.length < 0) continue;
    int64_t end = 0;
    // The end is checked for overflow before it is compared with the text's size.
    if (__builtin_add_overflow(r.offset, r.length, &end) || end > size) continue;
    out.append(units, static_cast<size_t>(cursor), static_cast<size_t>(r.offset - cursor));
    out += sonalith::toUtf16(r.text);
    cursor = end;
  }
  // Everything after the last applied edit is copied as it stands.
  out.append(units, static_cast<size_t>(cursor), std::u16string::npos);
  return sonalith::fromUtf16(out);
}

}  // namespace parlune
