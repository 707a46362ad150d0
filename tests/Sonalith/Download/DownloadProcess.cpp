// Another program downloading into the same models folder as a test: fetches the repository of
// the tests' recognizer from the hub at argv[1] into the models folder argv[2]. Exits 0 when
// the download succeeded, else 1 with the error on standard error.
#include <cstdio>
#include <exception>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <hub address> <models folder>\n", argv[0]);
    return 2;
  }
  using namespace sonalith;
  try {
    ModelRegistry::setBaseURL(argv[1]);
    ModelHub::RepoDownloadOptions options;
    // No stall watchdog: the test holds a transfer back on purpose.
    options.config = DownloadConfig(30, 0, 0, 4);
    ModelHub::download(Repo::parakeetV2, argv[2], options);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
