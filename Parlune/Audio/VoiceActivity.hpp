#pragma once

#include <QObject>

#include <functional>
#include <memory>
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
  // Makes a loaded detector or throws; runs on a pool thread.
  using Loader = std::function<std::shared_ptr<sonalith::VadManager>()>;

  // The package's detector (threshold 0.85, CPU only) from `hubEndpoint`, downloaded when missing.
  static Loader packageLoader(std::string hubEndpoint = std::string(sonalith::ModelRegistry::defaultEndpoint));

  explicit VoiceActivity(Loader loader = packageLoader(), QObject* parent = nullptr);

  // Starts loading unless the detector is loaded or loading.
  void prepare();
  const std::shared_ptr<sonalith::VadManager>& manager() const { return manager_; }
  bool isLoading() const { return loading_; }

 signals:
  void managerChanged();

 private:
  Loader loader_;
  std::shared_ptr<sonalith::VadManager> manager_;
  bool loading_ = false;
  Logger logger_{"VoiceActivity"};
};

}  // namespace parlune
