#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Pipeline/SpeechEngine.hpp"
#include "Parlune/Pipeline/Transcriber.hpp"

namespace parlune {

// The application's speech recognizer: makes sure its files are there (downloading them on
// first use), loads and warms it up, publishes its readiness and turns recordings into text.
// Main thread only; every change signal fires only when the value changed.
class SpeechModel : public QObject, public Transcriber {
  Q_OBJECT
 public:
  struct State {
    enum class Kind { idle, downloading, loading, ready, failed };
    Kind kind = Kind::idle;
    std::string message;  // for `failed`

    static State idle() { return {Kind::idle, {}}; }
    static State downloading() { return {Kind::downloading, {}}; }
    static State loading() { return {Kind::loading, {}}; }
    static State ready() { return {Kind::ready, {}}; }
    static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const State&) const = default;
  };

  explicit SpeechModel(std::shared_ptr<SpeechEngine> engine = std::make_shared<ParakeetEngine>(),
                       QObject* parent = nullptr);
  ~SpeechModel() override;

  const State& state() const { return state_; }
  const std::optional<double>& downloadProgress() const { return downloadProgress_; }
  bool isDownloadPending() const { return isDownloadPending_; }
  bool isPreparing() const { return preparing_; }

  // Called with whether a download was pending when preparation succeeded.
  std::function<void(bool)> onReady;
  std::function<void()> onDownloadStarted;

  // Starts getting ready unless that is under way or done; returns at once.
  void prepare();
  // Cancels a preparation under way, a stalled download included, and any later one; for
  // quitting, which must not wait on the network.
  void cancel();
  // Refused with TranscriberError::modelNotReady unless ready; recognizer failures pass unchanged.
  void transcribe(Recording recording, Completion done) override;

  // One progress report of the package, on the main thread.
  void handleProgress(const sonalith::DownloadProgress& progress);

 signals:
  void stateChanged();
  void downloadProgressChanged();
  void isDownloadPendingChanged();

 private:
  void setState(State state);
  void setDownloadProgress(std::optional<double> progress);
  void setIsDownloadPending(bool pending);

  std::shared_ptr<SpeechEngine> engine_;
  State state_;
  std::optional<double> downloadProgress_;
  bool isDownloadPending_ = false;
  bool preparing_ = false;
  std::stop_source stop_;
  Logger logger_{"SpeechModel"};
};

}  // namespace parlune
