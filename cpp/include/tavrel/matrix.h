// A dense row-major float32 matrix: feature rows, front-end frames.
#ifndef TAVREL_MATRIX_H_
#define TAVREL_MATRIX_H_

#include <cstdint>
#include <vector>

namespace tavrel {

struct Matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<float> values;  // rows x cols

  Matrix() = default;
  Matrix(std::int64_t rows_, std::int64_t cols_)
      : rows(rows_), cols(cols_), values(static_cast<std::size_t>(rows_ * cols_)) {}

  float* row(std::int64_t r) { return values.data() + r * cols; }
  const float* row(std::int64_t r) const { return values.data() + r * cols; }
};

}  // namespace tavrel

#endif  // TAVREL_MATRIX_H_
