// A dense row-major matrix with an int mask of the same shape marking which
// elements exist: the input of the conversion into the block-sparse format.
#ifndef SPARSE_MATMUL_LAYERS_MASKED_SPARSE_MATRIX_H_
#define SPARSE_MATMUL_LAYERS_MASKED_SPARSE_MATRIX_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <glog/logging.h>

#include "sparse_matmul/check.h"

namespace csrblocksparse {

// Used for T = float. Entry (r, c) of the mask and of the values is at
// r * cols + c. Mask 1 marks an element that exists; the value of an element
// with mask 0 is never read.
template <typename T>
class MaskedSparseMatrix {
 public:
  // A rows x cols matrix with a random mask of block_height x block_width
  // blocks, each kept with probability about 1 - sparsity. Retained elements
  // hold `constant`, or uniform values in [-1, 1) when `random` is set. The
  // sizes must be whole numbers of blocks (throws CheckError otherwise).
  MaskedSparseMatrix(int rows, int cols, float sparsity, int block_height,
                     int block_width, float constant = 1.f, bool random = true)
      : rows_(rows), cols_(cols), sparsity_(sparsity) {
    SPARSE_CHECK_GE(rows, 0);
    SPARSE_CHECK_GE(cols, 0);
    SPARSE_CHECK_GT(block_height, 0);
    SPARSE_CHECK_GT(block_width, 0);
    SPARSE_CHECK_EQ(rows % block_height, 0);
    SPARSE_CHECK_EQ(cols % block_width, 0);
    init(sparsity, block_height, block_width, constant, random);
  }

  // Copies rows * cols mask entries and values (row-major) and measures the
  // sparsity: the fraction of zero entries of a 0/1 mask.
  MaskedSparseMatrix(int rows, int cols, const int* mask, const T* values)
      : rows_(rows), cols_(cols) {
    CHECK_GE(rows, 0);
    CHECK_GE(cols, 0);
    const std::size_t n = Count();
    if (n != 0) {
      mask_.assign(mask, mask + n);
      values_.assign(values, values + n);
    }
    float sum = 0.f;
    for (const int m : mask_) sum += static_cast<float>(m);
    sparsity_ = 1.f - sum / static_cast<float>(n);
  }

  // Sizes both arrays to rows x cols (new entries 0) and draws a random block
  // mask. The generator is MT19937 seeded with 0 afresh on every call, so the
  // same arguments always give the same matrix. Blocks are visited in
  // row-major block order; one draw per block decides (kept when it is above
  // `sparsity`), and a kept block's value draws follow its decision draw.
  // Passes repeat on the same generator until some block is kept. When no
  // block can ever be kept (no whole block fits, or sparsity is at least the
  // largest possible draw), init returns with every mask entry 0.
  void init(float sparsity, int block_height, int block_width, float constant,
            bool random) {
    CHECK_GT(block_height, 0);
    CHECK_GT(block_width, 0);
    const int block_rows = rows_ / block_height;
    const int block_cols = cols_ / block_width;
    const std::size_t n = Count();
    mask_.resize(n, 0);
    values_.resize(n);

    // Written so that a NaN sparsity also stops here: no draw exceeds it.
    if (block_rows == 0 || block_cols == 0 || !(sparsity < kLargestDraw)) {
      return;
    }

    std::mt19937 gen(0);
    // g * 2^-32 with g rounded to the nearest float; g >= 4294967168 rounds
    // to 2^32 and is clamped to the largest float below 1.
    auto draw = [&gen]() {
      const float u = static_cast<float>(gen()) * 0x1p-32f;
      return u < 1.0f ? u : kLargestDraw;
    };

    int retained = 0;
    while (retained == 0) {
      for (int i = 0; i < block_rows; ++i) {
        for (int j = 0; j < block_cols; ++j) {
          if (!(draw() > sparsity)) continue;
          ++retained;
          for (int r = i * block_height; r < (i + 1) * block_height; ++r) {
            for (int c = j * block_width; c < (j + 1) * block_width; ++c) {
              const std::size_t k = Index(r, c);
              mask_[k] = 1;
              values_[k] = random ? static_cast<T>(std::fma(draw(), 2.f, -1.f))
                                  : static_cast<T>(constant);
            }
          }
        }
      }
    }
  }

  const std::vector<int>& mask() const { return mask_; }
  const std::vector<T>& values() const { return values_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  float sparsity() const { return sparsity_; }

 private:
  // 0x3F7FFFFF, the largest float below 1 and the largest possible draw.
  static constexpr float kLargestDraw = 0x1.fffffep-1f;

  std::size_t Count() const {
    return static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  }
  std::size_t Index(int r, int c) const {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_) +
           static_cast<std::size_t>(c);
  }

  std::vector<int> mask_;
  std::vector<T> values_;
  int rows_;
  int cols_;
  float sparsity_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_LAYERS_MASKED_SPARSE_MATRIX_H_
