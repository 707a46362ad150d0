#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "Parlune/Updates/UpdateController.hpp"

namespace parlune {

// What the update footer shows for one state of the update controller.
struct FooterContent {
  enum class Kind { row, checkButton, readyCard };
  Kind kind = Kind::row;
  QString title;
  QString subtitle;
  QString symbol;       // empty with a spinner
  QString symbolTint;   // "secondary", "green" or "orange"
  bool spinner = false;
  QString tooltip;
  QString readyVersion;
  bool operator==(const FooterContent&) const = default;
};

FooterContent footerContent(const UpdateController::State& state,
                            const std::optional<UpdateController::CheckResult>& lastCheckResult, bool isAvailable,
                            const std::string& currentVersion);

// The sidebar's update footer: the update controller's state as the view draws it, and its two
// actions. Main thread.
class UpdateFooterPresenter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString symbolTint READ symbolTint NOTIFY changed)
  Q_PROPERTY(bool spinner READ spinner NOTIFY changed)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
  Q_PROPERTY(QString readyVersion READ readyVersion NOTIFY changed)

 public:
  UpdateFooterPresenter(UpdateController& updates, QObject* parent = nullptr);

  QString kind() const;
  QString title() const { return content_.title; }
  QString subtitle() const { return content_.subtitle; }
  QString symbol() const { return content_.symbol; }
  QString symbolTint() const { return content_.symbolTint; }
  bool spinner() const { return content_.spinner; }
  QString tooltip() const { return content_.tooltip; }
  QString readyVersion() const { return content_.readyVersion; }
  const FooterContent& content() const { return content_; }

  Q_INVOKABLE void checkForUpdates();
  // Installs the ready update; nothing without an installation callback.
  Q_INVOKABLE void relaunch();
  void refresh();

 signals:
  void changed();

 private:
  UpdateController& updates_;
  FooterContent content_;
};

}  // namespace parlune
