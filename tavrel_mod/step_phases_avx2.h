// AVX2 kernels of step phases, bit for bit their scalar models
// (step_phases_scalar.h): the same single-precision operations on the same
// values, eight or four at a time.
#ifndef TAVREL_MOD_STEP_PHASES_AVX2_H_
#define TAVREL_MOD_STEP_PHASES_AVX2_H_

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "sparse_matmul/vector_math/vector_math.h"
#include "tavrel_mod/step_phases.h"
#include "tavrel_mod/step_phases_scalar.h"

namespace tavrel {

// Contiguous features (col_stride 4, any alignment) a vector at a time;
// other strides through the scalar model.
inline void GruInputAvx2(const float* embedding, const unsigned char* features,
                         std::int64_t col_stride, int count, int streams,
                         float* input) {
  if (col_stride != sizeof(float)) {
    GruInputScalar(embedding, features, col_stride, count, streams, input);
    return;
  }
  const float* feature = reinterpret_cast<const float*>(features);
  int j = 0;
  if (streams == 1) {
    // One stream's quads follow one another: the values are contiguous.
    for (; j + 8 <= count; j += 8) {
      _mm256_storeu_ps(input + j, _mm256_add_ps(_mm256_loadu_ps(embedding + j),
                                                _mm256_loadu_ps(feature + j)));
    }
  }
  const std::int64_t quad_stride = 4 * static_cast<std::int64_t>(streams);
  for (; j + 4 <= count; j += 4) {
    _mm_storeu_ps(input + j / 4 * quad_stride,
                  _mm_add_ps(_mm_loadu_ps(embedding + j), _mm_loadu_ps(feature + j)));
  }
  if (j < count) {
    GruInputScalar(embedding + j, features + j * sizeof(float), col_stride,
                   count - j, streams, input + j / 4 * quad_stride);
  }
}

// The maximum as a vector maximum (NaN lanes keep the maximum so far; of
// two zeros either may stay, and the sign of a zero maximum changes no
// term: x - 0 and x + 0 differ only for x = -0, whose term is exp(+-0) = 1
// either way); the first maximum as the first logit equal to it, or class
// 0 when no logit is above the lowest float. The running sum is formed
// once, in class order, and kept, so the walk is a vector search for the
// first sum that reaches the threshold.
inline int DrawClassAvx2(const csrblocksparse::VectorMath& math, float* logits,
                         float u, float inverse_temperature) {
  static_assert(kNumClasses % 8 == 0, "whole vectors of logits");
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  __m256 maxima = _mm256_set1_ps(kLowest);
  for (int k = 0; k < kNumClasses; k += 8) {
    maxima = _mm256_max_ps(_mm256_loadu_ps(logits + k), maxima);
  }
  __m128 half = _mm_max_ps(_mm256_castps256_ps128(maxima),
                           _mm256_extractf128_ps(maxima, 1));
  half = _mm_max_ps(half, _mm_movehl_ps(half, half));
  half = _mm_max_ss(half, _mm_shuffle_ps(half, half, 1));
  const float m = _mm_cvtss_f32(half);

  if (std::isinf(inverse_temperature)) {
    if (!(m > kLowest)) return 0;
    const __m256 target = _mm256_set1_ps(m);
    for (int k = 0; k < kNumClasses; k += 8) {
      const int equal = _mm256_movemask_ps(
          _mm256_cmp_ps(_mm256_loadu_ps(logits + k), target, _CMP_EQ_OQ));
      if (equal != 0) return k + __builtin_ctz(static_cast<unsigned>(equal));
    }
    return 0;  // not reached: m is one of the logits
  }

  const __m256 maximum = _mm256_set1_ps(m);
  const __m256 scale = _mm256_set1_ps(inverse_temperature);
  for (int k = 0; k < kNumClasses; k += 8) {
    _mm256_storeu_ps(logits + k,
                     _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(logits + k), maximum), scale));
  }
  math.Exp(logits, logits, kNumClasses);
  alignas(32) float running[kNumClasses];
  float total = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    total += logits[k];
    running[k] = total;
  }
  const __m256 threshold = _mm256_set1_ps(total * u);
  for (int k = 0; k < kNumClasses; k += 8) {
    const int reached = _mm256_movemask_ps(
        _mm256_cmp_ps(_mm256_load_ps(running + k), threshold, _CMP_GE_OQ));
    if (reached != 0) return k + __builtin_ctz(static_cast<unsigned>(reached));
  }
  return kNumClasses - 1;
}

}  // namespace tavrel

#endif  // TAVREL_MOD_STEP_PHASES_AVX2_H_
