/*
 * Runs a real-to-complex FFT through FFTW on buffers it owns: fill input(), call run(), then read
 * output(), which the next run overwrites.
 */
#include "fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace tavrel::internal {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex planner;

}  // namespace

RealFft::RealFft(int size) : size_(size) {
  input_ = fftwf_alloc_real(static_cast<std::size_t>(size));
  output_ = reinterpret_cast<std::complex<float>*>(
      fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1)));
  if (input_ && output_) {
    const std::lock_guard<std::mutex> lock(planner);
    plan_ = fftwf_plan_dft_r2c_1d(size, input_, reinterpret_cast<fftwf_complex*>(output_),
                                  FFTW_ESTIMATE);
  } else {
    plan_ = nullptr;
  }
  // The destructor does not run when a constructor throws, so the buffers must be freed here.
  if (!plan_) {
    fftwf_free(input_);
    fftwf_free(output_);
    throw std::bad_alloc();
  }
}

RealFft::~RealFft() {
  {
    // Destroying a plan also touches planner state, hence the same lock.
    const std::lock_guard<std::mutex> lock(planner);
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
  fftwf_free(input_);
  fftwf_free(output_);
}

void RealFft::run() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

}  // namespace tavrel::internal
