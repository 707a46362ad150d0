#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// A 128-bit identifier. `random()` makes version-4 values; the text form is the canonical
// 8-4-4-4-12 groups in upper-case hexadecimal. Ordered byte by byte, hashable.
class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid random();
  // The canonical form in either case; nothing for anything else (braces, missing hyphens).
  static std::optional<Uuid> parse(std::string_view text);

  std::string text() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::Uuid> {
  std::size_t operator()(const sonalith::Uuid& uuid) const noexcept;
};
