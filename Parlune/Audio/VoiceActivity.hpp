#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "Parlune/Shared/Log.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/VAD/VadManager.hpp"

namespace parlune {

// Loads the voice-activity detector once, off the main thread, and keeps it for the life of the
// process. Main thread only.
class VoiceActivity : public QObject {
  Q_OBJECT
 public:
  // Makes a loaded detector or throws; runs on a pool thread. A stop ends a stalled download or a
  // retry's wait with a cancellation error.
  using Loader = std::function<std::shared_ptr<sonalith::VadManager>(std::stop_token)>;

  // The package's detector (threshold 0.85, CPU only) from `hubEndpoint`, downloaded when missing.
  static Loader packageLoader(std::string hubEndpoint = std::string(sonalith::ModelRegistry::defaultEndpoint));

  explicit VoiceActivity(Loader loader = packageLoader(), QObject* parent = nullptr);
  ~VoiceActivity() override;

  // Starts loading unless the detector is loaded or loading.
  void prepare();
  // Gives up a load under way, and any later one; for quitting, which must not wait on the network.
  void cancel();
  const std::shared_ptr<sonalith::VadManager>& manager() const { return manager_; }
  bool isLoading() const { return loading_; }

 signals:
  void managerChanged();

 private:
  Loader loader_;
  std::shared_ptr<sonalith::VadManager> manager_;
  bool loading_ = false;
  std::stop_source stop_;
  Logger logger_{"VoiceActivity"};
};

}  // namespace parlune
