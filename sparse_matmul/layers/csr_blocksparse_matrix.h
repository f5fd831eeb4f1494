// A block-sparse matrix in block compressed-sparse-row form, built from a
// masked dense matrix, and its product with a vector plus bias.
#ifndef SPARSE_MATMUL_LAYERS_CSR_BLOCKSPARSE_MATRIX_H_
#define SPARSE_MATMUL_LAYERS_CSR_BLOCKSPARSE_MATRIX_H_

#if !defined(__AVX2__) || !defined(__FMA__)
#error "the 4 x 4 product needs AVX2 and FMA: build with -mavx2 -mfma"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/spin_barrier.h"
#include "sparse_matmul/compute/thread_bounds.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/kernels/bf16_values.h"
#include "sparse_matmul/kernels/product_share.h"
#include "sparse_matmul/kernels/product_variants.h"
#include "sparse_matmul/layers/batch_layout.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {

// Used as CsrBlockSparseMatrix<float, float, short>: float block values, a
// float right-hand vector and 16-bit column steps.
//
// Storage. The stored blocks are numbered k = 0 .. K - 1 block row by block
// row, and within a block row by increasing block column j_k.
//  - weights_: block k's values at k * B .. k * B + B - 1 (B = block height x
//    block width), row-major inside the block. A 4 x 4 block is 64 bytes, so
//    every block starts on a 64-byte boundary.
//  - col_deltas_: entry k is (j_k - j_(k-1)) * block width * sizeof(RhsType)
//    bytes with j_(-1) = 0, the step from the previous stored block (also
//    across block rows, so it can be negative) to block k in a right-hand
//    vector. Steps are multiples of 4: their two low bits are zero. Then
//    max(2, nnz_multiple_ + 1) zeros.
//  - nnz_per_row_: stored blocks per block row, then two repeats of the last
//    count (zeros for a matrix without block rows).
//  - col_indices_: entry k is j_k; then zeros up to the length of
//    col_deltas_ plus block_rows_.
// The trailing zeros let the product read the step and block column one past
// a thread's last block.
template <typename WeightType, typename RhsType, typename DeltaType>
class CsrBlockSparseMatrix {
  static_assert(std::is_same<WeightType, float>::value &&
                    std::is_same<RhsType, float>::value,
                "the product is written for float values and vectors");
  static_assert(std::is_same<DeltaType, std::int16_t>::value,
                "the product kernels read 16-bit column steps");

 public:
  // No blocks, empty arrays and partition: a place to move a built matrix to.
  CsrBlockSparseMatrix() = default;

  // Builds the whole matrix from `m`, which is not changed: 4 x 4 blocks when
  // the mask is made of uniform 4 x 4 tiles, 1 x 1 blocks otherwise, and the
  // one-thread partition. Throws CheckError when a column step or a block
  // column does not fit DeltaType; no matrix is built then.
  explicit CsrBlockSparseMatrix(const MaskedSparseMatrix<WeightType>& m)
      : rows_(m.rows()), cols_(m.cols()), sparsity_(m.sparsity()) {
    const std::vector<int>& mask = m.mask();
    const int block_size =
        IsFourByFourUniform(mask, m.rows(), m.cols()) ? 4 : 1;
    block_width_ = block_size;
    block_height_ = block_size;
    nnz_multiple_ = block_size == 4 ? 1 : 8;

    // Filling up rows zeroes values, which happens for 1 x 1 blocks only:
    // they get a working copy, 4 x 4 blocks read m's values as they are.
    std::vector<WeightType> filled_values;
    if (nnz_multiple_ > 1) filled_values = m.values();
    const std::vector<WeightType>& values =
        nnz_multiple_ > 1 ? filled_values : m.values();

    block_rows_ = (rows_ + block_height_ - 1) / block_height_;
    rows_ = block_rows_ * block_height_;
    block_cols_ = cols_ / block_width_;

    // Each block is present according to the mask entry of its top-left
    // element.
    std::vector<int> block_mask(static_cast<std::size_t>(block_rows_) *
                                static_cast<std::size_t>(block_cols_));
    std::vector<std::int64_t> row_sums(static_cast<std::size_t>(block_rows_));
    for (int i = 0; i < block_rows_; ++i) {
      for (int j = 0; j < block_cols_; ++j) {
        const int entry =
            mask[ElementIndex(i * block_height_, j * block_width_)];
        block_mask[BlockIndex(i, j)] = entry;
        row_sums[static_cast<std::size_t>(i)] += entry;
      }
    }

    // Brings every non-empty block row up to a multiple of nnz_multiple_
    // blocks (where it has room) by adding zero blocks from the left; with
    // nnz_multiple_ 1 nothing is ever missing.
    for (int i = 0; i < block_rows_; ++i) {
      std::int64_t need =
          nnz_multiple_ - row_sums[static_cast<std::size_t>(i)] % nnz_multiple_;
      if (need >= nnz_multiple_) continue;
      for (int j = 0; j < block_cols_ && need > 0; ++j) {
        int& entry = block_mask[BlockIndex(i, j)];
        if (entry != 0) continue;
        entry = 1;
        ZeroBlock(i, j, &filled_values);
        --need;
      }
    }

    std::vector<int> counts;
    std::vector<int> columns;
    std::vector<WeightType> stored;
    MaskAndWeightsToCsr(block_mask, values, &counts, &columns, &stored);

    const int trailing = std::max(2, nnz_multiple_ + 1);
    std::vector<DeltaType> deltas;
    deltas.reserve(columns.size() + static_cast<std::size_t>(trailing));
    int previous = 0;
    for (const int column : columns) {
      const int step = (column - previous) * block_width_;
      const std::int64_t diff =
          static_cast<std::int64_t>(sizeof(RhsType)) * step;
      SPARSE_CHECK(diff < std::numeric_limits<DeltaType>::max())
          << "delta between column indices in bytes " << diff
          << " exceeded the maximum size of the DeltaType "
          << std::numeric_limits<DeltaType>::max();
      SPARSE_CHECK(diff >= std::numeric_limits<DeltaType>::min())
          << "delta between column indices in bytes " << diff
          << " is below the minimum of the DeltaType "
          << std::numeric_limits<DeltaType>::min();
      SPARSE_CHECK(column <= std::numeric_limits<DeltaType>::max())
          << "block column " << column
          << " exceeded the maximum size of the DeltaType "
          << std::numeric_limits<DeltaType>::max();
      deltas.push_back(static_cast<DeltaType>(diff));
      previous = column;
    }
    deltas.insert(deltas.end(), static_cast<std::size_t>(trailing),
                  DeltaType{0});

    const int last_count = counts.empty() ? 0 : counts.back();
    counts.push_back(last_count);
    counts.push_back(last_count);

    weights_ = CacheAlignedVector<WeightType>(stored);
    col_deltas_ = CacheAlignedVector<DeltaType>(deltas);
    nnz_per_row_ = CacheAlignedVector<int>(counts);

    // The block column of every stored block, recovered from the steps: the
    // running sum of the steps, in floats, is the block's first column.
    std::vector<DeltaType> indices(
        static_cast<std::size_t>(col_deltas_.rows()) +
            static_cast<std::size_t>(block_rows_),
        DeltaType{0});
    int column = 0;
    std::size_t k = 0;
    for (int i = 0; i < block_rows_; ++i) {
      for (int b = 0; b < nnz_per_row_[i]; ++b, ++k) {
        column += col_deltas_[k] / static_cast<int>(sizeof(RhsType));
        indices[k] = static_cast<DeltaType>(column / block_width_);
      }
    }
    col_indices_ = CacheAlignedVector<DeltaType>(indices);

    block_starts_.assign(1, 0);
    for (int i = 0; i < block_rows_; ++i) {
      block_starts_.push_back(block_starts_.back() + nnz_per_row_[i]);
    }

    product_variant_ =
        FastestVariant(ProductVariants(), block_width_, matmul_);
    batch_product_variant_ =
        FastestVariant(BatchProductVariants(), block_width_, matmul_);
    CHECK(product_variant_ != nullptr && batch_product_variant_ != nullptr)
        << "no product kernel for " << block_width_ << " x " << block_height_
        << " blocks";

    Partition(1);
  }

  // Takes over `other`'s arrays and partition. `other` keeps its sizes but is
  // left with empty arrays and, like a default matrix, a partition for no
  // threads (so its product throws instead of reading the missing arrays); it
  // is only fit for destruction or reassignment.
  CsrBlockSparseMatrix& operator=(CsrBlockSparseMatrix&& other) {
    if (this == &other) return *this;
    nnz_multiple_ = other.nnz_multiple_;
    rows_ = other.rows_;
    cols_ = other.cols_;
    block_rows_ = other.block_rows_;
    block_cols_ = other.block_cols_;
    sparsity_ = other.sparsity_;
    block_width_ = other.block_width_;
    block_height_ = other.block_height_;
    num_threads_ = other.num_threads_;
    weights_ = std::move(other.weights_);
    col_deltas_ = std::move(other.col_deltas_);
    nnz_per_row_ = std::move(other.nnz_per_row_);
    col_indices_ = std::move(other.col_indices_);
    matmul_ = other.matmul_;
    thread_bounds_ = std::move(other.thread_bounds_);
    block_starts_ = std::move(other.block_starts_);
    row_order_ = std::move(other.row_order_);
    product_variant_ = other.product_variant_;
    batch_product_variant_ = other.batch_product_variant_;
    bf16_weights_ = std::move(other.bf16_weights_);
    compact_variant_ = other.compact_variant_;
    compact_batch_variant_ = other.compact_batch_variant_;
    other.compact_variant_ = nullptr;
    other.compact_batch_variant_ = nullptr;
    other.num_threads_ = 0;
    return *this;
  }

  // Converts a block mask (block_rows_ x block_cols_, row-major; 1 marks a
  // stored block) and the row-major values of the whole matrix into the
  // stored blocks per block row, the block column of each stored block and
  // the stored values block by block. Elements past the end of `values` (the
  // missing rows of a partial last block row) are stored as 0.
  void MaskAndWeightsToCsr(const std::vector<int>& mask,
                           const std::vector<WeightType>& values,
                           std::vector<int>* nnz_per_row,
                           std::vector<int>* col_indices,
                           std::vector<WeightType>* weights) const {
    std::vector<int> totals(1, 0);
    int total = 0;
    if (block_width_ == 1 && block_height_ == 1) {
      for (int i = 0; i < rows_; ++i) {
        for (int j = 0; j < cols_; ++j) {
          const std::size_t index = ElementIndex(i, j);
          if (mask[index] != 1) continue;
          ++total;
          col_indices->push_back(j);
          weights->push_back(values[index]);
        }
        totals.push_back(total);
      }
    } else if (block_width_ == 4 && block_height_ == 4) {
      for (int i = 0; i < block_rows_; ++i) {
        for (int j = 0; j < block_cols_; ++j) {
          if (mask[BlockIndex(i, j)] != 1) continue;
          col_indices->push_back(j);
          ++total;
          for (int r = 0; r < block_height_; ++r) {
            for (int c = 0; c < block_width_; ++c) {
              const std::size_t index = ElementIndex(
                  i * block_height_ + r, j * block_width_ + c);
              weights->push_back(index < values.size() ? values[index]
                                                       : WeightType{0});
            }
          }
        }
        totals.push_back(total);
      }
    }
    for (std::size_t i = 1; i < totals.size(); ++i) {
      nnz_per_row->push_back(totals[i] - totals[i - 1]);
    }
  }

  // Re-partitions the block rows for `num_threads` threads (glog fatal check
  // when it is not positive); thread t then calls SpMM_bias with tid t.
  void PrepareForThreads(int num_threads) {
    CHECK(nnz_per_row_.rows() >= static_cast<std::uint64_t>(block_rows_))
        << "a moved-from matrix cannot be partitioned";
    Partition(num_threads);
  }

  // out = this * rhs + 4 * bias for the output rows of thread `tid`, then
  // ReLU when `relu` is set; waits on `barrier` afterwards when one is given.
  // `bias` holds a quarter of the layer's bias (see below). Throws CheckError,
  // writing nothing, when tid is not a thread of the partition, rhs does not
  // hold cols() values or out or bias hold fewer than rows().
  //
  // 4 x 4 blocks: each output row r of a block row has four partial sums, one
  // per column of the block. Every partial sum starts at bias[r] and takes
  // one fused multiply-add per stored block, in storage order; the row's
  // result is (a0 + a1) + (a2 + a3), then ReLU as v > 0 ? v : +0. Hence the
  // factor 4. Other blocks (1 x 1): one sum per row starting at 4 * bias[r];
  // ReLU turns negative sums into +0 and lets NaN and -0 pass.
  //
  // The arithmetic is the same whichever kernel runs it (product_variant(),
  // the fastest the processor offers, chosen when the matrix is built), so
  // results are bit-identical on every processor and for every partition.
  void SpMM_bias(const CacheAlignedVector<RhsType>& rhs,
                 const CacheAlignedVector<WeightType>& bias,
                 CacheAlignedVector<WeightType>* out, bool relu = false,
                 int tid = 0, SpinBarrier* barrier = nullptr) const {
    SPARSE_CHECK_LT(tid, num_threads_);
    SPARSE_CHECK_EQ(rhs.rows(), cols_);
    SPARSE_CHECK_GE(out->rows(), rows_);
    SPARSE_CHECK_GE(tid, 0);
    SPARSE_CHECK_GE(bias.rows(), rows_);

    const ProductShare share = Share(tid);
    if (share.num_rows > 0) {
      // Every block row's four outputs start at a multiple of 16 bytes of
      // the 64-byte-aligned output.
      SingleKernel()(share, rhs.data(), bias.data(), out->data(), relu);
    }
    if (barrier != nullptr) barrier->barrier();
  }

  // The batched product: for each of `num_streams` right-hand vectors, the
  // output rows of thread `tid` of out = this * rhs + 4 * bias, then ReLU
  // when `relu` is set, each stream bit-identical to SpMM_bias of that
  // stream alone. rhs and out are batches in the layout of batch_layout.h
  // (element i of stream s at (i / 4 * num_streams + s) * 4 + i % 4), rhs of
  // cols() elements, out of rows() elements; the padding of a last partial
  // quad is neither read nor written. Both may be longer than that (room for
  // more streams); the elements past the batch are left as they were. Waits
  // on `barrier` afterwards when one is given. Throws CheckError, writing
  // nothing, when tid is not a thread of the partition, num_streams is
  // negative, or rhs, out or bias are too short.
  void SpMM_bias_batch(const CacheAlignedVector<RhsType>& rhs,
                       const CacheAlignedVector<WeightType>& bias,
                       CacheAlignedVector<WeightType>* out, int num_streams,
                       bool relu = false, int tid = 0,
                       SpinBarrier* barrier = nullptr) const {
    SPARSE_CHECK_LT(tid, num_threads_);
    SPARSE_CHECK_GE(tid, 0);
    SPARSE_CHECK_GE(num_streams, 0);
    SPARSE_CHECK_GE(rhs.rows(), BatchLength(cols_, num_streams));
    SPARSE_CHECK_GE(out->rows(), BatchLength(rows_, num_streams));
    SPARSE_CHECK_GE(bias.rows(), rows_);

    const ProductShare share = Share(tid);
    if (share.num_rows > 0 && num_streams > 1) {
      const BatchProductVariant* variant =
          compact_batch_variant_ != nullptr ? compact_batch_variant_
                                            : batch_product_variant_;
      variant->kernel(share, rhs.data(), bias.data(), out->data(),
                      num_streams, relu);
    } else if (share.num_rows > 0 && num_streams == 1) {
      // A batch of one stream is laid out as the plain vector: the
      // single-vector kernel, with its rows in flight together, runs it.
      SingleKernel()(share, rhs.data(), bias.data(), out->data(), relu);
    }
    if (barrier != nullptr) barrier->barrier();
  }

  // Compact storage: every stored value rounded to the nearest bfloat16
  // (bf16_values.h) and kept also as bfloat16, which the products then read:
  // half the bytes through the caches. Float kernels (the batched product of
  // 1 x 1 blocks) read the rounded floats, so every kernel gives the same
  // results. There is no way back: the values before rounding are
  // gone. MakeCompact(Bf16Values()) in two steps, for a caller that makes
  // several matrices compact at once: Bf16Values() allocates (std::bad_alloc)
  // and changes nothing, MakeCompact(values) allocates nothing.
  CacheAlignedVector<short> Bf16Values() const {
    const std::size_t count = weights_.rows();
    CacheAlignedVector<short> bf16(count);
    std::uint16_t* const out = reinterpret_cast<std::uint16_t*>(bf16.data());
    for (std::size_t i = 0; i < count; ++i) {
      // 4 x 4 blocks are stored in the order the compact kernel widens.
      const std::size_t from =
          block_width_ == 4 ? i - i % 16 + kBf16BlockOrder[i % 16] : i;
      out[i] = ToBf16(weights_[from]);
    }
    return bf16;
  }
  void MakeCompact(CacheAlignedVector<short>&& values) {
    SPARSE_CHECK_EQ(values.rows(), weights_.rows());
    const ProductVariant* variant =
        FastestVariant(CompactProductVariants(), block_width_, matmul_);
    SPARSE_CHECK(variant != nullptr)
        << "no compact product kernel for " << block_width_ << " x "
        << block_height_ << " blocks";
    for (std::size_t i = 0; i < weights_.rows(); ++i) {
      weights_[i] = RoundedToBf16(weights_[i]);
    }
    bf16_weights_ = std::move(values);
    compact_variant_ = variant;
    compact_batch_variant_ = FastestVariant(CompactBatchProductVariants(),
                                            block_width_, matmul_);
  }
  void MakeCompact() {
    if (!compact()) MakeCompact(Bf16Values());
  }
  // Back to the float kernels, over the rounded values.
  void DropCompact() {
    bf16_weights_ = CacheAlignedVector<short>();
    compact_variant_ = nullptr;
    compact_batch_variant_ = nullptr;
  }
  bool compact() const { return compact_variant_ != nullptr; }
  // The compact kernels, when compact() (the batched one when the block
  // shape has one); null otherwise.
  const ProductVariant* compact_variant() const { return compact_variant_; }
  const BatchProductVariant* compact_batch_variant() const {
    return compact_batch_variant_;
  }

  // The kernels the products run. Replacing them (by another variant for the
  // same block shape that this processor can run; CheckError otherwise)
  // changes nothing but speed: it is for comparing the kernels.
  const ProductVariant& product_variant() const { return *product_variant_; }
  const BatchProductVariant& batch_product_variant() const {
    return *batch_product_variant_;
  }
  void set_product_variant(const ProductVariant& variant) {
    CheckVariant(variant);
    product_variant_ = &variant;
  }
  void set_batch_product_variant(const BatchProductVariant& variant) {
    CheckVariant(variant);
    batch_product_variant_ = &variant;
  }

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int block_rows() const { return block_rows_; }
  int block_cols() const { return block_cols_; }
  int block_width() const { return block_width_; }
  int block_height() const { return block_height_; }
  int nnz_multiple() const { return nnz_multiple_; }
  int num_threads() const { return num_threads_; }
  float sparsity() const { return sparsity_; }
  const CacheAlignedVector<WeightType>& weights() const { return weights_; }
  const CacheAlignedVector<DeltaType>& col_deltas() const {
    return col_deltas_;
  }
  const CacheAlignedVector<int>& nnz_per_row() const { return nnz_per_row_; }
  const CacheAlignedVector<DeltaType>& col_indices() const {
    return col_indices_;
  }
  const ThreadBounds& thread_bounds() const { return thread_bounds_; }
  const MatmulBase& matmul() const { return matmul_; }
  // Index of each block row's first stored block, then the number of stored
  // blocks (block_rows() + 1 entries).
  const std::vector<int>& block_starts() const { return block_starts_; }
  // For each thread t, entries [row_starts[t], row_starts[t + 1]) hold t's
  // block rows by non-increasing stored-block count (equal counts in row
  // order): the order the four-row kernels take them in.
  const std::vector<int>& row_order() const { return row_order_; }

 private:
  // Whether every 4 x 4 tile of the mask is uniform (tiles of a partial last
  // block row are tested on the rows that exist). An empty matrix is.
  static bool IsFourByFourUniform(const std::vector<int>& mask, int rows,
                                  int cols) {
    if (cols % 4 != 0) return false;
    const std::size_t width = static_cast<std::size_t>(cols);
    for (int i = 0; i < (rows + 3) / 4; ++i) {
      for (int j = 0; j < cols / 4; ++j) {
        const std::size_t corner = 4 * static_cast<std::size_t>(i) * width +
                                   4 * static_cast<std::size_t>(j);
        const int top_left = mask[corner];
        for (std::size_t r = 0; r < 4; ++r) {
          for (std::size_t c = 0; c < 4; ++c) {
            const std::size_t index = corner + r * width + c;
            if (index < mask.size() && mask[index] != top_left) return false;
          }
        }
      }
    }
    return true;
  }

  // Row-major index of element (row, col) of the masked matrix.
  std::size_t ElementIndex(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
           static_cast<std::size_t>(col);
  }
  std::size_t BlockIndex(int block_row, int block_col) const {
    return static_cast<std::size_t>(block_row) *
               static_cast<std::size_t>(block_cols_) +
           static_cast<std::size_t>(block_col);
  }

  // Sets the elements of block (i, j) that exist to 0.
  void ZeroBlock(int i, int j, std::vector<WeightType>* values) const {
    for (int r = 0; r < block_height_; ++r) {
      for (int c = 0; c < block_width_; ++c) {
        const std::size_t index =
            ElementIndex(i * block_height_ + r, j * block_width_ + c);
        if (index < values->size()) (*values)[index] = WeightType{0};
      }
    }
  }

  // The partition's work unit: the number of block rows whose outputs fill
  // one 64-byte line (4 for 4 x 4 blocks, 16 for 1 x 1), so that threads
  // never write into the same line.
  int UnitRows() const {
    const unsigned bytes = 4u * static_cast<unsigned>(block_height_);
    return bytes != 0 && bytes <= 64u ? static_cast<int>(64u / bytes) : 1;
  }

  // Splits the block rows among `num_threads` threads and orders each
  // share's block rows for the four-row kernels.
  void Partition(int num_threads) {
    thread_bounds_.PrepareForThreads(block_width_, block_height_, num_threads,
                                     UnitRows(), block_rows_,
                                     nnz_per_row_.data());
    num_threads_ = num_threads;
    const std::vector<int>& starts = thread_bounds_.row_starts();
    row_order_.resize(static_cast<std::size_t>(block_rows_));
    for (int t = 0; t < num_threads; ++t) {
      const auto first = row_order_.begin() + starts[t];
      const auto last = row_order_.begin() + starts[t + 1];
      for (int r = starts[t]; r < starts[t + 1]; ++r) row_order_[r] = r;
      std::stable_sort(first, last, [this](int a, int b) {
        return nnz_per_row_[a] > nnz_per_row_[b];
      });
    }
  }

  // What the kernels read for thread `tid`'s share.
  ProductShare Share(int tid) const {
    const int first = thread_bounds_.row_starts()[tid];
    const int num = thread_bounds_.row_starts()[tid + 1] - first;
    DCHECK(num <= 0 ||
           block_starts_[first] == thread_bounds_.nnz_starts()[tid]);
    return {weights_.data(),
            col_deltas_.data(),
            col_indices_.data(),
            nnz_per_row_.data(),
            block_starts_.data(),
            row_order_.data() + first,
            first,
            num,
            reinterpret_cast<const std::uint16_t*>(bf16_weights_.data())};
  }

  ProductFn SingleKernel() const {
    return (compact_variant_ != nullptr ? compact_variant_ : product_variant_)
        ->kernel;
  }

  template <typename Fn>
  void CheckVariant(const KernelVariant<Fn>& variant) const {
    SPARSE_CHECK(variant.block_size == block_width_)
        << "the kernel " << variant.name << " is for " << variant.block_size
        << " x " << variant.block_size << " blocks, the matrix has "
        << block_width_ << " x " << block_height_;
    SPARSE_CHECK(IsaUsable(variant.isa, matmul_))
        << "the kernel " << variant.name << " needs " << IsaName(variant.isa)
        << ", which this processor lacks";
  }

  int nnz_multiple_ = 0;
  int rows_ = 0;
  int cols_ = 0;
  int block_rows_ = 0;
  int block_cols_ = 0;
  float sparsity_ = 0.f;
  int block_width_ = 0;
  int block_height_ = 0;
  int num_threads_ = 0;
  CacheAlignedVector<WeightType> weights_;
  CacheAlignedVector<DeltaType> col_deltas_;
  CacheAlignedVector<int> nnz_per_row_;
  CacheAlignedVector<DeltaType> col_indices_;
  MatmulBase matmul_;
  ThreadBounds thread_bounds_;
  std::vector<int> block_starts_;
  std::vector<int> row_order_;
  const ProductVariant* product_variant_ = nullptr;
  const BatchProductVariant* batch_product_variant_ = nullptr;
  CacheAlignedVector<short> bf16_weights_;  // empty unless compact()
  const ProductVariant* compact_variant_ = nullptr;
  const BatchProductVariant* compact_batch_variant_ = nullptr;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_LAYERS_CSR_BLOCKSPARSE_MATRIX_H_
