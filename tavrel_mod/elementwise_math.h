// The element-wise functions of a generation step, chosen once per model:
// the platform's scalar libm (exact mode) or vector math (fast mode).
#ifndef TAVREL_MOD_ELEMENTWISE_MATH_H_
#define TAVREL_MOD_ELEMENTWISE_MATH_H_

#include <cstdint>

namespace tavrel {

// Each function overwrites values[0 .. count) with its function of them.
// A value's result depends on that value alone, never on its position or
// its neighbours, so any division of a vector among threads gives the same
// results.
struct ElementwiseMath {
  void (*sigmoid)(float* values, std::int64_t count);  // 1 / (exp(-x) + 1)
  void (*tanh)(float* values, std::int64_t count);
  void (*exp)(float* values, std::int64_t count);
};

// libm's expf and tanhf, one call per element, in the model's defined
// arithmetic: negate, expf, add 1, divide 1 by the sum for the sigmoid.
const ElementwiseMath& ExactMath();

}  // namespace tavrel

#endif  // TAVREL_MOD_ELEMENTWISE_MATH_H_
