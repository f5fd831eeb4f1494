/*
 * Runs libm in place over a caller's floats, through three file-local loops reached by the
 * pointers ExactMath returns.
 */
#include "tavrel_mod/elementwise_math.h"

#include <cmath>

namespace tavrel {
namespace {

void ExactSigmoid(float* values, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) {
    // For -100, expf(100) overflows to +inf and the quotient is 0; for 0 it is 0.5.
    values[k] = 1.f / (expf(-values[k]) + 1.f);
  }
}

void ExactTanh(float* values, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) values[k] = tanhf(values[k]);
}

void ExactExp(float* values, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) values[k] = expf(values[k]);
}

}  // namespace

const ElementwiseMath& ExactMath() {
  // Static storage keeps the returned reference valid for the program's life.
  static constexpr ElementwiseMath kExact = {ExactSigmoid, ExactTanh, ExactExp};
  return kExact;
}

}  // namespace tavrel
