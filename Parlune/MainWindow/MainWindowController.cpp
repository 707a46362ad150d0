// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/MainWindowController.hpp"

#include <sstream>

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowModel.hpp"
#include "Parlune/Shared/UI/AppWindow.hpp"

namespace parlune {

namespace {

// Reads the string `saveFrame` writes: four whitespace-separated integers, such as "120 80 900
// 660". A missing setting, unparsable text, or a width or height of zero or less gives nothing, so
// the window keeps its centred default. Anything after the fourth number is ignored.
std::optional<QRect> parseFrame(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  int x = 0, y = 0, w = 0, h = 0;
  if (!(in >> x >> y >> w >> h) || w <= 0 || h <= 0) return std::nullopt;
  return QRect(x, y, w, h);
}

}  // namespace

MainWindowController::MainWindowController(DictationController& controller, UpdateController& updates,
                                           std::function<void()> showWelcomeGuide, platform::Clipboard& clipboard,
                                           platform::Workspace& workspace)
    : controller_(controller),
      updates_(updates),
      showWelcomeGuide_(std::move(showWelcomeGuide)),
      clipboard_(clipboard),
      workspace_(workspace),
      navigation_(std::make_unique<MainNavigation>()) {}

// A window still open at teardown has its frame stored, and its close callback cleared. That
// callback captures `this`, so clearing it keeps it from reaching the controller once the
// controller is gone.
MainWindowController::~MainWindowController() {
  if (window_) {
    saveFrame();
    window_->willClose = nullptr;
  }
}

QQuickWindow* MainWindowController::window() const { return window_.get(); }
// `model_` is parented to the window and dies with it, so it is reported only while a window
// exists.
MainWindowModel* MainWindowController::model() const { return window_ ? model_ : nullptr; }

void MainWindowController::show() {
  if (!window_) makeWindow();
  window_->bringToFront();
}

void MainWindowController::makeWindow() {
  auto window = std::make_unique<AppWindow>();
  // The model's Qt parent is the window, so it is deleted along with it. The navigation is passed
  // by reference and outlives both.
  model_ = new MainWindowModel(controller_, updates_, *navigation_, showWelcomeGuide_,
                               MainWindowModel::Services{clipboard_, workspace_}, window.get());
  // The content follows the window's size, never the other way round.
  window->setResizeMode(QQuickView::SizeRootObjectToView);
  window->load(QUrl(QStringLiteral("qrc:/Parlune/MainWindow/MainView.qml")), QStringLiteral("main"), model_);

  window->setTitle(QString::fromLatin1(title));
  window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  window->setMinimumSize(QSize(minimumWidth, minimumHeight));
  window->resize(width, height);
  window->centre(QSize(width, height));
  // Set last: a frame an earlier window left takes the place of the centred default.
  if (auto saved = parseFrame(controller_.settings().get(settingKeys::mainWindowFrame))) {
    window->setPosition(saved->topLeft());
    // A saved size below the minimum is grown to it, so 600×400 becomes 760×560; the saved
    // position is used as it is.
    window->resize(saved->size().expandedTo(QSize(minimumWidth, minimumHeight)));
  }
  // Captures `this`; it is cleared again before the window or the controller goes away.
  window->willClose = [this] { windowWillClose(); };
  window_ = std::move(window);
}

void MainWindowController::saveFrame() {
  const QPoint position = window_->position();
  const QSize size = window_->size();
  std::ostringstream out;
  out << position.x() << ' ' << position.y() << ' ' << size.width() << ' ' << size.height();
  controller_.settings().set(settingKeys::mainWindowFrame, std::optional<std::string>(out.str()));
}

void MainWindowController::windowWillClose() {
  saveFrame();
  // Still inside the window's own close: it goes once the event is done with it.
  window_->willClose = nullptr;
  // `release()` leaves `window_` null, so the next `show()` builds a new window, while
  // `deleteLater` defers the deletion to the event loop. `model_` is cleared because it dies with
  // that window.
  window_.release()->deleteLater();
  model_ = nullptr;
}

}  // namespace parlune
