#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One item on the clipboard: its data under each type it offers, in the owner's order.
struct ClipboardItem {
  std::vector<std::pair<std::string, std::string>> representations;  // type, bytes

  bool operator==(const ClipboardItem&) const = default;
};

// The desktop's general clipboard. Main thread only.
class Clipboard {
 public:
  // The type of plain UTF-8 text.
  static constexpr const char* stringType = "text/plain";

  virtual ~Clipboard() = default;

  // Grows on every change of the contents, ours and other programs' alike.
  virtual std::int64_t changeCount() const = 0;
  // A copy of every item with the data of every type it offers; empty when the clipboard is.
  virtual std::vector<ClipboardItem> items() = 0;
  virtual void clearContents() = 0;
  // Replaces the contents with the text as plain string alone.
  virtual void setString(const std::string& text) = 0;
  // Replaces the contents with these items. The X clipboard holds one item: only the first is kept.
  virtual void writeItems(const std::vector<ClipboardItem>& items) = 0;
};

}  // namespace platform
