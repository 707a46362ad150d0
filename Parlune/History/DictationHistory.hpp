#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QUuid>

#include "Parlune/History/Replacement.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {

struct DictationHistoryEntry {
  QUuid id = QUuid::createUuid();
  std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
  double duration = 0;
  std::string transcript;
  std::optional<std::string> modelOutput;
  std::optional<std::string> cleanupEngine;
  std::optional<std::string> fallbackReason;
  std::vector<Replacement> replacements;
  std::optional<std::string> editedText;

  bool operator==(const DictationHistoryEntry&) const = default;

  // The model output when there is one, else the transcript.
  const std::string& baseText() const { return modelOutput ? *modelOutput : transcript; }
  // The pasted text, rebuilt from the base text and the replacements.
  std::string finalText() const { return Replacement::apply(replacements, baseText()); }
};

// The records of "History.json": a list of entries, newest first.
struct DictationHistoryCodec {
  using Records = std::vector<DictationHistoryEntry>;
  static constexpr std::string_view what = "entries";
  static constexpr std::string_view title = "history";
  static nlohmann::json encode(const DictationHistoryEntry& entry);
  // Nothing when the entry lacks a required key or has a malformed value.
  static std::optional<DictationHistoryEntry> decode(const nlohmann::json& json);
};

// The dictation history in "History.json", kept only while the user has switched it on
// (settingKeys::historyEnabled). Main thread only; failures are logged, never thrown.
class DictationHistory : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
  Q_PROPERTY(std::vector<parlune::DictationHistoryEntry> entries READ entries NOTIFY entriesChanged)

 public:
  using Entry = DictationHistoryEntry;
  using Replacement = parlune::Replacement;
  static constexpr size_t kMaxEntries = 1000;
  // `settings` must outlive the store.
  DictationHistory(std::filesystem::path fileURL, Settings& settings, QObject* parent = nullptr);

  bool isEnabled() const { return isEnabled_; }
  // Switching off clears the history and deletes its file; false when the file stayed
  // (deletionError() says why).
  bool setIsEnabled(bool enabled);
  const std::vector<Entry>& entries() const { return entries_; }

  // Adds a dictation at the front, keeping the newest 1000. Nothing while history is off.
  void record(Entry entry);
  // Stores the user's correction on the entry with that id; nothing when it is gone or history is off.
  void recordEdit(const std::string& text, const QUuid& id);
  void recordEdit(const std::string& text, const Entry& entry) { recordEdit(text, entry.id); }
  // Removes the entries with that id and rewrites the file.
  void deleteEntry(const QUuid& id);
  // Removes every entry and the file (with any copy of it set aside). Returns false, after
  // logging, when a file could not be deleted.
  bool clear();
  // Why the last failed deletion failed.
  const std::string& deletionError() const { return deletionError_; }

  // From now on the file is written on `queue`, off the main thread and in order (the record
  // store's writeOn); the entries in memory change at once as before.
  void writeOn(std::shared_ptr<sonalith::SerialQueue> queue) { file_.writeOn(std::move(queue)); }
  // Returns once every change made so far is on disk.
  void flush() const { file_.flush(); }

  using File = sonalith::JsonRecordStore<DictationHistoryCodec>;

 signals:
  void isEnabledChanged();
  void entriesChanged();

 private:
  void setEntries(std::vector<Entry> entries);

  bool isEnabled_ = false;
  std::vector<Entry> entries_;
  Settings& settings_;
  Logger logger_;
  File file_;
  std::string deletionError_;
};

}  // namespace parlune
