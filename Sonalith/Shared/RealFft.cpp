/*
 * Wraps one FFTW single-precision real-to-complex plan. The constructor plans on scratch buffers
 * it frees at once, and forward runs that plan on the caller's arrays through FFTW's new-array
 * execute call. Planning and destruction share one process-wide lock; forward takes none.
 */
#include "Sonalith/Shared/RealFft.hpp"

#include <fftw3.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace sonalith {

namespace {

// One mutex for every RealFft, built on first use, so planning and plan destruction in different
// instances never overlap.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

RealFft::RealFft(int size) : size_(size), plan_(nullptr) {
  if (size < 1) throw std::invalid_argument("An FFT needs at least one sample, not " + std::to_string(size));
  // These buffers only give the planner a size; the output holds size/2 + 1 bins, e.g. 8 samples
  // give 5 complex values.
  float* in = fftwf_alloc_real(std::size_t(size));
  fftwf_complex* out = fftwf_alloc_complex(std::size_t(size / 2 + 1));
  {
    std::lock_guard lock(plannerMutex());
    // Unaligned: callers execute it on buffers of their own.
    if (in && out) plan_ = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
  }
  // Freeing is possible because forward always passes its own arrays to the plan; a failed
  // allocation skipped planning and leaves plan_ null for the check below.
  fftwf_free(in);
  fftwf_free(out);
  if (!plan_) throw std::invalid_argument("FFT setup failed for n=" + std::to_string(size));
}

RealFft::~RealFft() {
  std::lock_guard lock(plannerMutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void RealFft::forward(const float* input, std::complex<float>* output) const {
  // The const_cast only fits FFTW's non-const signature; the plan was made with
  // FFTW_PRESERVE_INPUT, so the input is not written.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), const_cast<float*>(input),
                        reinterpret_cast<fftwf_complex*>(output));
}

}  // namespace sonalith
