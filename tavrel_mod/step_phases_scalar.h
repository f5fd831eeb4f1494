// The scalar models of the step phases that have vector kernels
// (step_phases_avx2.h): the arithmetic written out one value at a time, in
// the order that defines the results. The kernels match them bit for bit.
#ifndef TAVREL_MOD_STEP_PHASES_SCALAR_H_
#define TAVREL_MOD_STEP_PHASES_SCALAR_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "sparse_matmul/vector_math/vector_math.h"
#include "tavrel_mod/step_phases.h"

namespace tavrel {

// GruInput one value at a time (step_phases.h has the contract).
inline void GruInputScalar(const float* embedding,
                           const unsigned char* features,
                           std::int64_t col_stride, int count, int streams,
                           float* input) {
  const std::int64_t quad_stride = 4 * static_cast<std::int64_t>(streams);
  for (int j = 0; j < count; ++j) {
    // NumPy arrays need not be float-aligned: features are read with memcpy.
    float feature;
    std::memcpy(&feature, features + j * col_stride, sizeof(float));
    input[j / 4 * quad_stride + j % 4] = embedding[j] + feature;
  }
}

// DrawClass in class order: the maximum (a NaN never replaces it) and its
// first index, then the terms exp((logit - max) * inverse_temperature), their
// running sum, and a second walk of the same running sum up to the
// threshold total * u (an ordered comparison: never true with a NaN).
inline int DrawClassScalar(const csrblocksparse::VectorMath& math,
                           float* logits, float u, float inverse_temperature) {
  float m = std::numeric_limits<float>::lowest();
  int first_maximum = 0;
  for (int k = 0; k < kNumClasses; ++k) {
    if (logits[k] > m) {
      m = logits[k];
      first_maximum = k;
    }
  }
  if (std::isinf(inverse_temperature)) return first_maximum;

  for (int k = 0; k < kNumClasses; ++k) {
    logits[k] = (logits[k] - m) * inverse_temperature;
  }
  math.Exp(logits, logits, kNumClasses);
  float total = 0.f;
  for (int k = 0; k < kNumClasses; ++k) total += logits[k];
  const float threshold = total * u;
  float cumulative = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    cumulative += logits[k];
    if (cumulative >= threshold) return k;
  }
  return kNumClasses - 1;
}

}  // namespace tavrel

#endif  // TAVREL_MOD_STEP_PHASES_SCALAR_H_
