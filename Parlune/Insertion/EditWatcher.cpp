/*
 * Follows a pasted dictation in a text field and reports the user's corrected wording at most
 * once. A Watch makes up to five attempts, 200 ms apart, to find the pasted text in the
 * application's focused element, splitting the field's value into the text before and after it. A
 * Tracker then re-reads the stretch between those anchors on each change notification and on a
 * one-second poll, for at most 90 seconds or until the text around it changes. finish hands the
 * last stretch to onEdited only when, trimmed, it differs from the insertion. Callbacks hold weak
 * pointers, so dropping a Watch silences them.
 */
#include "Parlune/Insertion/EditWatcher.hpp"

#include <algorithm>

#include "Base/TextUnits.hpp"

namespace parlune {

using namespace std::chrono_literals;
using platform::AccessibleElementPtr;

namespace {

constexpr int kLocateAttempts = 5;
constexpr auto kLocateInterval = 200ms;
constexpr auto kPollInterval = 1s;
constexpr auto kWatchDuration = 90s;

// White space and line breaks (the Unicode White_Space characters).
bool isWhiteSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u16string trimmed(const std::u16string& s) {
  auto first = std::find_if_not(s.begin(), s.end(), isWhiteSpace);
  auto last = std::find_if_not(s.rbegin(), s.rend(), isWhiteSpace).base();
  return first < last ? std::u16string(first, last) : std::u16string();
}

bool isSecret(platform::AccessibleElement& element) {
  return element.role() == platform::roles::secureTextField;
}

}  // namespace

// --- the rules ---

std::optional<std::pair<std::u16string, std::u16string>> EditWatcher::split(const std::u16string& value,
                                                                           const std::u16string& inserted,
                                                                           std::optional<std::int64_t> caret) {
  const auto n = static_cast<std::int64_t>(inserted.size());
  if (n == 0) return std::nullopt;
  std::optional<std::size_t> at;
  // The caret is trusted only when the pasted text ends exactly at it. With value "Hi there ok",
  // inserted "there" and caret 8, position 3 matches, giving before "Hi " and after " ok".
  if (caret && *caret >= n && static_cast<std::int64_t>(value.size()) >= *caret &&
      value.compare(static_cast<std::size_t>(*caret - n), inserted.size(), inserted) == 0)
    at = static_cast<std::size_t>(*caret - n);
  if (!at) {
    // Without a usable caret the last occurrence is taken, since a paste usually lands late in the
    // text.
    auto found = value.rfind(inserted);
    if (found == std::u16string::npos) return std::nullopt;
    at = found;
  }
  return std::make_pair(value.substr(0, *at), value.substr(*at + inserted.size()));
}

std::optional<std::u16string> EditWatcher::editedSpan(const std::u16string& value, const std::u16string& before,
                                                      const std::u16string& after) {
  const auto b = before.size(), a = after.size(), length = value.size();
  // When the anchors cover the whole value, the span would be empty. This test also keeps length -
  // a from underflowing.
  if (b + a >= length) return std::nullopt;
  if (value.compare(0, b, before) != 0 || value.compare(length - a, a, after) != 0) return std::nullopt;
  // Taking "Hi their ok" with before "Hi " and after " ok" gives b=3 and a=3, so the span is
  // substr(3, 5), which is "their".
  std::u16string span = value.substr(b, length - b - a);
  if (trimmed(span).empty()) return std::nullopt;
  return span;
}

bool EditWatcher::isEdit(const std::u16string& latest, const std::u16string& inserted) {
  auto edited = trimmed(latest);
  // Changes in white space alone, or a field emptied to blanks, do not count as an edit.
  return !edited.empty() && edited != trimmed(inserted);
}

std::optional<std::u16string> EditWatcher::value(platform::AccessibleElement& element) {
  if (isSecret(element)) return std::nullopt;
  // A huge document is not copied at all.
  if (auto length = element.valueLength(); length && *length > maximumValueLength) return std::nullopt;
  auto text = element.value();
  if (!text) return std::nullopt;
  auto units = sonalith::toUtf16(*text);
  if (static_cast<std::int64_t>(units.size()) > maximumValueLength) return std::nullopt;
  return units;
}

std::optional<std::int64_t> EditWatcher::caret(platform::AccessibleElement& element) {
  auto range = element.selectedTextRange();
  // Only a collapsed selection is a caret; a selected range gives nothing, and split then falls
  // back to searching.
  if (!range || range->length != 0) return std::nullopt;
  return range->location;
}

AccessibleElementPtr EditWatcher::focusedElement(std::optional<std::int32_t> processID,
                                                 platform::Accessibility& accessibility) {
  if (!processID) return nullptr;
  auto application = accessibility.applicationElement(*processID);
  return application ? application->focusedElement() : nullptr;
}

void EditWatcher::Tracker::update() {
  if (isOver_) return;
  auto current = value(*anchors_.element);
  if (!current) {
    isOver_ = true;
    endReason_ = "value unreadable";
    return;
  }
  if (auto span = editedSpan(*current, anchors_.before, anchors_.after)) {
    // A span longer than maximumEditLength allows ends the watch and resets latest_ to the
    // insertion, so isEdit fails and nothing is reported. A 20-unit dictation allows 20*3/2+40 =
    // 70 units.
    if (span->size() > maximumEditLength(inserted_.size())) {
      isOver_ = true;
      latest_ = inserted_;
      endReason_ = "edit grew to " + std::to_string(span->size()) + " chars";
      return;
    }
    if (*span != latest_) ++changes_;
    latest_ = std::move(*span);
    return;
  }
  // Anchors that no longer match mean the text around the stretch was changed, and the watch ends
  // keeping the last good span.
  isOver_ = true;
  endReason_ = "text around it changed, value now " + std::to_string(current->size()) + " chars";
}

// --- one watch ---

class EditWatcher::Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(const InsertionServices& services, std::u16string inserted, std::optional<std::int32_t> processID,
        std::function<void(std::string)> onEdited)
      : services_(services), inserted_(std::move(inserted)), processID_(processID), onEdited_(std::move(onEdited)) {}

  void start() { scheduleLocate(); }
  bool isFollowing() const { return tracker_.has_value() && !ended_; }

  // Ends the watch; once following, what was seen is still reported.
  void finish() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    if (observer_) observer_->stop();
    observer_.reset();
    if (tracker_ && isEdit(tracker_->latest(), inserted_) && onEdited_) {
      // onEdited_ is moved out before it is called, so a second finish cannot report again.
      auto report = std::move(onEdited_);
      report(sonalith::fromUtf16(tracker_->latest()));
    }
  }

 private:
  void scheduleLocate() {
    std::weak_ptr<Watch> weak = weak_from_this();
    timer_ = services_.scheduler->schedule(kLocateInterval, [weak] {
      if (auto self = weak.lock()) self->locateOnce();
    });
  }

  void locateOnce() {
    if (ended_) return;
    ++attempts_;
    if (auto anchors = locate()) {
      follow(std::move(*anchors));
      return;
    }
    if (attempts_ >= kLocateAttempts) {
      // Five failures at 200 ms each mean a paste not found within about a second is dropped for
      // good.
      ended_ = true;  // not found: no report
      return;
    }
    scheduleLocate();
  }

  std::optional<Anchors> locate() {
    if (!services_.accessibility) return std::nullopt;
    auto element = focusedElement(processID_, *services_.accessibility);
    if (!element || isSecret(*element)) return std::nullopt;
    auto current = value(*element);
    if (!current) return std::nullopt;
    auto position = caret(*element);
    auto parts = split(*current, inserted_, position);
    if (!parts) return std::nullopt;
    return Anchors{element, std::move(parts->first), std::move(parts->second)};
  }

  void follow(Anchors anchors) {
    auto element = anchors.element;
    tracker_.emplace(std::move(anchors), inserted_);
    std::weak_ptr<Watch> weak = weak_from_this();
    observer_ = services_.accessibility->observeChanges(element, [weak] {
      // tracker_ is always set here because the observer is created only after the Tracker is
      // placed.
      if (auto self = weak.lock(); self && !self->ended_) self->tracker_->update();
    });
    deadline_ = services_.scheduler->now() + kWatchDuration;
    schedulePoll();
  }

  void schedulePoll() {
    // The poll stops itself, and reports, when the Tracker has ended or the 90-second deadline has
    // passed.
    if (tracker_->isOver() || services_.scheduler->now() >= deadline_) {
      finish();
      return;
    }
    std::weak_ptr<Watch> weak = weak_from_this();
    timer_ = services_.scheduler->schedule(kPollInterval, [weak] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      self->tracker_->update();
      self->schedulePoll();
    });
  }

  InsertionServices services_;
  std::u16string inserted_;
  std::optional<std::int32_t> processID_;
  std::function<void(std::string)> onEdited_;
  int attempts_ = 0;
  bool ended_ = false;
  Scheduler::Handle timer_;
  std::optional<Tracker> tracker_;
  std::unique_ptr<platform::ChangeSubscription> observer_;
  Scheduler::Clock::time_point deadline_{};
};

EditWatcher::EditWatcher(const InsertionServices& services) : services_(services) {}

// Going away is not the end of a watch: nothing is reported.
EditWatcher::~EditWatcher() = default;

void EditWatcher::watch(const std::string& inserted, std::optional<std::int32_t> processID,
                        std::function<void(std::string)> onEdited) {
  // Any earlier watch is finished first, so its result is reported before the new one starts.
  cancel();
  if (!processID) return;
  watch_ = std::make_shared<Watch>(services_, sonalith::toUtf16(inserted), processID, std::move(onEdited));
  watch_->start();
}

bool EditWatcher::isFollowing() const { return watch_ && watch_->isFollowing(); }

void EditWatcher::cancel() {
  // watch_ is cleared before finish runs, so isFollowing is already false while the report is
  // delivered.
  if (auto running = std::exchange(watch_, nullptr)) running->finish();
}

}  // namespace parlune
