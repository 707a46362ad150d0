/*
 * Loads the VAD manager once through runInBackground, passing the loader a token from stop_.
 * loading_ blocks a second load while one is running. It is cleared on either outcome, so
 * prepare() can try again after a failure.
 */
#include "Parlune/Audio/VoiceActivity.hpp"

#include "Parlune/Shared/Background.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/ErrorDescription.hpp"

namespace parlune {

VoiceActivity::Loader VoiceActivity::packageLoader(std::string hubEndpoint) {
  return [hubEndpoint](std::stop_token stop) {
    // A static setting, changed on every load before the manager is created.
    sonalith::ModelRegistry::setBaseURL(hubEndpoint);
    const sonalith::VadConfig config{0.85f, false, platform::ComputeUnits::cpuOnly};
    return sonalith::VadManager::create(config, {}, std::move(stop));
  };
}

VoiceActivity::VoiceActivity(Loader loader, QObject* parent) : QObject(parent), loader_(std::move(loader)) {}

VoiceActivity::~VoiceActivity() { cancel(); }

// A stop source stays stopped, so every load started after this gets a token that is already
// stopped.
void VoiceActivity::cancel() { stop_.request_stop(); }

void VoiceActivity::prepare() {
  if (manager_ || loading_) return;
  loading_ = true;
  runInBackground(
      this, [loader = loader_, stop = stop_.get_token()] { return loader(stop); },
      [this](std::shared_ptr<sonalith::VadManager> manager) {
        loading_ = false;
        // A loader that returns null is logged as a failure; managerChanged fires only when a
        // manager is kept.
        if (!manager) {
          logger_.error("VAD failed to load: no detector");
          return;
        }
        manager_ = std::move(manager);
        emit managerChanged();
      },
      [this](std::exception_ptr error) {
        loading_ = false;
        logger_.error("VAD failed to load: " + sonalith::describe(error));
      });
}

}  // namespace parlune
