/*
 * Describes the five modifier keys once, giving each a label, a general event-flag bit and, except
 * for Fn, left and right device bits. Every Hotkey operation is built on that table: reading and
 * writing the stored JSON value, validation messages, display text and keycaps, capturing a hotkey
 * from held event flags, and recognising when its keys are held as part of a larger combination.
 * Keys are visited in the fixed order of Modifiers::ordered, so text and caps come out the same
 * way each time.
 */
#include "Parlune/Hotkey/Hotkey.hpp"

#include <QProcess>
#include <QStandardPaths>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Parlune/Shared/Settings.hpp"
#include "Platform/Desktop/KeyboardEvent.hpp"
#include "Base/JsonFile.hpp"

namespace parlune {
namespace flags = platform::modifierFlags;

namespace {

// Keys go by the names printed on PC keyboards and used by this desktop's shortcuts: option is
// Alt and command is Super.
struct KeyInfo {
  Hotkey::Modifiers member;
  const char* label;
  // The general bit is set when either key of this kind is down; left and right are the per-key
  // device bits.
  uint64_t eventFlag;
  uint64_t left;   // 0: no device bits
  uint64_t right;
};

const std::array<KeyInfo, 5> kKeys = {{
    {Hotkey::Modifiers::fn, "Fn", flags::function, 0, 0},
    {Hotkey::Modifiers::control, "Ctrl", flags::control, flags::leftControl, flags::rightControl},
    {Hotkey::Modifiers::option, "Alt", flags::option, flags::leftOption, flags::rightOption},
    {Hotkey::Modifiers::shift, "Shift", flags::shift, flags::leftShift, flags::rightShift},
    {Hotkey::Modifiers::command, "Super", flags::command, flags::leftCommand, flags::rightCommand},
}};

// Matches a single member exactly, so a set of several keys or an empty set gives nullptr.
const KeyInfo* info(Hotkey::Modifiers m) {
  for (const auto& k : kKeys)
    if (k.member == m) return &k;
  return nullptr;
}

std::string capitalised(std::string_view word) {
  std::string s(word);
  // Only an ASCII lowercase first letter is raised, so "right" becomes "Right".
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::optional<Hotkey::Side> sideOf(const Hotkey& h, Hotkey::Modifiers key) {
  // leftOnly is checked first, so a key listed in both sets counts as left.
  if (h.leftOnly.contains(key)) return Hotkey::Side::left;
  if (h.rightOnly.contains(key)) return Hotkey::Side::right;
  return std::nullopt;
}

// Throws invalid_argument for a missing or non-integer member; saved() turns any throw into the
// default.
int64_t integerMember(const nlohmann::json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end()) throw std::invalid_argument(std::string("missing member ") + name);
  const auto value = sonalith::jsonInteger(*it);
  if (!value) throw std::invalid_argument(std::string("member is not an integer: ") + name);
  return *value;
}

}  // namespace

HotkeyModifiers HotkeyModifiers::heldIn(uint64_t f) {
  HotkeyModifiers held;
  for (const auto& k : kKeys)
    if (f & k.eventFlag) held = held | k.member;
  return held;
}

uint64_t HotkeyModifiers::eventFlag() const {
  const KeyInfo* k = info(*this);
  // Gives 0 for any set that is not exactly one member, since info() finds no entry for it.
  return k ? k->eventFlag : 0;
}

std::optional<Hotkey::Side> Hotkey::sideFromRawValue(std::string_view raw) {
  if (raw == "left") return Side::left;
  if (raw == "right") return Side::right;
  return std::nullopt;
}

bool Hotkey::Keycap::isPressed(uint64_t f) const {
  const KeyInfo* k = info(modifier);
  if (!k) return false;
  // A side is honoured only for keys with device bits; Fn, which has none, falls back to the
  // general flag.
  if (side && k->left != 0) return (f & (*side == Side::left ? k->left : k->right)) != 0;
  return (f & k->eventFlag) != 0;
}

std::vector<Hotkey::Modifiers> Hotkey::orderedKeys() const {
  std::vector<Modifiers> keys;
  // Bits outside the five members name no key and are dropped here.
  for (auto m : Modifiers::ordered)
    if (modifiers.contains(m)) keys.push_back(m);
  return keys;
}

Hotkey Hotkey::saved() { return saved(Settings::standard()); }

Hotkey Hotkey::saved(const Settings& settings) {
  const auto data = settings.get(settingKeys::dictationHotkey);
  if (!data) return defaultValue();
  Hotkey value;
  try {
    value = fromJson(sonalith::parseJsonText(data->bytes));
  } catch (const std::exception&) {
    return defaultValue();
  }
  // Checked after parsing: a readable value that problem() rejects, or one holding no bits, also
  // falls back to the default.
  if (value.problem() || value.modifiers.isEmpty()) return defaultValue();
  return value;
}

void Hotkey::save() const { save(Settings::standard()); }

void Hotkey::save(Settings& settings) const {
  std::string text;
  try {
    text = toJson().dump();
  } catch (const std::exception&) {
    // If serialising throws, nothing is stored and the previous setting stays.
    return;
  }
  settings.set(settingKeys::dictationHotkey, SettingsData{std::move(text)});
}

nlohmann::ordered_json Hotkey::toJson() const {
  nlohmann::ordered_json j;
  j["modifiers"] = modifiers.rawValue;
  j["leftOnly"] = leftOnly.rawValue;
  j["rightOnly"] = rightOnly.rawValue;
  return j;
}

Hotkey Hotkey::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("hotkey is not a JSON object");
  return Hotkey(Modifiers(integerMember(json, "modifiers")), Modifiers(integerMember(json, "leftOnly")),
                Modifiers(integerMember(json, "rightOnly")));
}

std::optional<std::string> Hotkey::problem() const {
  const auto keys = orderedKeys();
  // The checks run in this order and the first match wins; the Shift check needs the set to be
  // exactly Shift.
  if (modifiers == Modifiers::shift) return "Shift on its own is used for typing capitals. Add another key.";
  // A lone key pinned to its left-hand side, such as left Alt alone, is refused; keys[0] is a
  // single member, so info() finds it.
  if (keys.size() == 1 && leftOnly.contains(keys[0]))
    return std::string("The left-hand ") + info(keys[0])->label +
           " key starts too many shortcuts on its own. Use the right-hand one or a combination.";
  // Said plainly rather than accepting a key that can never be seen here.
  if (modifiers.contains(Modifiers::fn))
    return "The Fn key is handled by the keyboard itself on this desktop and never reaches Parlune. Use Ctrl, "
           "Alt, Shift or Super instead.";
  return std::nullopt;
}

std::string Hotkey::symbols() const {
  // This desktop's shortcut notation ("Ctrl+Alt"). Each pinned key carries its own side word
  // ("Right Ctrl+Right Alt"), which leaves no doubt about which key is pinned.
  std::string out;
  for (auto k : orderedKeys()) {
    if (!out.empty()) out += '+';
    // Example: Ctrl plus right-only Alt gives "Ctrl+Right Alt".
    if (auto s = sideOf(*this, k)) out += capitalised(rawValue(*s)) + " ";
    out += info(k)->label;
  }
  return out;
}

std::string Hotkey::spokenName() const {
  const auto keys = orderedKeys();
  std::vector<std::string> items;
  for (auto k : keys) {
    std::string item;
    if (leftOnly.contains(k)) item = "left ";
    else if (rightOnly.contains(k)) item = "right ";
    item += info(k)->label;
    items.push_back(item);
  }
  // within(side) holds when every bit of modifiers is in that side's set. With one key this means
  // the key is pinned, giving "the right Alt key", while an unpinned single key stays plain "Alt".
  const auto within = [this](Modifiers side) { return (modifiers.rawValue & ~side.rawValue) == 0; };
  if (keys.size() == 1 && (within(leftOnly) || within(rightOnly))) return "the " + items[0] + " key";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += " + ";
    out += item;
  }
  return out;
}

std::vector<Hotkey::Keycap> Hotkey::keycaps() const {
  std::vector<Keycap> caps;
  for (auto k : orderedKeys()) {
    const KeyInfo* i = info(k);
    // The symbol is always the label; name and side stay empty unless the key is pinned.
    Keycap cap{i->label, {}, k, std::nullopt};
    if (leftOnly.contains(k)) {
      cap.name = "left";
      cap.side = Side::left;
    } else if (rightOnly.contains(k)) {
      cap.name = "right";
      cap.side = Side::right;
    }
    caps.push_back(std::move(cap));
  }
  return caps;
}

std::optional<Hotkey> Hotkey::fromRawFlags(uint64_t f) {
  const Modifiers held = Modifiers::heldIn(f);
  if (held.isEmpty()) return std::nullopt;
  // Fn has no device bits, so only the other held keys can be given a side.
  std::vector<const KeyInfo*> sided;
  for (auto m : Modifiers::ordered) {
    const KeyInfo* k = info(m);
    if (held.contains(m) && k->left != 0) sided.push_back(k);
  }
  bool anyRight = false;
  for (const auto* k : sided) anyRight = anyRight || (f & k->right) != 0;
  // Sides are recorded only when some right-hand key is down or the whole hotkey is one sided key.
  // Left Ctrl + left Alt therefore stays unpinned and matches either side, while a lone key with
  // no device bit set is pinned left. A key with both device bits set counts as right.
  const bool singleSidedKey = sided.size() == 1 && held == sided[0]->member;
  Hotkey h(held, {}, {});
  if (anyRight || singleSidedKey) {
    for (const auto* k : sided) {
      if (f & k->right) h.rightOnly = h.rightOnly | k->member;
      else h.leftOnly = h.leftOnly | k->member;
    }
  }
  return h;
}

bool Hotkey::isPartOfOtherShortcut(uint64_t f) const {
  const Modifiers held = Modifiers::heldIn(f);
  // 0x1F is the union of the five members (16|1|2|4|8). Unless all of the hotkey's keys are held,
  // nothing here counts as another shortcut.
  if (!held.contains(modifiers & Modifiers(0x1F))) return false;
  // Any extra member held means a larger combination.
  for (auto m : Modifiers::ordered)
    if (held.contains(m) && !modifiers.contains(m)) return true;
  for (auto m : Modifiers::ordered) {
    const KeyInfo* k = info(m);
    if (k->left == 0) continue;
    // A pinned key is on the wrong side when its own device bit is clear or the other side's bit
    // is also set.
    if (leftOnly.contains(m)) {
      if (!(f & k->left) || (f & k->right)) return true;
    } else if (rightOnly.contains(m)) {
      if (!(f & k->right) || (f & k->left)) return true;
    }
  }
  return false;
}

bool Hotkey::systemUsesFunctionKey() { return true; }

void Hotkey::openKeyboardSettings() {
  // Fixed programs with fixed arguments; the first one installed wins.
  const std::pair<const char*, QStringList> candidates[] = {
      {"gnome-control-center", {"keyboard"}},
      {"xfce4-keyboard-settings", {}},
      {"systemsettings", {"kcm_keyboard"}},
  };
  for (const auto& [program, args] : candidates) {
    const QString path = QStandardPaths::findExecutable(program);
    // findExecutable searches the executable path. A program that is found but fails to start
    // passes control to the next candidate, and when none starts nothing happens.
    if (!path.isEmpty() && QProcess::startDetached(path, args)) return;
  }
}

}  // namespace parlune
