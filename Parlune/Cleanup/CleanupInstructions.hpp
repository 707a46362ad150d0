#pragma once

#include <string>

namespace parlune {

// The instructions (system prompt) the text cleaner hands to every engine with each
// transcript; an engine may ignore them.
const std::string& cleanupInstructions();

}  // namespace parlune
