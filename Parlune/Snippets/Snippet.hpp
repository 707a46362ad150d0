#pragma once

#include <string>

#include <QUuid>

namespace parlune {

// A spoken trigger and the text that replaces it.
struct Snippet {
  QUuid id = QUuid::createUuid();
  std::string trigger;
  std::string expansion;

  bool operator==(const Snippet&) const = default;
};

}  // namespace parlune
