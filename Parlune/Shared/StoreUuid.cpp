/*
 * Converts identifiers to and from the stores' text: writing upper-cases Qt's braceless form, and
 * reading checks the length and hyphen positions before Qt parses it.
 */
#include "Parlune/Shared/StoreUuid.hpp"

#include <cctype>

namespace parlune {

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

std::optional<QUuid> uuidFromText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Every position other than 8, 13, 18 and 23 must be a hex digit, so braces, spaces and signs
    // never pass.
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  QUuid id = QUuid::fromString(QLatin1String(text.data(), static_cast<qsizetype>(text.size())));
  if (id.isNull() && text != "00000000-0000-0000-0000-000000000000") return std::nullopt;
  return id;
}

}  // namespace parlune
