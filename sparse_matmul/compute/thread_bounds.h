#ifndef SPARSE_MATMUL_COMPUTE_THREAD_BOUNDS_H_
#define SPARSE_MATMUL_COMPUTE_THREAD_BOUNDS_H_

#include <vector>

namespace csrblocksparse {

// Divides the block rows of a block-sparse matrix among worker threads so that
// each thread gets about the same work, and records for every thread where its
// share begins in the matrix's arrays. All four vectors hold num_threads + 1
// entries: entry t is thread t's start, entry t + 1 its end.
class ThreadBounds {
 public:
  ThreadBounds() = default;

  // Splits `block_rows` block rows, with `nnz_per_row[r]` stored blocks of
  // `block_height` x `block_width` in block row r, among `num_threads` threads
  // and fills every field from scratch. `unit_rows` is the number of block
  // rows that fill one output cache line; all split points but the last are
  // multiples of it. Requires block_rows >= 0, unit_rows >= 1 and
  // block_rows entries in nnz_per_row.
  void PrepareForThreads(int block_width, int block_height, int num_threads,
                         int unit_rows, int block_rows, const int* nnz_per_row);

  // Fills row_starts() only. Work is counted per unit of `unit_rows` block
  // rows as 2 * unit_rows plus the unit's stored blocks.
  void ComputeThreadSplitPoints(int num_threads, int unit_rows, int block_rows,
                                const int* nnz_per_row);

  // Split points in block rows: 0, ..., block_rows.
  const std::vector<int>& row_starts() const { return row_starts_; }
  // Stored values (floats) before each split point: index into the weights.
  const std::vector<int>& weight_starts() const { return weight_starts_; }
  // Stored blocks before each split point: index into the column steps.
  const std::vector<int>& nnz_starts() const { return nnz_starts_; }
  // Output rows before each split point: index into the bias and the output.
  const std::vector<int>& bias_starts() const { return bias_starts_; }

  int block_width() const { return block_width_; }
  int block_height() const { return block_height_; }

 private:
  int block_width_ = 0;
  int block_height_ = 0;
  std::vector<int> row_starts_;
  std::vector<int> weight_starts_;
  std::vector<int> nnz_starts_;
  std::vector<int> bias_starts_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_THREAD_BOUNDS_H_
