// Read-only views of arrays owned by the caller (NumPy arrays in the module),
// so the model reads them without knowing where they come from.
#ifndef TAVREL_MOD_ARRAY_VIEW_H_
#define TAVREL_MOD_ARRAY_VIEW_H_

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel {

// A shape or an index as Python writes a tuple: "(3, 4)", "(5,)".
inline std::string FormatShape(const std::vector<std::int64_t>& shape) {
  std::ostringstream text;
  text << "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text << (i ? ", " : "") << shape[i];
  }
  text << (shape.size() == 1 ? ",)" : ")");
  return text.str();
}

// One-dimensional array read through its byte stride, so any layout works.
template <typename T>
struct StridedVector {
  const unsigned char* data = nullptr;
  std::int64_t size = 0;
  std::int64_t stride = sizeof(T);

  T operator[](std::int64_t i) const {
    T value;
    std::memcpy(&value, data + i * stride, sizeof(T));
    return value;
  }
};

// Two-dimensional array read through its two byte strides.
template <typename T>
struct StridedMatrix {
  const unsigned char* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = sizeof(T);

  T at(std::int64_t r, std::int64_t c) const {
    T value;
    std::memcpy(&value, data + r * row_stride + c * col_stride, sizeof(T));
    return value;
  }
};

// Array of any rank whose elements lie contiguously in row-major order.
template <typename T>
struct DenseArray {
  const T* data = nullptr;
  std::vector<std::int64_t> shape;
};

}  // namespace tavrel

#endif  // TAVREL_MOD_ARRAY_VIEW_H_
