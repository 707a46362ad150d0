#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <string>

namespace parlune {

// The stage a dictation is in, as the HUD shows it. Equal when the kinds and the texts are.
struct HUDPhase {
  Q_GADGET
  Q_PROPERTY(Kind kind MEMBER kind)
  Q_PROPERTY(QString text READ qText)

 public:
  enum class Kind { processing, message, info, success, waitingForAudio, listening };
  Q_ENUM(Kind)

  Kind kind = Kind::waitingForAudio;
  std::string text;  // only processing, message, info and success carry one

  bool isRecording() const { return kind == Kind::waitingForAudio || kind == Kind::listening; }
  QString qText() const { return QString::fromStdString(text); }
  bool operator==(const HUDPhase&) const = default;
};

// The panel's layout: a capsule pinned to the top or the bottom of the panel, or the shape around
// a camera housing (its height and width, and the width of the open shape). Equal by case and
// values; the factories leave the other case's values at zero.
struct HUDLayout {
  Q_GADGET
  Q_PROPERTY(bool notch READ isNotch)
  Q_PROPERTY(bool atTop MEMBER atTop)
  Q_PROPERTY(double height MEMBER height)
  Q_PROPERTY(double notchWidth MEMBER notchWidth)
  Q_PROPERTY(double width MEMBER width)

 public:
  enum class Kind { capsule, notch };

  Kind kind = Kind::capsule;
  bool atTop = false;
  double height = 0;
  double notchWidth = 0;
  double width = 0;

  static HUDLayout capsule(bool atTop) { return {Kind::capsule, atTop, 0, 0, 0}; }
  static HUDLayout notch(double height, double notchWidth, double width) {
    return {Kind::notch, false, height, notchWidth, width};
  }
  bool isNotch() const { return kind == Kind::notch; }
  bool operator==(const HUDLayout&) const = default;
};

// How the view moves to a new value of the model's `expanded`: at once, or with the spring that
// opens or the one that closes the notch.
enum class HUDAnimation { none, open, close };

// What the recording HUD shows. The controller writes the phase, the notice, the tag, the
// hands-free fields and the levels; the HUD writes the layout and `expanded`; the view only reads.
// Every setter signals only when the value differs. Main thread.
class HUDModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(parlune::HUDPhase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(parlune::HUDLayout layout READ layout NOTIFY layoutChanged)
  // A text, or undefined when there is none.
  Q_PROPERTY(QVariant notice READ noticeValue NOTIFY noticeChanged)
  Q_PROPERTY(QVariant tag READ tagValue NOTIFY tagChanged)
  Q_PROPERTY(bool expanded READ expanded NOTIFY expandedChanged)
  Q_PROPERTY(bool handsFree READ handsFree NOTIFY handsFreeChanged)
  // A QDateTime, or undefined.
  Q_PROPERTY(QVariant handsFreeSince READ handsFreeSinceValue NOTIFY handsFreeSinceChanged)
  // Oldest first, always levelCount values in 0…1.
  Q_PROPERTY(QList<float> levels READ levels NOTIFY levelsChanged)

 public:
  using Phase = HUDPhase;
  using Layout = HUDLayout;
  using Date = std::chrono::system_clock::time_point;
  static constexpr qsizetype levelCount = 24;

  explicit HUDModel(QObject* parent = nullptr);

  const Phase& phase() const { return phase_; }
  void setPhase(Phase phase);
  const Layout& layout() const { return layout_; }
  void setLayout(const Layout& layout);
  const std::optional<std::string>& notice() const { return notice_; }
  void setNotice(std::optional<std::string> notice);
  const std::optional<std::string>& tag() const { return tag_; }
  void setTag(std::optional<std::string> tag);
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  bool handsFree() const { return handsFree_; }
  void setHandsFree(bool handsFree);
  const std::optional<Date>& handsFreeSince() const { return handsFreeSince_; }
  void setHandsFreeSince(std::optional<Date> since);
  const QList<float>& levels() const { return levels_; }
  // Keeps the newest levelCount values (padding with silence in front), each made safe as push's.
  void setLevels(QList<float> levels);

  // Drops the oldest level and appends `level`; a level that is not finite counts as silence and
  // the rest is clamped to 0…1.
  void push(float level);

  QVariant noticeValue() const;
  QVariant tagValue() const;
  QVariant handsFreeSinceValue() const;

 signals:
  void phaseChanged();
  void layoutChanged();
  void noticeChanged();
  void tagChanged();
  void expandedChanged();
  void handsFreeChanged();
  void handsFreeSinceChanged();
  void levelsChanged();

 private:
  Phase phase_;
  Layout layout_ = Layout::capsule(false);
  std::optional<std::string> notice_;
  std::optional<std::string> tag_;
  bool expanded_ = false;
  bool handsFree_ = false;
  std::optional<Date> handsFreeSince_;
  QList<float> levels_ = QList<float>(levelCount, 0.0f);
};

}  // namespace parlune
