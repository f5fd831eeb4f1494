// Real-input FFTs of one length (FFTW, single precision), planned once.
#ifndef TAVREL_SRC_FFT_H_
#define TAVREL_SRC_FFT_H_

#include <complex>
#include <cstddef>

namespace tavrel::internal {

class RealFft {
 public:
  explicit RealFft(int size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // size values in, size / 2 + 1 out: the transform of input().
  float* input() { return input_; }
  const std::complex<float>* output() const { return output_; }
  void run();

 private:
  int size_;
  float* input_;
  std::complex<float>* output_;
  void* plan_;
};

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_FFT_H_
