#include "Parlune/History/Replacement.hpp"

#include <algorithm>

#include "Sonalith/Shared/TextUnits.hpp"
#include "Sonalith/Shared/UnicodeText.hpp"

namespace parlune {
namespace {

// Myers' greedy O(ND) algorithm; marks removed old positions and inserted new positions.
void shortestEditScript(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        std::vector<bool>& removed, std::vector<bool>& inserted) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  removed.assign(a.size(), false);
  inserted.assign(b.size(), false);
  const long max = n + m;
  if (max == 0) return;
  const long offset = max + 1;
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  std::vector<std::vector<long>> trace;
  auto at = [&](std::vector<long>& vec, long k) -> long& { return vec[static_cast<size_t>(k + offset)]; };

  long finalD = -1;
  for (long d = 0; d <= max && finalD < 0; ++d) {
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      long x;
      if (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) x = at(v, k + 1);
      else x = at(v, k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      at(v, k) = x;
      if (x >= n && y >= m) {
        finalD = d;
        break;
      }
    }
  }

  long x = n, y = m;
  for (long d = finalD; d > 0; --d) {
    std::vector<long>& prev = trace[static_cast<size_t>(d)];
    const long k = x - y;
    const bool down = k == -d || (k != d && at(prev, k - 1) < at(prev, k + 1));
    const long prevK = down ? k + 1 : k - 1;
    const long prevX = at(prev, prevK);
    const long prevY = prevX - prevK;
    if (down) inserted[static_cast<size_t>(prevY)] = true;
    else removed[static_cast<size_t>(prevX)] = true;
    x = prevX;
    y = prevY;
  }
}

}  // namespace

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
  if (sonalith::canonicallyEqual(oldText, newText)) return {};
  const std::vector<std::string> oldTokens = tokens(oldText);
  const std::vector<std::string> newTokens = tokens(newText);
  // Tokens compare by canonical equivalence.
  std::vector<std::string> a, b;
  a.reserve(oldTokens.size());
  b.reserve(newTokens.size());
  for (const auto& t : oldTokens) a.push_back(sonalith::nfc(t));
  for (const auto& t : newTokens) b.push_back(sonalith::nfc(t));
  std::vector<bool> removed, inserted;
  shortestEditScript(a, b, removed, inserted);

  std::vector<Replacement> out;
  size_t i = 0, j = 0;
  int64_t h = 0;
  while (i < oldTokens.size() || j < newTokens.size()) {
    const bool isRemoved = i < oldTokens.size() && removed[i];
    const bool isInserted = j < newTokens.size() && inserted[j];
    if (isRemoved || isInserted) {
      Replacement r;
      r.offset = h;
      while (i < oldTokens.size() && removed[i]) r.length += static_cast<int64_t>(sonalith::utf16Length(oldTokens[i++]));
      while (j < newTokens.size() && inserted[j]) r.text += newTokens[j++];
      h += r.length;
      out.push_back(std::move(r));
    } else {
      if (i < oldTokens.size()) h += static_cast<int64_t>(sonalith::utf16Length(oldTokens[i]));
      ++i;
      ++j;
    }
  }
  return out;
}

std::string Replacement::apply(const std::vector<Replacement>& replacements, std::string_view text) {
  if (replacements.empty()) return std::string(text);
  const std::u16string units = sonalith::toUtf16(text);
  const int64_t size = static_cast<int64_t>(units.size());
  std::u16string out;
  out.reserve(units.size());
  int64_t cursor = 0;
  for (const Replacement& r : replacements) {
    if (r.offset < cursor || r.length < 0) continue;
    int64_t end = 0;
    if (__builtin_add_overflow(r.offset, r.length, &end) || end > size) continue;
    out.append(units, static_cast<size_t>(cursor), static_cast<size_t>(r.offset - cursor));
    out += sonalith::toUtf16(r.text);
    cursor = end;
  }
  out.append(units, static_cast<size_t>(cursor), std::u16string::npos);
  return sonalith::fromUtf16(out);
}

}  // namespace parlune
