#pragma once

#include <string>
#include <vector>

#include <QUuid>

namespace parlune {

// One term of the personal dictionary with the forms (usually misrecognitions) that become it.
struct PersonalDictionaryEntry {
  QUuid id = QUuid::createUuid();
  std::string term;
  std::vector<std::string> alternatives;

  bool operator==(const PersonalDictionaryEntry&) const = default;
};

}  // namespace parlune
