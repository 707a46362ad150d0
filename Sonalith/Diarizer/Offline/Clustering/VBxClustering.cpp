/*
 * Refines speaker clusters by Variational Bayes. refine flattens the feature rows and builds a
 * one-hot warm start from the initial cluster ids. It hands both to runVBx, which alternates
 * updates of the responsibilities gamma, the mixture weights pi and per-speaker means, recording
 * an ELBO per pass through three BLAS products. The hard clusters are the per-row argmax of the
 * final gamma. applyConstraints runs on such an output afterwards: when the assigned or active
 * cluster count falls outside the speaker bounds, it replaces the hard assignment with k-means on
 * the training embeddings at the nearer bound.
 */
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace {

// The first maximum wins ties, and an empty row returns 0.
int argmax(const std::vector<double>& row) {
  int best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
  }
  return best;
}

// Softmax of one row in place; a row whose exponentials do not sum to a positive finite value
// becomes uniform. Returns m + ln(sum), or m for such a row.
double softmaxRow(double* row, int64_t size) {
  // Subtracting the row maximum keeps the largest term at exp(0)=1, so large log-scores cannot
  // overflow. The return value is the row's log-sum-exp. Example: {0, ln 3} becomes {0.25, 0.75}
  // and returns ln 4.
  double m = row[0];
  for (int64_t s = 1; s < size; ++s) m = std::max(m, row[s]);
  double sum = 0;
  for (int64_t s = 0; s < size; ++s) {
    row[s] = std::exp(row[s] - m);
    sum += row[s];
  }
  if (std::isfinite(sum) && sum > 0) {
    const double scale = 1.0 / sum;
    for (int64_t s = 0; s < size; ++s) row[s] *= scale;
    return m + std::log(sum);
  }
  // Reached when a value is NaN or the maximum itself is infinite, which makes the differences
  // above NaN.
  std::fill(row, row + size, 1.0 / static_cast<double>(size));
  return m;
}

}  // namespace

int VBxOutput::activeClusterCount() const {
  // With no weights, every cluster counts as active.
  if (pi.empty()) return numClusters;
  return static_cast<int>(std::count_if(pi.begin(), pi.end(), [](double p) { return p > activeClusterEpsilon; }));
}

int VBxOutput::assignedClusterCount() const {
  // Counts the distinct argmax columns over the gamma rows. It falls back to the active count when
  // there are no rows or every row is empty.
  if (gamma.empty()) return activeClusterCount();
  std::set<int> seen;
  for (const auto& row : gamma) {
    if (!row.empty()) seen.insert(argmax(row));
  }
  return seen.empty() ? activeClusterCount() : static_cast<int>(seen.size());
}

VBxClustering::Iterations VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount,
                                                int64_t dimension, const std::vector<double>& phi,
                                                std::vector<double> initialGamma, int64_t speakerCount,
                                                int maxIterations, double epsilon, double Fa, double Fb,
                                                double initSmoothing) {
  // The BLAS calls take int sizes, so each size is checked before the narrowing casts below.
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  if (frameCount > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (speakerCount > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  if (dimension > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  const int T = static_cast<int>(frameCount), S = static_cast<int>(speakerCount), D = static_cast<int>(dimension);
  const auto uT = static_cast<std::size_t>(T), uS = static_cast<std::size_t>(S), uD = static_cast<std::size_t>(D);
  auto& gamma = initialGamma;
  const double uniform = 1.0 / S;

  for (std::size_t t = 0; t < uT; ++t) {
    double* row = gamma.data() + t * uS;
    // A negative initSmoothing skips the sharpening. With the 7.0 that refine passes, the one-hot
    // row {1,0,0} becomes softmax{7,0,0}, about {0.9982, 0.0009, 0.0009}.
    if (initSmoothing >= 0) {
      for (std::size_t s = 0; s < uS; ++s) row[s] *= initSmoothing;
      softmaxRow(row, S);
    }
    double sum = 0;
    for (std::size_t s = 0; s < uS; ++s) sum += row[s];
    // Every row is renormalised to sum to 1, and a degenerate row becomes uniform.
    if (std::isfinite(sum) && sum > 0) {
      const double scale = 1.0 / sum;
      for (std::size_t s = 0; s < uS; ++s) row[s] *= scale;
    } else {
      std::fill(row, row + uS, uniform);
    }
  }

  Iterations out;
  out.pi.assign(uS, uniform);
  // With no iterations, the smoothed warm start is returned with uniform pi and no ELBO values.
  if (maxIterations <= 0) {
    out.gamma = std::move(gamma);
    return out;
  }

  std::vector<double> phiF(uD), V(uD);
  for (std::size_t d = 0; d < uD; ++d) {
    // Psi values at or below 1e-12 are floored so that the square root and the precisions below
    // stay finite.
    phiF[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
    V[d] = std::sqrt(phiF[d]);
  }
  std::vector<double> rho(uT * uD), G(uT);
  // rho scales each feature by sqrt(phi). G depends only on the raw frame, not on any cluster, so
  // it is computed once, outside the loop.
  for (std::size_t t = 0; t < uT; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < uD; ++d) {
      const double x = features[t * uD + d];
      rho[t * uD + d] = x * V[d];
      squares += x * x;
    }
    G[t] = -0.5 * (D * 1.8378770664093453 + squares);
  }

  // The ratio Fa/Fb weights the soft counts in each speaker's precision.
  const double r = Fa / Fb;
  const std::vector<double> ones(uT, 1.0);
  std::vector<double> N(uS), invL(uS * uD), alpha(uS * uD), c(uS), logP(uT * uS), lpi(uS);
  double previous = 0;
  for (int i = 0;; ++i) {
    // N[s] is the soft count of cluster s, the column sum of gamma, computed as gammaᵀ·1.
    cblas_dgemv(CblasRowMajor, CblasTrans, T, S, 1.0, gamma.data(), S, ones.data(), 1, 0.0, N.data(), 1);
    for (std::size_t s = 0; s < uS; ++s) {
      for (std::size_t d = 0; d < uD; ++d) {
        const double k = r * N[s] * phiF[d] + 1.0;
        // invL[s,d] = 1/(1 + r·N[s]·phi[d]); the 1e12 cap keeps it finite if k ever falls to near
        // zero.
        invL[s * uD + d] = k <= 1e-12 ? 1e12 : 1.0 / k;
      }
    }
    // alpha = gammaᵀ·rho (S×D) is then scaled element-wise by invL and r, giving each speaker's
    // mean vector.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, S, D, T, 1.0, gamma.data(), S, rho.data(), D, 0.0,
                alpha.data(), D);
    for (std::size_t j = 0; j < uS * uD; ++j) alpha[j] = alpha[j] * invL[j] * r;
    for (std::size_t s = 0; s < uS; ++s) {
      double sum = 0;
      for (std::size_t d = 0; d < uD; ++d) {
        const double a = alpha[s * uD + d];
        sum += (a * a + invL[s * uD + d]) * phiF[d];
      }
      c[s] = sum;
    }
    // logP = rho·alphaᵀ (T×S) holds each frame's inner product with each speaker mean.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, S, D, 1.0, rho.data(), D, alpha.data(), D, 0.0,
                logP.data(), S);
    // The floor at 1e-8 gives a vanished cluster a log prior near −18.4 instead of −infinity, so
    // its column stays finite.
    for (std::size_t s = 0; s < uS; ++s) lpi[s] = std::log(std::max(out.pi[s], 1e-8));

    double likelihood = 0;
    for (std::size_t t = 0; t < uT; ++t) {
      double* row = gamma.data() + t * uS;
      // Each frame's score is scaled by Fa and shifted by the log prior, then the row is
      // softmaxed. The log-normalisers it returns add up to the data term of the ELBO.
      for (std::size_t s = 0; s < uS; ++s) row[s] = Fa * (logP[t * uS + s] - 0.5 * c[s] + G[t]) + lpi[s];
      likelihood += softmaxRow(row, S);
    }

    // pi becomes the normalised column sums of the new gamma. Because every row sums to 1, the
    // total before scaling is T.
    std::fill(out.pi.begin(), out.pi.end(), 0.0);
    for (std::size_t t = 0; t < uT; ++t) {
      for (std::size_t s = 0; s < uS; ++s) out.pi[s] += gamma[t * uS + s];
    }
    double total = 0;
    for (double p : out.pi) total += p;
    if (total > 0 && std::isfinite(total)) {
      const double scale = 1.0 / total;
      for (double& p : out.pi) p *= scale;
    } else {
      std::fill(out.pi.begin(), out.pi.end(), uniform);
    }

    double logInvL = 0, sumInvL = 0, alphaSquares = 0;
    for (std::size_t j = 0; j < uS * uD; ++j) {
      logInvL += std::log(invL[j]);
      sumInvL += invL[j];
      alphaSquares += alpha[j] * alpha[j];
    }
    // The Fb-weighted speaker-model term is added to the likelihood; S·D is the constant part of
    // that term.
    const double elbo = likelihood + Fb * 0.5 * (logInvL - sumInvL - alphaSquares + static_cast<double>(S) * D);
    out.elbos.push_back(elbo);
    // The loop stops once two successive ELBOs differ by less than epsilon (never on the first
    // pass) or at maxIterations. A maxIterations of 1 therefore runs exactly one pass.
    if ((i > 0 && std::abs(elbo - previous) < epsilon) || i + 1 == maxIterations) break;
    previous = elbo;
  }
  out.gamma = std::move(gamma);
  return out;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int>& initialClusters) const {
  VBxOutput output;
  const std::size_t T = rhoFeatures.size();
  // With no rows, the output is empty and numClusters stays 0.
  if (T == 0) return output;
  const std::size_t D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return output;
  }

  std::vector<double> phi = psi_;
  // A psi of another length cannot be paired with the feature dimensions, so unit variances take
  // its place.
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }
  std::map<int, int> histogram;
  for (int id : initialClusters) ++histogram[id];
  // Ids are not remapped: each is clamped into [0, S−1]. Example: {0, 0, 3} gives S=2, and the
  // third row is one-hot in column 1. The floor of 1 keeps 1.0/S finite when there are no ids.
  const int S = std::max(static_cast<int>(histogram.size()), 1);
  logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + formatHistogram(histogram));

  std::vector<double> flat;
  flat.reserve(T * D);
  // Each row contributes its first D values, so flat is a row-major T×D matrix.
  for (const auto& row : rhoFeatures) flat.insert(flat.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(D));
  const auto uS = static_cast<std::size_t>(S);
  std::vector<double> initial(T * uS, 0.0);
  if (!initialClusters.empty()) {
    // Rows beyond the id list stay all zero; runVBx's smoothing softmax turns them uniform.
    for (std::size_t t = 0; t < T && t < initialClusters.size(); ++t) {
      initial[t * uS + static_cast<std::size_t>(std::clamp(initialClusters[t], 0, S - 1))] = 1.0;
    }
  } else {
    std::fill(initial.begin(), initial.end(), 1.0 / S);
  }

  Iterations result;
  try {
    result = runVBx(flat, static_cast<int64_t>(T), static_cast<int64_t>(D), phi, initial, S,
                    config_.vbx.maxIterations, config_.vbx.convergenceTolerance, config_.clustering.warmStartFa,
                    config_.clustering.warmStartFb, 7.0);
  } catch (const std::exception& e) {
    // On a size error, the unsmoothed warm start serves as gamma, so the hard clusters below are
    // the clamped initial ids.
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
    result.gamma = initial;
    result.pi.assign(uS, 1.0 / S);
    result.elbos.clear();
  }

  std::vector<int> hard(T, 0);
  output.gamma.resize(T);
  for (std::size_t t = 0; t < T; ++t) {
    output.gamma[t].assign(result.gamma.begin() + static_cast<std::ptrdiff_t>(t * uS),
                           result.gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * uS));
    hard[t] = argmax(output.gamma[t]);
  }
  if (result.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(result.pi.begin(), result.pi.end());
    logger_.debug("VBx mixture weights – min: " + formatDouble(*lo) + ", max: " + formatDouble(*hi) +
                  ", count: " + std::to_string(result.pi.size()));
  }
  output.pi = std::move(result.pi);
  output.hardClusters = {std::move(hard)};
  output.numClusters = S;
  output.elbos = std::move(result.elbos);
  return output;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
  // Without constraints, the output is returned unchanged.
  if (!constraints) return output;
  static const AppLogger constraintLogger("OfflineVBx");
  const int lo = constraints->minSpeakers, hi = constraints->maxSpeakers;
  const int assigned = output.assignedClusterCount();
  // When the argmax count already breaks the bounds it is used; otherwise the count of weights
  // above 1e-7 decides. Example: bounds [2,3] with every row's argmax in one cluster gives
  // detected=1 and a k-means target of 2.
  const int detected = (assigned < lo || assigned > hi) ? assigned : output.activeClusterCount();
  if (lo <= detected && detected <= hi) return output;
  const int target = detected < lo ? lo : hi;
  constraintLogger.info("Speaker count " + std::to_string(detected) + " outside bounds [" + std::to_string(lo) + ", " +
                        std::to_string(hi) + "]; re-clustering to " + std::to_string(target));
  auto km = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
  // The copy keeps VBx's gamma and pi; only the hard clusters, centroids and counts change.
  VBxOutput adjusted = output;
  adjusted.hardClusters = {std::move(km.clusters)};
  adjusted.centroids = std::move(km.centroids);
  adjusted.numClusters = target;
  adjusted.wasAdjusted = true;
  adjusted.originalClusterCount = detected;
  return adjusted;
}

}  // namespace sonalith
