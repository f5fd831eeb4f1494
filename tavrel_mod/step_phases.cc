#include "tavrel_mod/step_phases.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tavrel {

void GruInput(const float* embedding, const unsigned char* features,
              std::int64_t col_stride, int count, int streams, float* input) {
  // NumPy arrays need not be float-aligned: features are read with memcpy.
  // Quad by quad, the four values of a quad being contiguous in `input`.
  const std::int64_t quad_stride = 4 * static_cast<std::int64_t>(streams);
  int j = 0;
  if (col_stride == sizeof(float)) {
    for (; j + 4 <= count; j += 4) {
      float feature[4];
      std::memcpy(feature, features + j * sizeof(float), sizeof(feature));
      float* to = input + j / 4 * quad_stride;
      for (int c = 0; c < 4; ++c) to[c] = embedding[j + c] + feature[c];
    }
  }
  for (; j < count; ++j) {
    float feature;
    std::memcpy(&feature, features + j * col_stride, sizeof(float));
    input[j / 4 * quad_stride + j % 4] = embedding[j] + feature;
  }
}

void AddInputRow(const float* row, int count, int streams, float* input) {
  const std::int64_t quad_stride = 4 * static_cast<std::int64_t>(streams);
  for (int j = 0; j < count; ++j) input[j / 4 * quad_stride + j % 4] += row[j];
}

void GatePreactivation(const float* recurrent, const float* input,
                       float* gate, std::int64_t count) {
  for (std::int64_t j = 0; j < count; ++j) gate[j] = recurrent[j] + input[j];
}

void Gates(const csrblocksparse::VectorMath& math, float* update,
           float* reset, std::int64_t count) {
  math.Sigmoid(update, update, static_cast<std::size_t>(count));
  math.Sigmoid(reset, reset, static_cast<std::size_t>(count));
}

void Candidate(const csrblocksparse::VectorMath& math, const float* recurrent,
               const float* reset, const float* input, float* candidate,
               std::int64_t count) {
  for (std::int64_t j = 0; j < count; ++j) {
    candidate[j] = std::fma(recurrent[j], reset[j], input[j]);
  }
  math.Tanh(candidate, candidate, static_cast<std::size_t>(count));
}

void StateUpdate(const float* update, const float* candidate,
                 const float* hidden, float* next_hidden, std::int64_t count) {
  for (std::int64_t j = 0; j < count; ++j) {
    const float p = update[j] * candidate[j];
    const double a = 1.0 - static_cast<double>(update[j]);
    next_hidden[j] = static_cast<float>(
        std::fma(a, static_cast<double>(hidden[j]), static_cast<double>(p)));
  }
}

int DrawClass(const csrblocksparse::VectorMath& math, float* logits, float u,
              float inverse_temperature) {
  float m = std::numeric_limits<float>::lowest();
  int first_maximum = 0;
  for (int k = 0; k < kNumClasses; ++k) {
    if (logits[k] > m) {
      m = logits[k];
      first_maximum = k;
    }
  }
  // Greedy decoding, the limit of ever smaller temperatures.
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
