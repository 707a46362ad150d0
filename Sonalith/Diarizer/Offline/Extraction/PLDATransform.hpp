#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// 256-value speaker embeddings to the 128-value PLDA rho features, through the PLDA-rho model in
// batches of up to 32; carries the psi vector for VBx. Copies share the memory pool.
class PLDATransform {
 public:
  static constexpr int embeddingDimension = 256;
  static constexpr int rhoDimension = 128;
  static constexpr int maxBatchSize = 32;

  PLDATransform(std::shared_ptr<platform::Model> pldaRhoModel, std::vector<double> psi);

  // One rho row per embedding, in order. Every length is checked before any prediction; without
  // a model any embedding is OfflineDiarizationError::modelNotLoaded "PldaRho".
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}, OfflineStageTimings* timings = nullptr) const;
  std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;
  // Cosine similarity of two rho vectors; 0 for other lengths or a zero vector.
  double score(std::span<const double> a, std::span<const double> b) const;

  const std::vector<double>& psi() const { return psi_; }
  const std::shared_ptr<platform::Model>& pldaRhoModel() const { return pldaRhoModel_; }

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch, double* modelSeconds) const;

  std::shared_ptr<platform::Model> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
};

}  // namespace sonalith
