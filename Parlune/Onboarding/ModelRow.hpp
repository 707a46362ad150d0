#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlune {

class DictationController;
class Formatters;
class TextCleaner;
namespace dictation {
class SpeechModel;
}

// The row of a downloadable model, as the guide's models page and the settings' Models tab show
// it: what state the model is in, and the texts and controls that state draws.
struct ModelRow {
  struct Status {
    enum class Kind { notDownloaded, downloading, failed, off, builtIn, loading, ready, unavailable };
    Kind kind = Kind::notDownloaded;
    double fraction = 0;          // downloading: 0 to 1
    std::optional<int64_t> size;  // notDownloaded, downloading: bytes, when known
    std::string message;          // failed; unavailable: the engine's reason

    static Status notDownloaded(std::optional<int64_t> size) { return {Kind::notDownloaded, 0, size, {}}; }
    static Status downloading(double fraction, std::optional<int64_t> size) {
      return {Kind::downloading, fraction, size, {}};
    }
    static Status failed(std::string message) { return {Kind::failed, 0, std::nullopt, std::move(message)}; }
    static Status off() { return {Kind::off, 0, std::nullopt, {}}; }
    static Status builtIn() { return {Kind::builtIn, 0, std::nullopt, {}}; }
    static Status loading() { return {Kind::loading, 0, std::nullopt, {}}; }
    static Status ready() { return {Kind::ready, 0, std::nullopt, {}}; }
    // This build cannot get the model: nothing to download.
    static Status unavailable(std::string reason) { return {Kind::unavailable, 0, std::nullopt, std::move(reason)}; }

    // The speech model's status; its download is always the same size.
    static Status speech(const dictation::SpeechModel& model);
    // The status of the cleaner's current engine, with cleanup on or off.
    static Status cleanup(const TextCleaner& cleaner);

    bool operator==(const Status&) const = default;
  };

  // What a status draws. Empty texts are not drawn.
  struct Texts {
    bool showsBar = false;
    double barValue = 0;  // 0…1, finite
    std::string amounts;  // "251.2 MB of 600 MB", only with a known size
    std::string percent;  // "41%", rounded down
    std::string size;     // under "Download", when known
    std::string message;  // the failure, verbatim
    std::string button;   // "Download", "Try Again" or "Turn On"
    std::string badge;    // "Ready" or "Built in"
    std::string note;     // "Not available in this build", in place of a button
    bool settingUp = false;
    bool operator==(const Texts&) const = default;
  };
  static Texts texts(const Status& status, const Formatters& formatters);
};

// One model row as the QML object ModelRow.qml draws: fixed icon and title, a description and
// a status its owner sets, and the action behind every button of the row. Each setter announces
// `changed` only when something drawn differs. Main thread.
class ModelRowPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString icon READ icon CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  // The status's case name: "notDownloaded", "downloading", …
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(bool showsBar READ showsBar NOTIFY changed)
  Q_PROPERTY(double barValue READ barValue NOTIFY changed)
  Q_PROPERTY(QString amounts READ amounts NOTIFY changed)
  Q_PROPERTY(QString percent READ percent NOTIFY changed)
  Q_PROPERTY(QString size READ size NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString button READ button NOTIFY changed)
  Q_PROPERTY(QString badge READ badge NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(bool settingUp READ settingUp NOTIFY changed)

 public:
  // Byte counts through `formatters` when given (they must outlive the row), else through the
  // application's locale.
  ModelRowPresenter(std::string icon, std::string title, std::function<void()> download,
                    const Formatters* formatters = nullptr, QObject* parent = nullptr);
  ~ModelRowPresenter() override;

  void setDetail(const std::string& detail);
  void setStatus(const ModelRow::Status& status);
  const ModelRow::Status& status() const { return status_; }
  const ModelRow::Texts& texts() const { return texts_; }

  QString icon() const { return QString::fromStdString(icon_); }
  QString title() const { return QString::fromStdString(title_); }
  QString detail() const { return QString::fromStdString(detail_); }
  QString kind() const;
  bool showsBar() const { return texts_.showsBar; }
  double barValue() const { return texts_.barValue; }
  QString amounts() const { return QString::fromStdString(texts_.amounts); }
  QString percent() const { return QString::fromStdString(texts_.percent); }
  QString size() const { return QString::fromStdString(texts_.size); }
  QString message() const { return QString::fromStdString(texts_.message); }
  QString button() const { return QString::fromStdString(texts_.button); }
  QString badge() const { return QString::fromStdString(texts_.badge); }
  QString note() const { return QString::fromStdString(texts_.note); }
  bool settingUp() const { return texts_.settingUp; }

  // Every button of the row.
  Q_INVOKABLE void download();

 signals:
  void changed();

 private:
  std::string icon_, title_, detail_;
  std::function<void()> download_;
  std::unique_ptr<Formatters> ownFormatters_;
  const Formatters& formatters_;
  ModelRow::Status status_;
  ModelRow::Texts texts_;
};

// The speech-model and cleanup-model rows over the controller, as the guide and the Models tab
// show them; the pages differ only in the texts under the titles. `refresh()` reads the models'
// states again. The controller (and `formatters`, when given) must outlive the rows.
class DictationModelRows {
 public:
  using CleanupDetail = std::function<std::string(const std::string& engineName)>;
  DictationModelRows(DictationController& controller, const std::string& speechDetail, CleanupDetail cleanupDetail,
                     const Formatters* formatters = nullptr);
  ~DictationModelRows();

  void refresh();
  ModelRowPresenter& speech() const { return *speech_; }
  ModelRowPresenter& cleanup() const { return *cleanup_; }

 private:
  DictationController& controller_;
  CleanupDetail cleanupDetail_;
  std::unique_ptr<ModelRowPresenter> speech_;
  std::unique_ptr<ModelRowPresenter> cleanup_;
};

}  // namespace parlune
