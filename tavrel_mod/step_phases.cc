/*
 * Computes one GRU step and the class draw on buffers the caller owns, keeping no state between
 * calls. GruInput stores the input before AddInputRow adds to it. Gates then turns the
 * pre-activations into sigmoids in place, which Candidate and StateUpdate read as finished gates.
 */
#include "tavrel_mod/step_phases.h"

#include <cmath>

#include "tavrel_mod/step_phases_avx2.h"

namespace tavrel {

void GruInput(const float* embedding, const unsigned char* features,
              std::int64_t col_stride, int count, int streams, float* input) {
  GruInputAvx2(embedding, features, col_stride, count, streams, input);
}

void AddInputRow(const float* row, int count, int streams, float* input) {
  const std::int64_t quad_stride = 4 * static_cast<std::int64_t>(streams);
  // With 3 streams the quad stride is 12, so j = 5 lands at 1 * 12 + 1 = 13.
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
    // Holds the pre-activation only until Tanh below overwrites it in place.
    candidate[j] = std::fma(recurrent[j], reset[j], input[j]);
  }
  math.Tanh(candidate, candidate, static_cast<std::size_t>(count));
}

void StateUpdate(const float* update, const float* candidate,
                 const float* hidden, float* next_hidden, std::int64_t count) {
  for (std::int64_t j = 0; j < count; ++j) {
    // Rounded to float before the double sum; z = 0.25, n = -1, h = 2 give p = -0.25, a = 0.75 and
    // h' = 1.25.
    const float p = update[j] * candidate[j];
    const double a = 1.0 - static_cast<double>(update[j]);
    next_hidden[j] = static_cast<float>(
        std::fma(a, static_cast<double>(hidden[j]), static_cast<double>(p)));
  }
}

int DrawClass(const csrblocksparse::VectorMath& math, float* logits, float u,
              float inverse_temperature) {
  return DrawClassAvx2(math, logits, u, inverse_temperature);
}

}  // namespace tavrel
