#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QUuid>

namespace parlune {

// The stores write identifiers as the canonical 36-character text in upper case and read
// that form in either case, and nothing else (no braces, no other lengths).
std::string uuidText(const QUuid& id);
std::optional<QUuid> uuidFromText(std::string_view text);

}  // namespace parlune
