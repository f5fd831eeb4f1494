#include "tavrel_mod/recurrent_layer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "sparse_matmul/compute/thread_bounds.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"

namespace tavrel {
namespace {

// A layer's rows as a dense row-major matrix and its 0/1 mask.
struct DenseRows {
  int rows;
  int cols;
  std::vector<float> values;
  std::vector<int> mask;

  DenseRows(int r, int c)
      : rows(r),
        cols(c),
        values(static_cast<std::size_t>(r) * c, 0.f),
        mask(static_cast<std::size_t>(r) * c, 0) {}
};

// Copies rows [first_row, first_row + count) of `layer` (both multiples of
// its block height) into rows from `to_row` on of `out`: every stored
// value, and a mask of 1 wherever the layer stores one (the zeros a 1 x 1
// layer fills its rows up with included), so that the rows built from `out`
// store exactly the same entries in the same order.
void CopyRows(const Layer& layer, int first_row, int count, int to_row,
              DenseRows* out) {
  const int size = layer.block_height();
  const int* counts = layer.nnz_per_row().data();
  const short* columns = layer.col_indices().data();
  const float* weights = layer.weights().data();
  int block = 0;
  const int first_block_row = first_row / size;
  for (int i = 0; i < first_block_row; ++i) block += counts[i];
  for (int i = first_block_row; i < (first_row + count) / size; ++i) {
    for (int b = 0; b < counts[i]; ++b, ++block) {
      const int column = columns[block] * size;
      for (int r = 0; r < size; ++r) {
        const std::size_t row = static_cast<std::size_t>(
            to_row + i * size + r - first_row);
        for (int c = 0; c < size; ++c) {
          const std::size_t index = row * out->cols + column + c;
          out->values[index] = weights[block * size * size + r * size + c];
          out->mask[index] = 1;
        }
      }
    }
  }
}

Layer BuildLayer(const DenseRows& rows) {
  const csrblocksparse::MaskedSparseMatrix<float> masked(
      rows.rows, rows.cols, rows.mask.data(), rows.values.data());
  return Layer(masked);
}

}  // namespace

RecurrentLayer::RecurrentLayer(Layer whole, int num_threads,
                               const StepCosts& costs)
    : hidden_size_(whole.cols()), block_size_(whole.block_height()) {
  splits_ = {0, hidden_size_};
  slices_ = std::vector<Layer>(1);
  slices_[0] = std::move(whole);
  if (num_threads != 1) *this = Divided(num_threads, costs);
}

void RecurrentLayer::MakeCompact() {
  // Threads that own no element have an empty slice, left as it is.
  const int threads = num_threads();
  std::vector<csrblocksparse::CacheAlignedVector<short>> values(slices_.size());
  for (int t = 0; t < threads; ++t) {
    if (elements(t) > 0) values[t] = slices_[t].Bf16Values();
  }
  for (int t = 0; t < threads; ++t) {
    if (elements(t) > 0 && !slices_[t].compact()) {
      slices_[t].MakeCompact(std::move(values[t]));
    }
  }
}

void RecurrentLayer::DropCompact() {
  for (Layer& slice : slices_) slice.DropCompact();
}

RecurrentLayer RecurrentLayer::Divided(int num_threads,
                                       const StepCosts& costs) const {
  const int h = hidden_size_;
  const int size = block_size_;
  const int block_rows = h / size;
  // Units of 16 elements, never shrunk: threads beyond the units there are
  // get no elements. The first unit is thread 0's extra work, placed before
  // the elements so that the library's division gives thread 0 that much
  // less of them.
  const int unit_rows = 16 / size;
  std::vector<int> work(static_cast<std::size_t>(unit_rows + block_rows), 0);
  work[0] = costs.thread0_extra;
  for (int i = unit_rows; i < unit_rows + block_rows; ++i) {
    work[i] = costs.per_element * size;
  }
  for (int t = 0; t < this->num_threads(); ++t) {
    const int n = elements(t) / size;
    const int first = first_element(t) / size;
    for (int gate = 0; gate < 3 && n > 0; ++gate) {
      for (int j = 0; j < n; ++j) {
        work[unit_rows + first + j] +=
            size * size * slices_[t].nnz_per_row()[gate * n + j];
      }
    }
  }
  const int sharing = std::max(1, std::min(num_threads, block_rows / unit_rows));
  csrblocksparse::ThreadBounds bounds;
  bounds.ComputeThreadSplitPoints(sharing, unit_rows, unit_rows + block_rows,
                                  work.data());
  std::vector<int> splits;
  for (const int split : bounds.row_starts()) {
    splits.push_back(std::max(0, split - unit_rows) * size);
  }
  splits.resize(static_cast<std::size_t>(num_threads) + 1, h);

  RecurrentLayer divided;
  divided.hidden_size_ = h;
  divided.block_size_ = size;
  divided.slices_ = std::vector<Layer>(static_cast<std::size_t>(num_threads));
  std::vector<Layer>& slices = divided.slices_;
  for (int t = 0; t < num_threads; ++t) {
    const int first = splits[t];
    const int n = splits[t + 1] - first;
    if (n == 0) continue;
    for (const bool spare : {false, true}) {
      DenseRows rows(3 * n + (spare ? 1 : 0), h);
      for (int gate = 0; gate < 3; ++gate) {
        for (int s = 0; s < this->num_threads(); ++s) {
          const int lo = std::max(first, first_element(s));
          const int hi = std::min(first + n, first_element(s) + elements(s));
          if (lo >= hi) continue;
          CopyRows(slices_[s], gate * elements(s) + lo - first_element(s),
                   hi - lo, gate * n + lo - first, &rows);
        }
      }
      // A 1 x 1 layer's rows can look like whole 4 x 4 tiles once cut out
      // of it, and would then be stored, and summed, as 4 x 4 blocks. A
      // spare last row with one stored zero in a tile of its own keeps them
      // in 1 x 1 blocks; its output is never read.
      if (spare) rows.mask[static_cast<std::size_t>(3 * n) * h] = 1;
      slices[t] = BuildLayer(rows);
      if (slices[t].block_height() == size) break;
    }
  }
  divided.splits_ = std::move(splits);
  return divided;
}

Vector RecurrentLayer::SliceRows(const Vector& whole, int tid) const {
  const int n = elements(tid);
  const int h = hidden_size_;
  Vector part(static_cast<std::uint64_t>(n == 0 ? 0 : slices_[tid].rows()));
  for (std::uint64_t k = 0; k < part.rows(); ++k) part[k] = 0.f;
  for (int gate = 0; gate < 3; ++gate) {
    for (int j = 0; j < n; ++j) {
      part[gate * n + j] = whole[gate * h + first_element(tid) + j];
    }
  }
  return part;
}

}  // namespace tavrel
