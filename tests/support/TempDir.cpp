/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp, and removes it
 * recursively on destruction, ignoring removal errors.
 */
#include "tests/support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace parlune::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, so the edited buffer is the folder's name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path testDataDir() { return PARLUNE_TESTDATA_DIR; }

}  // namespace parlune::testing
