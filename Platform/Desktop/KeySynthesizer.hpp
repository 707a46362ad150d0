#pragma once

#include <memory>
#include <string>

namespace platform {

// Synthetic keystrokes into the application in front.
class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // The paste keystroke of this desktop: Ctrl+V and no other modifier, also while the user
  // still holds some (they are released first). False when it could not be sent.
  virtual bool sendPaste() = 0;
};

// XTest on an X11 display of its own (empty name: $DISPLAY), opened on first use.
class X11KeySynthesizer final : public KeySynthesizer {
 public:
  explicit X11KeySynthesizer(std::string displayName = {});
  ~X11KeySynthesizer() override;
  X11KeySynthesizer(const X11KeySynthesizer&) = delete;
  X11KeySynthesizer& operator=(const X11KeySynthesizer&) = delete;

  bool sendPaste() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records what would have been sent; for tests.
class RecordingKeySynthesizer final : public KeySynthesizer {
 public:
  bool sendPaste() override {
    ++pasteCount_;
    return succeeds_;
  }
  int pasteCount() const { return pasteCount_; }
  void setSucceeds(bool succeeds) { succeeds_ = succeeds; }

 private:
  int pasteCount_ = 0;
  bool succeeds_ = true;
};

}  // namespace platform
