#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Parlune/Insertion/InsertionServices.hpp"

namespace parlune {

// Follows a pasted dictation in its text field for a while and reports the user's corrected
// version once, at the end, when it differs from what was pasted. The text read here is the
// user's and goes only to `onEdited`: never logged, never read from a password field. Texts,
// lengths and positions are in UTF-16 units. Main thread.
class EditWatcher {
 public:
  static constexpr std::int64_t maximumValueLength = 100000;
  // The longest stretch still taken for a correction of a dictation this long; beyond it the user
  // is writing on, and nothing of it is recorded.
  static std::size_t maximumEditLength(std::size_t insertedLength) { return insertedLength * 3 / 2 + 40; }

  struct Anchors {
    platform::AccessibleElementPtr element;
    std::u16string before;
    std::u16string after;
  };

  // Follows one stretch of a field between its anchors.
  class Tracker {
   public:
    Tracker(Anchors anchors, std::u16string inserted)
        : anchors_(std::move(anchors)), inserted_(inserted), latest_(std::move(inserted)) {}
    void update();

    const Anchors& anchors() const { return anchors_; }
    const std::u16string& latest() const { return latest_; }
    bool isOver() const { return isOver_; }
    const std::string& endReason() const { return endReason_; }
    int changes() const { return changes_; }

   private:
    Anchors anchors_;
    std::u16string inserted_;
    std::u16string latest_;
    bool isOver_ = false;
    std::string endReason_;
    int changes_ = 0;
  };

  explicit EditWatcher(const InsertionServices& services = InsertionServices::live());
  ~EditWatcher();
  EditWatcher(const EditWatcher&) = delete;
  EditWatcher& operator=(const EditWatcher&) = delete;

  // Ends the running watch (reporting what it saw) and starts one for this text in the focused
  // field of that application. Without the application, or when its element cannot be found,
  // nothing is watched: whatever else has focus is not the dictation's field.
  void watch(const std::string& inserted, std::optional<std::int32_t> processID,
             std::function<void(std::string)> onEdited);
  void cancel();
  // True once the pasted text was found and is being followed.
  bool isFollowing() const;

  // The rules, exposed for their tables of cases.
  static std::optional<std::pair<std::u16string, std::u16string>> split(const std::u16string& value,
                                                                        const std::u16string& inserted,
                                                                        std::optional<std::int64_t> caret);
  static std::optional<std::u16string> editedSpan(const std::u16string& value, const std::u16string& before,
                                                  const std::u16string& after);
  static bool isEdit(const std::u16string& latest, const std::u16string& inserted);
  static std::optional<std::u16string> value(platform::AccessibleElement& element);
  static std::optional<std::int64_t> caret(platform::AccessibleElement& element);
  static platform::AccessibleElementPtr focusedElement(std::optional<std::int32_t> processID,
                                                       platform::Accessibility& accessibility);

 private:
  class Watch;
  InsertionServices services_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace parlune
