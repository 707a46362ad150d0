/*
 * An in-memory Clipboard whose change count rises by one on every write, clear or simulated
 * outside write, so change detection behaves as it would on a real clipboard. Like a single-item
 * clipboard, it keeps only the first item written, and string() reads plain text from that item
 * alone.
 */
#pragma once

#include <optional>

#include "Platform/Desktop/Clipboard.hpp"

namespace platform {

// An in-memory clipboard; `externalWrite` stands for another program taking it.
class FakeClipboard final : public Clipboard {
 public:
  std::vector<ClipboardItem> contents;
  std::int64_t count = 0;

  std::int64_t changeCount() const override { return count; }
  std::vector<ClipboardItem> items() override { return contents; }
  void clearContents() override {
    contents.clear();
    ++count;
  }
  void setString(const std::string& text) override {
    contents = {ClipboardItem{{{stringType, text}}}};
    ++count;
  }
  void writeItems(const std::vector<ClipboardItem>& items) override {
    // With items A and B, only A is kept; an empty list empties the clipboard and still counts as
    // a change.
    contents = items.empty() ? items : std::vector<ClipboardItem>{items.front()};
    ++count;
  }
  void externalWrite(const std::string& text) { setString(text); }

  // The plain text on the clipboard, or nothing.
  std::optional<std::string> string() const {
    if (contents.empty()) return std::nullopt;
    // The first representation tagged stringType wins; an item without one gives nothing.
    for (const auto& [type, bytes] : contents.front().representations)
      if (type == stringType) return bytes;
    return std::nullopt;
  }
};

}  // namespace platform
