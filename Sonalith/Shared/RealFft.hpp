#pragma once

#include <complex>

namespace sonalith {

// A single-precision real-to-complex FFTW plan of one size, made once under the process-wide
// planner lock (FFTW's planner is not thread-safe; executing a finished plan is).
class RealFft {
 public:
  // Throws std::invalid_argument for a size below 1 or a plan FFTW refuses.
  explicit RealFft(int size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int size() const { return size_; }
  // The plain DFT X[0 … size/2] of `size` samples (no scaling). `input` is left unchanged; any
  // alignment serves, and calls with their own buffers may run at the same time.
  void forward(const float* input, std::complex<float>* output) const;

 private:
  int size_;
  void* plan_;
};

}  // namespace sonalith
