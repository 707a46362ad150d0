#pragma once

#include <QQuickView>

#include <functional>

namespace parlune {

// An ordinary application window hosting one of our views: readied for them, it tells its owner
// when a close went through and comes to the front on request. Its view is released (see
// releaseView) when a close goes through and when the window is destroyed. Main thread.
class AppWindow final : public QQuickView {
 public:
  AppWindow();
  ~AppWindow() override;

  // Called once a close was accepted, still inside the window's own close.
  std::function<void()> willClose;

  // Loads the view at `url` with `property` set to `model`; load errors are logged.
  void load(const QUrl& url, const QString& property, QObject* model);
  // Places a window of `size` in the middle of its screen's free area.
  void centre(QSize size);
  void bringToFront();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace parlune
