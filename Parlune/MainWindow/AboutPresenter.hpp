#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace parlune {

// The About tab: the version line and "Show…" for the welcome guide.
class AboutPresenter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  AboutPresenter(std::function<void()> showWelcomeGuide, QString version, QObject* parent = nullptr);

  QString versionText() const { return QStringLiteral("Version ") + version_; }
  Q_INVOKABLE void showWelcomeGuide() const {
    if (showWelcomeGuide_) showWelcomeGuide_();
  }

 private:
  std::function<void()> showWelcomeGuide_;
  QString version_;
};

}  // namespace parlune
