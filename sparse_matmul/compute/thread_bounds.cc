#include "sparse_matmul/compute/thread_bounds.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <glog/logging.h>

namespace csrblocksparse {

void ThreadBounds::PrepareForThreads(int block_width, int block_height,
                                     int num_threads, int unit_rows,
                                     int block_rows, const int* nnz_per_row) {
  CHECK_GT(num_threads, 0);
  block_width_ = block_width;
  block_height_ = block_height;
  ComputeThreadSplitPoints(num_threads, unit_rows, block_rows, nnz_per_row);

  weight_starts_.clear();
  nnz_starts_.clear();
  bias_starts_.clear();
  weight_starts_.reserve(row_starts_.size());
  nnz_starts_.reserve(row_starts_.size());
  bias_starts_.reserve(row_starts_.size());

  // Running sums over the block rows below the current split point. Split
  // points never decrease, so each block row is visited once; an empty share
  // repeats the previous sums.
  int values = 0;
  int blocks = 0;
  int rows = 0;
  int previous = 0;
  for (const int split : row_starts_) {
    if (split > previous) {
      for (int r = previous; r < split; ++r) {
        blocks += nnz_per_row[r];
        values += nnz_per_row[r] * block_width_ * block_height_;
      }
      rows += (split - previous) * block_height_;
      previous = split;
    }
    weight_starts_.push_back(values);
    nnz_starts_.push_back(blocks);
    bias_starts_.push_back(rows);
  }
}

void ThreadBounds::ComputeThreadSplitPoints(int num_threads, int unit_rows,
                                            int block_rows,
                                            const int* nnz_per_row) {
  DCHECK_GE(block_rows, 0);
  DCHECK_GE(unit_rows, 1);
  row_starts_.assign(1, 0);

  // With fewer block rows than threads times units, shrink the unit so that
  // every thread can get some rows.
  if (static_cast<std::int64_t>(num_threads) * unit_rows > block_rows) {
    unit_rows = std::max(block_rows / num_threads, 1);
  }
  const int units = block_rows / unit_rows + (block_rows % unit_rows != 0);

  // cum[k] is the work of the first k units. Every unit, the partial last one
  // included, is charged 2 * unit_rows, so cum is strictly increasing.
  std::vector<int> cum(static_cast<std::size_t>(units) + 1);
  cum[0] = 0;
  for (int k = 0; k < units; ++k) {
    int work = 2 * unit_rows;
    const int begin = k * unit_rows;
    const int end = static_cast<int>(std::min<std::int64_t>(
        static_cast<std::int64_t>(begin) + unit_rows, block_rows));
    for (int r = begin; r < end; ++r) work += nnz_per_row[r];
    cum[k + 1] = cum[k] + work;
  }
  const int total = cum[units];

  int previous_k = 0;
  for (int t = 1; t <= num_threads; ++t) {
    const int target =
        static_cast<int>(static_cast<std::int64_t>(t) * total / num_threads);
    const int k = static_cast<int>(
        std::lower_bound(cum.begin(), cum.end(), target) - cum.begin());
    // A partial last unit heavier than a thread's share puts k * unit_rows
    // past the end for a thread other than the last; clamping keeps the split
    // points non-decreasing and within [0, block_rows].
    const int split =
        t == num_threads
            ? block_rows
            : static_cast<int>(std::min<std::int64_t>(
                  static_cast<std::int64_t>(k) * unit_rows, block_rows));
    VLOG(2) << "tid=" << t - 1 << " num rows=" << split - row_starts_.back()
            << " work=" << cum[k] - cum[previous_k];
    row_starts_.push_back(split);
    previous_k = k;
  }
  VLOG(2) << "total rows=" << block_rows << " total work=" << total;
}

}  // namespace csrblocksparse
