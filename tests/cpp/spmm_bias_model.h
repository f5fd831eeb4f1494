// Plain scalar models of SpMM_bias, written from the masked matrix, that the
// product must match bit for bit: the tests and the fuzz target share them.
#ifndef TESTS_CPP_SPMM_BIAS_MODEL_H_
#define TESTS_CPP_SPMM_BIAS_MODEL_H_

#include <cmath>
#include <cstddef>
#include <vector>

#include "sparse_matmul/layers/masked_sparse_matrix.h"

namespace spmm_bias_model {

using csrblocksparse::MaskedSparseMatrix;

// Whether the conversion stores `m` in 4 x 4 blocks: the column count is a
// multiple of 4 and every 4 x 4 tile of the 0/1 mask is uniform (a partial
// last block row judged on the rows it has).
inline bool FourByFourTiles(const MaskedSparseMatrix<float>& m) {
  if (m.cols() % 4 != 0) return false;
  for (int r = 0; r < m.rows(); ++r) {
    for (int c = 0; c < m.cols(); ++c) {
      const int corner = m.mask()[(r / 4 * 4) * m.cols() + c / 4 * 4];
      if (m.mask()[r * m.cols() + c] != corner) return false;
    }
  }
  return true;
}

// The stored block columns of each block row, by increasing column. For
// 4 x 4 blocks, the tiles whose mask is 1. For 1 x 1 blocks, the elements
// whose mask is 1, and then, in a row whose count is not a multiple of 8,
// as many elements of mask 0 as make it one (or all there are), taken from
// the left: those are stored as zeros.
struct Stored {
  std::vector<int> column;  // block column
  std::vector<bool> zero;   // a filled-up element, stored as 0
};

inline std::vector<Stored> StoredBlocks(const MaskedSparseMatrix<float>& m,
                                        int block_size) {
  const int block_rows = (m.rows() + block_size - 1) / block_size;
  const int block_cols = m.cols() / block_size;
  std::vector<Stored> rows(static_cast<std::size_t>(block_rows));
  for (int i = 0; i < block_rows; ++i) {
    const int* mask = m.mask().data() + i * block_size * m.cols();
    int count = 0;
    for (int j = 0; j < block_cols; ++j) count += mask[j * block_size] == 1;
    int fill = block_size == 1 && count % 8 != 0 ? 8 - count % 8 : 0;
    for (int j = 0; j < block_cols; ++j) {
      const bool kept = mask[j * block_size] == 1;
      const bool filled = !kept && fill > 0;
      if (filled) --fill;
      if (kept || filled) {
        rows[i].column.push_back(j);
        rows[i].zero.push_back(filled);
      }
    }
  }
  return rows;
}

// The 4 x 4 product written out lane by lane, from the masked matrix. Block
// row i has two accumulators of eight lanes: lane l of p is row 4i + l / 4,
// lane l of q row 4i + 2 + l / 4, both for block column l % 4; every lane
// starts at its row's bias. Each stored block (mask 1 at its top-left
// element), by increasing block column, adds x[l % 4] * w[l] to lane l with
// one std::fma; values of rows past the matrix are 0. A row's result is
// (a0 + a1) + (a2 + a3) over its four lanes, then ReLU as v > 0 ? v : +0.
inline std::vector<float> LaneModel(const MaskedSparseMatrix<float>& m,
                                    const std::vector<float>& rhs,
                                    const std::vector<float>& bias,
                                    bool relu) {
  const int block_rows = (m.rows() + 3) / 4;
  const int block_cols = m.cols() / 4;
  auto value = [&m](int r, int c) {
    return r < m.rows() ? m.values()[r * m.cols() + c] : 0.f;
  };
  std::vector<float> out(4 * static_cast<std::size_t>(block_rows));
  for (int i = 0; i < block_rows; ++i) {
    float p[8];
    float q[8];
    for (int l = 0; l < 8; ++l) {
      p[l] = bias[4 * i + l / 4];
      q[l] = bias[4 * i + 2 + l / 4];
    }
    for (int j = 0; j < block_cols; ++j) {
      if (m.mask()[4 * i * m.cols() + 4 * j] != 1) continue;
      for (int l = 0; l < 8; ++l) {
        const float x = rhs[4 * j + l % 4];
        p[l] = std::fma(x, value(4 * i + l / 4, 4 * j + l % 4), p[l]);
        q[l] = std::fma(x, value(4 * i + 2 + l / 4, 4 * j + l % 4), q[l]);
      }
    }
    const float* rows[4] = {p, p + 4, q, q + 4};
    for (int r = 0; r < 4; ++r) {
      const float* a = rows[r];
      float v = (a[0] + a[1]) + (a[2] + a[3]);
      if (relu) v = v > 0 ? v : 0.0f;
      out[4 * i + r] = v;
    }
  }
  return out;
}

// The 1 x 1 product: each row's sum starts at 4 * bias[r] (a float product)
// and takes one std::fma per stored element (StoredBlocks, filled-up zeros
// included), by increasing column; then ReLU as v < 0 ? +0 : v, so NaN and
// -0 pass unchanged.
inline std::vector<float> ScalarModel(const MaskedSparseMatrix<float>& m,
                                      const std::vector<float>& rhs,
                                      const std::vector<float>& bias,
                                      bool relu) {
  const std::vector<Stored> stored = StoredBlocks(m, 1);
  std::vector<float> out(static_cast<std::size_t>(m.rows()));
  for (int r = 0; r < m.rows(); ++r) {
    float sum = 4.0f * bias[r];
    for (std::size_t k = 0; k < stored[r].column.size(); ++k) {
      const int c = stored[r].column[k];
      const float w = stored[r].zero[k] ? 0.f : m.values()[r * m.cols() + c];
      sum = std::fma(rhs[c], w, sum);
    }
    if (relu && sum < 0) sum = 0.0f;
    out[r] = sum;
  }
  return out;
}

}  // namespace spmm_bias_model

#endif  // TESTS_CPP_SPMM_BIAS_MODEL_H_
