#pragma once

#include <cstdint>

#include "Platform/Desktop/KeyboardEvent.hpp"

// Event flags as the keyboard layer reports them for keys held on one side.
namespace parlune::testflags {
namespace f = platform::modifierFlags;
inline constexpr uint64_t lCtrl = f::control | f::leftControl;
inline constexpr uint64_t rCtrl = f::control | f::rightControl;
inline constexpr uint64_t lOpt = f::option | f::leftOption;
inline constexpr uint64_t rOpt = f::option | f::rightOption;
inline constexpr uint64_t lShift = f::shift | f::leftShift;
inline constexpr uint64_t rShift = f::shift | f::rightShift;
inline constexpr uint64_t lCmd = f::command | f::leftCommand;
inline constexpr uint64_t rCmd = f::command | f::rightCommand;
inline constexpr uint64_t fn = f::function;
}  // namespace parlune::testflags
