#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace parlune {

// One input device as the menu and the settings show it; `id` is valid while it is connected,
// `uid` persists.
struct AudioInputDevice {
  uint32_t id = 0;
  std::string uid;
  std::string name;

  bool operator==(const AudioInputDevice&) const = default;
};

}  // namespace parlune

template <>
struct std::hash<parlune::AudioInputDevice> {
  size_t operator()(const parlune::AudioInputDevice& d) const noexcept {
    size_t h = std::hash<uint32_t>{}(d.id);
    h ^= std::hash<std::string>{}(d.uid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(d.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
