#pragma once

#include <map>

#include <QObject>

#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/Destination.hpp"

namespace parlune {

class Settings;

// The tone the user chose per destination, kept under settingKeys::tone ("tone.<destination>").
// Only tones that differ from a destination's default are held and stored. Main thread.
class WritingStyle : public QObject {
  Q_OBJECT

 public:
  using Tones = std::map<Destination, CleanupContext::Tone>;

  // Reads the stored tones; `defaults` must outlive the style.
  explicit WritingStyle(Settings& defaults, QObject* parent = nullptr);

  // Formal for email and work chat, casual elsewhere.
  static CleanupContext::Tone defaultTone(Destination destination);
  static CleanupContext::Format format(Destination destination);

  const Tones& tones() const { return tones_; }
  // Replaces the map as a whole without touching the settings.
  void setTones(Tones tones);
  // Holds and stores the tone, or forgets both when it is the destination's default.
  void setTone(CleanupContext::Tone tone, Destination destination);

  // The destination's format and tone with an empty vocabulary.
  CleanupContext context(Destination destination) const;

 signals:
  void tonesChanged();

 private:
  Settings& defaults_;
  Tones tones_;
};

}  // namespace parlune
