#pragma once

#include <optional>
#include <vector>

#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

struct VBxOutput {
  static constexpr double activeClusterEpsilon = 1e-7;

  std::vector<std::vector<double>> gamma;  // T rows of S responsibilities
  std::vector<double> pi;
  std::vector<std::vector<int>> hardClusters;  // one assignment list
  std::vector<std::vector<double>> centroids;  // the k-means centroids after an adjustment
  int numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<int> originalClusterCount;

  int activeClusterCount() const;
  int assignedClusterCount() const;
};

// Variational-Bayes refinement of the warm start over the PLDA features, in double precision
// with BLAS for the three large products.
class VBxClustering {
 public:
  // `psi`: the PLDA across-class variances, one per feature dimension.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
      : config_(std::move(config)), psi_(std::move(psi)), logger_("OfflineVBx") {}

  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int>& initialClusters) const;

  // Re-clusters by k-means when the speaker count lies outside the bounds.
  static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::optional<SpeakerCountConstraints>& constraints);

  struct Iterations {
    std::vector<double> gamma;  // flat T × S
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  // The iterations on flat row-major inputs. Throws ASRError::processingFailed when T, S or D
  // does not fit a signed 32-bit integer.
  static Iterations runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                           const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                           int maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
};

}  // namespace sonalith
