#pragma once

#include <optional>
#include <string>

namespace platform {

// The identifier and name of an application from what its window says about itself.
// Applications that exist under the same name on other desktops, Linux clients of the same
// chat services, and this desktop's common mail, chat and notes applications whose WM_CLASS is a
// plain name (evolution, geary, kmail, element, joplin, …) get the reverse-domain identifiers that
// the destination and browser tables use; others keep their desktop file id or WM_CLASS class.
struct ApplicationIdentity {
  std::optional<std::string> applicationID;
  std::optional<std::string> name;
};

ApplicationIdentity identifyApplication(const std::string& wmInstance, const std::string& wmClass,
                                        const std::optional<std::string>& desktopFileID);

}  // namespace platform
