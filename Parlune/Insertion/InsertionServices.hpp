#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "Parlune/Shared/Scheduler.hpp"
#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/BrowserScripting.hpp"
#include "Platform/Desktop/Clipboard.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace parlune {

// The desktop facilities that target detection, insertion and the edit watcher work on. The
// application uses `live()`; tests fill one with fakes.
struct InsertionServices {
  platform::Workspace* workspace = nullptr;
  platform::Clipboard* clipboard = nullptr;
  platform::Accessibility* accessibility = nullptr;
  platform::BrowserScripting* scripting = nullptr;
  Scheduler* scheduler = nullptr;
  // Posts the paste keystroke (Ctrl+V here) to whatever has keyboard focus.
  std::function<void()> postPaste;
  // This process, so that dictating into our own windows is recognised.
  std::int32_t ownProcessID = 0;
  // Whether our own focused widget takes text input (asked only when we are in front).
  std::function<bool()> ownFocusTakesText;

  // The real backends, made on first use on the main thread and kept for the life of the process
  // (the clipboard must outlive every text we put on it).
  static InsertionServices& live();
};

}  // namespace parlune
