#include "Platform/Desktop/AtspiAccessibility.hpp"

#include <atspi/atspi.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "Base/LogCore.hpp"
#include "Base/TextUnits.hpp"

namespace platform {
namespace {

const sonalith::LogChannel& logger() {
  static const sonalith::LogChannel log = sonalith::applicationLogChannel("Accessibility");
  return log;
}

std::recursive_mutex& atspiLock() {
  static std::recursive_mutex lock;
  return lock;
}

constexpr int kMessagingTimeoutMs = 250;
constexpr int kFocusSearchBudget = 600;
constexpr int kFocusSearchDepth = 40;

// Owns one reference to a GObject.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* adopt) : p(adopt) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

bool ok(GError*& error) {
  if (!error) return true;
  g_clear_error(&error);
  return false;
}

std::string roleName(AtspiRole role, bool multiLine) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_SPIN_BUTTON: return roles::textField;
    case ATSPI_ROLE_TEXT: return multiLine ? roles::textArea : roles::textField;
    case ATSPI_ROLE_PASSWORD_TEXT: return roles::secureTextField;
    case ATSPI_ROLE_COMBO_BOX: return roles::comboBox;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_MENU: return "AXMenuItem";
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_SCROLL_BAR: return "AXSlider";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_TREE: return "AXOutline";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "AXTable";
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "AXStaticText";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_DOCUMENT_WEB: return roles::webArea;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return roles::window;
    case ATSPI_ROLE_APPLICATION: return roles::application;
    default: return roles::unknown;
  }
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.p, state);
}

// Depth first through the tree for the element that has keyboard focus.
AtspiAccessible* findFocused(AtspiAccessible* a, int depth, int& budget) {
  if (--budget < 0 || depth > kFocusSearchDepth) return nullptr;
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  if (!states) return nullptr;
  if (atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(a));
  // Hidden subtrees and closed windows cannot hold the focus.
  if (depth > 0 && !atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING)) return nullptr;
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(a, &error);
  if (!ok(error)) return nullptr;
  for (int i = 0; i < count && budget > 0; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(a, i, &error));
    if (!ok(error) || !child) continue;
    if (auto* found = findFocused(child.p, depth + 1, budget)) return found;
  }
  return nullptr;
}

class AtspiElement;
AccessibleElementPtr wrap(AtspiAccessible* adopt, bool systemWide = false);

// The element that last reported gaining focus, so most lookups need no search of the tree.
AtspiAccessible* lastFocused = nullptr;

void focusChanged(AtspiEvent* event, void*) {
  if (event && event->detail1 == 1 && event->source) {
    std::lock_guard lock(atspiLock());
    if (lastFocused) g_object_unref(lastFocused);
    lastFocused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
  }
  if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The last focused element while it still has focus (and belongs to `processID` when one is given).
AtspiAccessible* stillFocused(std::optional<guint> processID) {
  if (!lastFocused || !hasState(lastFocused, ATSPI_STATE_FOCUSED)) return nullptr;
  if (processID) {
    GError* error = nullptr;
    guint pid = atspi_accessible_get_process_id(lastFocused, &error);
    if (!ok(error) || pid != *processID) return nullptr;
  }
  return static_cast<AtspiAccessible*>(g_object_ref(lastFocused));
}

class AtspiElement final : public AccessibleElement {
 public:
  AtspiElement(AtspiAccessible* adopt, bool systemWide) : object_(adopt), systemWide_(systemWide) {}

  AtspiAccessible* object() const { return object_.p; }

  std::optional<std::int32_t> processID() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return std::nullopt;
    GError* error = nullptr;
    guint pid = atspi_accessible_get_process_id(object_.p, &error);
    if (!ok(error) || pid == 0) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }

  std::optional<std::string> role() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return std::nullopt;
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(object_.p, &error);
    if (!ok(error)) return std::nullopt;
    return roleName(role, hasState(object_.p, ATSPI_STATE_MULTI_LINE));
  }

  AccessibleElementPtr focusedElement() override {
    std::lock_guard lock(atspiLock());
    int budget = kFocusSearchBudget;
    std::optional<guint> ownPid;
    if (!systemWide_) {
      GError* error = nullptr;
      guint pid = atspi_accessible_get_process_id(object_.p, &error);
      if (!ok(error)) return nullptr;
      ownPid = pid;
    }
    if (auto* known = stillFocused(ownPid)) return wrap(known);
    if (!systemWide_) {
      // Within one application: its active window first, then the rest.
      if (auto window = activeWindow()) {
        if (auto* found = findFocused(window.p, 0, budget)) return wrap(found);
      }
      return wrap(findFocused(object_.p, 0, budget));
    }
    // The system-wide focus lives in the application that has an active window.
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(object_.p, &error);
    if (!ok(error)) return nullptr;
    for (int i = 0; i < count; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(object_.p, i, &error));
      if (!ok(error) || !app) continue;
      AtspiElement element(static_cast<AtspiAccessible*>(g_object_ref(app.p)), false);
      if (auto window = element.activeWindow())
        if (auto* found = findFocused(window.p, 0, budget)) return wrap(found);
    }
    return nullptr;
  }

  AccessibleElementPtr focusedWindow() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return nullptr;
    auto window = activeWindow();
    return window ? wrap(std::exchange(window.p, nullptr)) : nullptr;
  }

  AccessibleElementPtr parent() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return nullptr;
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(object_.p, &error);
    if (!ok(error)) {
      if (parent) g_object_unref(parent);
      return nullptr;
    }
    return wrap(parent);
  }

  std::optional<std::vector<AccessibleElementPtr>> children() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return std::nullopt;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(object_.p, &error);
    if (!ok(error)) return std::nullopt;
    std::vector<AccessibleElementPtr> out;
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(object_.p, i, &error);
      if (!ok(error)) {
        if (child) g_object_unref(child);
        return std::nullopt;
      }
      if (auto element = wrap(child)) out.push_back(std::move(element));
    }
    return out;
  }

  std::optional<std::int64_t> valueLength() override {
    std::lock_guard lock(atspiLock());
    if (isSecret()) return std::nullopt;
    Ref<AtspiText> text(textInterface());
    if (!text) return std::nullopt;
    GError* error = nullptr;
    // Characters, not UTF-16 units: never more than the UTF-16 length, so a limit on it is safe.
    gint count = atspi_text_get_character_count(text.p, &error);
    if (!ok(error) || count < 0) return std::nullopt;
    return count;
  }

  std::optional<std::string> value() override {
    std::lock_guard lock(atspiLock());
    return readText();
  }

  std::optional<TextRange> selectedTextRange() override {
    std::lock_guard lock(atspiLock());
    auto contents = readText();
    if (!contents) return std::nullopt;
    Ref<AtspiText> text(textInterface());
    if (!text) return std::nullopt;
    GError* error = nullptr;
    // AT-SPI counts characters; selections are reported in UTF-16 units.
    auto toUtf16 = [&](gint characters) -> std::int64_t {
      const auto u32 = static_cast<std::size_t>(std::max(characters, 0));
      std::size_t byte = 0, seen = 0;
      while (byte < contents->size() && seen < u32) {
        unsigned char c = static_cast<unsigned char>((*contents)[byte]);
        byte += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++seen;
      }
      return static_cast<std::int64_t>(sonalith::utf16OffsetOfByte(*contents, std::min(byte, contents->size())));
    };
    gint selections = atspi_text_get_n_selections(text.p, &error);
    if (ok(error) && selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text.p, 0, &error);
      if (ok(error) && range) {
        auto start = toUtf16(std::min(range->start_offset, range->end_offset));
        auto end = toUtf16(std::max(range->start_offset, range->end_offset));
        g_free(range);
        if (end > start) return TextRange{start, end - start};
      } else if (range) {
        g_free(range);
      }
    }
    gint caret = atspi_text_get_caret_offset(text.p, &error);
    if (!ok(error) || caret < 0) return std::nullopt;
    return TextRange{toUtf16(caret), 0};
  }

  std::optional<bool> isSelectedTextRangeSettable() override {
    std::lock_guard lock(atspiLock());
    if (systemWide_) return std::nullopt;
    Ref<AtspiText> text(textInterface());
    if (!text) return false;
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.p));
    return editable || hasState(object_.p, ATSPI_STATE_EDITABLE);
  }

  std::optional<std::string> document() override {
    std::lock_guard lock(atspiLock());
    return documentAddress();
  }

  std::optional<std::string> url() override {
    std::lock_guard lock(atspiLock());
    return documentAddress();
  }

  bool setManualAccessibility(bool) override {
    // Browsers on this desktop build their page trees whenever the accessibility bus is on.
    return false;
  }

  Ref<AtspiAccessible> activeWindow() {
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(object_.p, &error);
    if (!ok(error)) return {};
    for (int i = 0; i < count; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object_.p, i, &error));
      if (!ok(error) || !child) continue;
      if (hasState(child.p, ATSPI_STATE_ACTIVE)) return child;
    }
    return {};
  }

 private:
  AtspiText* textInterface() {
    if (systemWide_) return nullptr;
    return atspi_accessible_get_text_iface(object_.p);
  }

  bool isSecret() {
    if (systemWide_) return true;
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(object_.p, &error);
    if (!ok(error)) return true;
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::optional<std::string> readText() {
    if (isSecret()) return std::nullopt;
    Ref<AtspiText> text(textInterface());
    if (!text) return std::nullopt;
    GError* error = nullptr;
    gchar* contents = atspi_text_get_text(text.p, 0, -1, &error);
    if (!ok(error) || !contents) {
      g_free(contents);
      return std::nullopt;
    }
    std::string out(contents);
    g_free(contents);
    return out;
  }

  std::optional<std::string> documentAddress() {
    if (systemWide_) return std::nullopt;
    Ref<AtspiDocument> document(atspi_accessible_get_document_iface(object_.p));
    if (!document) return std::nullopt;
    for (const char* name : {"DocURL", "URI"}) {
      GError* error = nullptr;
      gchar* value = atspi_document_get_document_attribute_value(document.p, const_cast<gchar*>(name), &error);
      if (ok(error) && value && *value) {
        std::string out(value);
        g_free(value);
        return out;
      }
      g_free(value);
    }
    return std::nullopt;
  }

  Ref<AtspiAccessible> object_;
  bool systemWide_;
};

AccessibleElementPtr wrap(AtspiAccessible* adopt, bool systemWide) {
  if (!adopt) return nullptr;
  return std::make_shared<AtspiElement>(adopt, systemWide);
}

// Listens for text and selection changes of one element.
class AtspiSubscription final : public ChangeSubscription {
 public:
  AtspiSubscription(AtspiAccessible* element, std::function<void()> onChange)
      : element_(static_cast<AtspiAccessible*>(g_object_ref(element))), onChange_(std::move(onChange)) {
    listener_ = atspi_event_listener_new(&AtspiSubscription::received, this, nullptr);
  }
  ~AtspiSubscription() override {
    stop();
    if (listener_) g_object_unref(listener_);
  }

  bool start() {
    int registered = 0;
    for (const char* event : kEvents) {
      GError* error = nullptr;
      if (atspi_event_listener_register(listener_, event, &error) && ok(error)) ++registered;
      else g_clear_error(&error);
    }
    active_ = registered > 0;
    return active_;
  }

  void stop() override {
    std::lock_guard lock(atspiLock());
    if (!active_) return;
    active_ = false;
    for (const char* event : kEvents) {
      GError* error = nullptr;
      atspi_event_listener_deregister(listener_, event, &error);
      g_clear_error(&error);
    }
  }

 private:
  static constexpr const char* kEvents[] = {"object:text-changed", "object:text-caret-moved",
                                           "object:text-selection-changed"};

  static void received(AtspiEvent* event, void* data) {
    auto* self = static_cast<AtspiSubscription*>(data);
    // Accessible objects are cached per application and path, so the same element is the same pointer.
    if (self->active_ && event && event->source == self->element_.p && self->onChange_) self->onChange_();
    if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  Ref<AtspiAccessible> element_;
  std::function<void()> onChange_;
  AtspiEventListener* listener_ = nullptr;
  bool active_ = false;
};

bool busReachable() {
  // Without a session bus libdbus would try to start one; we only use a bus that is already there.
  if (std::getenv("AT_SPI_BUS_ADDRESS") || std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility() {
  std::lock_guard lock(atspiLock());
  if (!busReachable()) {
    logger().notice("No session bus; the accessibility service is not reachable, focused fields cannot be read");
    return;
  }
  if (atspi_init() < 0) {
    logger().notice("The accessibility service could not be started; focused fields cannot be read");
    return;
  }
  atspi_set_timeout(kMessagingTimeoutMs, kMessagingTimeoutMs * 4);
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  GError* error = nullptr;
  if (!desktop) {
    logger().notice("The accessibility bus is not reachable; focused fields cannot be read");
    return;
  }
  atspi_accessible_get_child_count(desktop.p, &error);
  if (!ok(error)) {
    logger().notice("The accessibility bus is not reachable; focused fields cannot be read");
    return;
  }
  available_ = true;
  GError* listenError = nullptr;
  static AtspiEventListener* focusListener = atspi_event_listener_new(focusChanged, nullptr, nullptr);
  if (!atspi_event_listener_register(focusListener, "object:state-changed:focused", &listenError)) g_clear_error(&listenError);
  g_clear_error(&listenError);
}

AtspiAccessibility::~AtspiAccessibility() = default;

AccessibleElementPtr AtspiAccessibility::applicationElement(std::int32_t processID) {
  if (!available_) return nullptr;
  std::lock_guard lock(atspiLock());
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(desktop.p, &error);
  if (!ok(error)) return nullptr;
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.p, i, &error);
    if (!ok(error) || !app) {
      if (app) g_object_unref(app);
      continue;
    }
    guint pid = atspi_accessible_get_process_id(app, &error);
    if (ok(error) && static_cast<std::int32_t>(pid) == processID) return wrap(app);
    g_object_unref(app);
  }
  return nullptr;
}

AccessibleElementPtr AtspiAccessibility::systemWideElement() {
  if (!available_) return nullptr;
  std::lock_guard lock(atspiLock());
  return wrap(atspi_get_desktop(0), true);
}

std::unique_ptr<ChangeSubscription> AtspiAccessibility::observeChanges(const AccessibleElementPtr& element,
                                                                       std::function<void()> onChange) {
  if (!available_) return nullptr;
  auto* atspiElement = dynamic_cast<AtspiElement*>(element.get());
  if (!atspiElement) return nullptr;
  std::lock_guard lock(atspiLock());
  auto subscription = std::make_unique<AtspiSubscription>(atspiElement->object(), std::move(onChange));
  if (!subscription->start()) return nullptr;
  return subscription;
}

}  // namespace platform
