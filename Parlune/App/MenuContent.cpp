/*
 * Describes the tray menu as a tree of MenuItem values built from the controller's current state,
 * and turns that tree into QActions. `items` reads status, permissions, speech model, last result,
 * cleanup, hands-free and microphone state each time it runs. `populate` clears a QMenu and adds
 * every item, so calling it again rebuilds the menu from fresh state. The callbacks hold
 * references to the controller and to this object, which must therefore outlive the menu's
 * actions.
 */
#include "Parlune/App/MenuContent.hpp"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

namespace parlune {

using Kind = MenuItem::Kind;

MenuContent::MenuContent(DictationController& controller, std::function<void()> openMainWindow,
                         std::function<void()> quit, std::function<void(const std::string&)> copyText)
    : controller_(controller),
      openMainWindow_(std::move(openMainWindow)),
      quit_(std::move(quit)),
      copyText_(std::move(copyText)) {}

// A note for under the cleanup toggle, only while cleanup is on. During a cleanup model download
// it names that model if raw transcripts are being pasted. Otherwise it gives the cleaner's
// unavailability reason, and nothing when cleanup is available.
std::optional<std::string> MenuContent::cleanupNote() const {
  auto& cleaner = controller_.cleaner();
  if (!cleaner.isEnabled()) return std::nullopt;
  const auto download = controller_.modelDownload();
  if (download && download->model.kind == ModelDownload::Model::Kind::cleanup) {
    if (controller_.pastesRawWhileDownloading()) return "Pasting raw transcripts until " + download->model.name + " is ready";
    return std::nullopt;
  }
  if (!cleaner.availability().isAvailable()) return cleaner.availability().reason() + " — pasting raw transcripts";
  return std::nullopt;
}

// Names the current default device in parentheses when there is one.
std::string MenuContent::systemDefaultLabel() const {
  const auto device = controller_.devices().defaultInputDevice();
  return device ? "System Default (" + device->name + ")" : "System Default";
}

std::vector<MenuItem> MenuContent::items() const {
  auto& c = controller_;
  std::vector<MenuItem> items;
  // Builders for the item shapes: text items are always disabled, toggles and separators always
  // enabled.
  auto item = [](Kind kind, std::string title, bool enabled) {
    MenuItem made;
    made.kind = kind;
    made.title = std::move(title);
    made.enabled = enabled;
    return made;
  };
  auto text = [&item](std::string title) { return item(Kind::text, std::move(title), false); };
  auto button = [&item](std::string title, bool enabled, std::function<void()> action) {
    MenuItem made = item(Kind::button, std::move(title), enabled);
    made.action = std::move(action);
    return made;
  };
  auto toggle = [&item](std::string title, bool checked) {
    MenuItem made = item(Kind::toggle, std::move(title), true);
    made.checked = checked;
    return made;
  };
  auto separator = [&item] { return item(Kind::separator, {}, true); };

  items.push_back(text(c.statusText()));
  if (!c.permissions().microphoneGranted())
    items.push_back(button("Grant Microphone Access…", true, [&c] { c.permissions().requestMicrophone(); }));
  if (!c.permissions().accessibilityGranted())
    items.push_back(button("Check X11 Keyboard Access", true, [&c] { c.permissions().requestAccessibility(); }));
  // Only the idle and failed speech model states offer a button, and both buttons call prepare.
  const auto model = c.speechModel().state().kind;
  if (model == dictation::ModelState::Kind::idle)
    items.push_back(button("Download Speech Model", true, [&c] { c.speechModel().prepare(); }));
  if (model == dictation::ModelState::Kind::failed)
    items.push_back(button("Retry Loading Speech Model", true, [&c] { c.speechModel().prepare(); }));
  items.push_back(separator());

  const bool hasLast = c.lastResult().has_value();
  // Pasting needs a last result and an idle controller; copying needs only the result, which the
  // action reads again when triggered.
  items.push_back(button("Paste Last Dictation", hasLast && c.status() == DictationController::Status::idle,
                         [&c] { c.pasteLastResult(); }));
  items.push_back(button("Copy Last Dictation", hasLast, [this, &c] {
    if (c.lastResult() && copyText_) copyText_(*c.lastResult());
  }));
  items.push_back(separator());

  MenuItem cleanup = toggle("Clean Up Transcripts", c.cleaner().isEnabled());
  cleanup.toggled = [&c](bool on) { c.cleaner().setIsEnabled(on); };
  items.push_back(cleanup);
  if (auto note = cleanupNote()) items.push_back(text(*note));
  MenuItem handsFree = toggle("Tap for Hands-Free", c.handsFreeEnabled());
  handsFree.toggled = [&c](bool on) { c.setHandsFreeEnabled(on); };
  items.push_back(handsFree);
  items.push_back(separator());

  MenuItem microphones = item(Kind::submenu, "Microphone", true);
  const auto selected = c.devices().selectedDeviceUID();
  const auto devices = c.devices().inputDevices();
  bool anyChecked = false;
  // System Default is checked when the selected UID matches no listed device, which covers both no
  // selection and a selected device that is no longer listed.
  for (const auto& d : devices) anyChecked = anyChecked || selected == d.uid;
  MenuItem systemDefault = toggle(systemDefaultLabel(), !anyChecked);
  // Microphone entries act through `action`, not `toggled`, because `add` connects submenu
  // children on triggered.
  systemDefault.action = [&c] { c.devices().setSelectedDeviceUID(std::nullopt); };
  microphones.children.push_back(systemDefault);
  for (const auto& d : devices) {
    MenuItem entry = toggle(d.name, selected == d.uid);
    entry.action = [&c, uid = d.uid] { c.devices().setSelectedDeviceUID(uid); };
    microphones.children.push_back(entry);
  }
  items.push_back(microphones);
  items.push_back(separator());

  items.push_back(button("Open Parlune…", true, openMainWindow_));
  MenuItem quit = button("Quit Parlune", true, quit_);
  quit.shortcut = "Ctrl+Q";
  items.push_back(quit);
  return items;
}

namespace {

// Submenus get an exclusive action group so only one microphone shows checked. Top-level toggles
// report through `toggled` and buttons through `action`. Each connection uses its action as
// context, so it ends when the action is deleted.
void add(QMenu& menu, const MenuItem& item) {
  switch (item.kind) {
    case Kind::separator: menu.addSeparator(); return;
    case Kind::submenu: {
      QMenu* sub = menu.addMenu(QString::fromStdString(item.title));
      auto* group = new QActionGroup(sub);
      group->setExclusive(true);
      for (const auto& child : item.children) {
        QAction* a = sub->addAction(QString::fromStdString(child.title));
        a->setCheckable(true);
        a->setChecked(child.checked);
        group->addAction(a);
        if (child.action) QObject::connect(a, &QAction::triggered, a, [f = child.action] { f(); });
      }
      return;
    }
    default: break;
  }
  QAction* a = menu.addAction(QString::fromStdString(item.title));
  a->setEnabled(item.enabled);
  if (!item.shortcut.empty()) a->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
  if (item.kind == Kind::toggle) {
    a->setCheckable(true);
    a->setChecked(item.checked);
    if (item.toggled) QObject::connect(a, &QAction::toggled, a, [f = item.toggled](bool on) { f(on); });
  } else if (item.action) {
    QObject::connect(a, &QAction::triggered, a, [f = item.action] { f(); });
  }
}

}  // namespace

void MenuContent::populate(QMenu& menu) const {
  // Removes the previous actions first, so repeated calls rebuild the menu instead of adding to
  // it.
  menu.clear();
  for (const auto& item : items()) add(menu, item);
}

}  // namespace parlune
