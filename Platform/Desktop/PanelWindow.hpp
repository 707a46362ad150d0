#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::panelwindow {

// What makes a native window a floating panel on X11, done on Qt's own X connection so that the
// requests stay in order with Qt's. On any other Qt platform (offscreen in tests) every call does
// nothing and answers false.

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// True on X11 with Qt's Xlib display at hand.
bool isAvailable();

// Marks the window, created but not yet mapped, as a panel: a notification (else utility) type,
// on every desktop, above others, kept off taskbars and pagers, and never given the input focus
// (no input hint, no WM_TAKE_FOCUS), so that the window in front keeps the keyboard.
bool applyHints(std::uintptr_t window);

// Clicks reach the window only inside `rects` (window pixels) and fall through to whatever lies
// below elsewhere; an empty list lets every click through, nullopt gives the whole window input.
bool setInputRegion(std::uintptr_t window, const std::optional<std::vector<Rect>>& rects);

// The window is drawn only inside `rects` (window pixels), what lies below showing elsewhere (the
// X Shape extension's bounding shape); nullopt shows the whole window again.
bool setVisibleRegion(std::uintptr_t window, const std::optional<std::vector<Rect>>& rects);

// A compositing manager owns the screen's _NET_WM_CM_S<n> selection: only then do see-through
// pixels of a window show what lies below it.
bool hasCompositor();

}  // namespace platform::panelwindow
