/*
 * Runs a gated recurrence forward over whole sequences and carries its gradient back, with one
 * weight matrix stored twice: as given for the forward product, transposed for the backward one.
 * The constructor builds both copies and the biases, which the two passes only read. Forward makes
 * each state from the one before, so its steps ascend; Backward descends and passes its result
 * from step to step through `carry`. Both convert between the caller's row-major arrays and the
 * batch layout around every product.
 */
#include "tavrel_mod/training_recurrence.h"

#include <cstring>
#include <vector>

#include "sparse_matmul/check.h"
#include "sparse_matmul/layers/batch_layout.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "tavrel_mod/step_phases.h"

namespace tavrel {
namespace {

// The rows x cols row-major `values` (read through strides, so a transposed
// view works as well) as a layer of the 4 x 4 blocks holding a nonzero.
Layer BlocksHoldingValues(int rows, int cols, const float* values,
                          std::int64_t row_stride, std::int64_t col_stride) {
  const std::size_t count =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  std::vector<float> dense(count);
  std::vector<int> mask(count, 0);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      dense[static_cast<std::size_t>(i) * cols + j] =
          values[i * row_stride + j * col_stride];
    }
  }
  // rows and cols must be multiples of 4: the loops below visit all 16 cells of a block without a
  // bounds check.
  for (int bi = 0; bi < rows; bi += 4) {
    for (int bj = 0; bj < cols; bj += 4) {
      bool held = false;
      for (int r = bi; r < bi + 4; ++r) {
        for (int c = bj; c < bj + 4; ++c) {
          held = held || dense[static_cast<std::size_t>(r) * cols + c] != 0.f;
        }
      }
      if (!held) continue;
      // The whole block is marked, zeros included, so a single nonzero keeps all 16 values.
      for (int r = bi; r < bi + 4; ++r) {
        for (int c = bj; c < bj + 4; ++c) {
          mask[static_cast<std::size_t>(r) * cols + c] = 1;
        }
      }
    }
  }
  const csrblocksparse::MaskedSparseMatrix<float> masked(
      rows, cols, mask.data(), dense.data());
  return Layer(masked);
}

// Vectors of `width` (a multiple of 4) for each of `streams` streams, one
// after another, into the batch layout, and back.
void ToBatch(const float* rows, int width, int streams, float* batch) {
  for (int s = 0; s < streams; ++s) {
    for (int q = 0; q < width / 4; ++q) {
      // A group of four values of one stream is contiguous in both layouts, so it moves in one
      // copy. With width 8, the second group of stream 1 starts at rows + 12.
      std::memcpy(batch + csrblocksparse::BatchIndex(4 * q, s, streams),
                  rows + static_cast<std::int64_t>(s) * width + 4 * q,
                  4 * sizeof(float));
    }
  }
}

void FromBatch(const float* batch, int width, int streams, float* rows) {
  for (int s = 0; s < streams; ++s) {
    for (int q = 0; q < width / 4; ++q) {
      std::memcpy(rows + static_cast<std::int64_t>(s) * width + 4 * q,
                  batch + csrblocksparse::BatchIndex(4 * q, s, streams),
                  4 * sizeof(float));
    }
  }
}

}  // namespace

TrainingRecurrence::TrainingRecurrence(int hidden_size, const float* weight,
                                       const float* bias)
    : hidden_size_(hidden_size) {
  SPARSE_CHECK(hidden_size > 0 && hidden_size % 4 == 0)
      << "hidden size must be a positive multiple of 4, got " << hidden_size;
  const int h = hidden_size;
  layer_ = BlocksHoldingValues(3 * h, h, weight, h, 1);
  // Strides 1 and h read the weights by column: with h = 4, entry (1, 6) of the transpose is
  // weight[1 + 6 * 4], which is row 6, column 1.
  transposed_ = BlocksHoldingValues(h, 3 * h, weight, 1, h);
  quarter_bias_ = Vector(static_cast<std::uint64_t>(3 * h));
  // A bias of 2 is stored as 0.5 and enters the product's result as 2 again.
  for (int k = 0; k < 3 * h; ++k) quarter_bias_[k] = 0.25f * bias[k];
  zero_bias_ = Vector(static_cast<std::uint64_t>(h));
  for (int k = 0; k < h; ++k) zero_bias_[k] = 0.f;
}

void TrainingRecurrence::Forward(std::int64_t steps, int streams,
                                 const float* x, float* a, float* gates,
                                 float* candidate, float* out) const {
  const int h = hidden_size_;
  const std::int64_t width = 3 * h;
  Vector state(csrblocksparse::BatchLength(h, streams));
  Vector recurrent(csrblocksparse::BatchLength(3 * h, streams));
  for (std::uint64_t k = 0; k < state.rows(); ++k) state[k] = 0.f;
  const std::vector<float> zeros(static_cast<std::size_t>(streams) * h, 0.f);
  for (std::int64_t t = 0; t < steps; ++t) {
    layer_.SpMM_bias_batch(state, quarter_bias_, &recurrent, streams);
    float* at = a + t * streams * width;
    FromBatch(recurrent.data(), 3 * h, streams, at);
    // The state before step t is the output of step t - 1, still row-major in `out`; step 0 reads
    // zeros, enough for every stream.
    const float* previous = t > 0 ? out + (t - 1) * streams * h : zeros.data();
    for (int s = 0; s < streams; ++s) {
      const float* as = at + s * width;
      const float* xs = x + (t * streams + s) * width;
      float* gs = gates + (t * streams + s) * 2 * h;
      float* ns = candidate + (t * streams + s) * h;
      // The update and reset parts lie together in a, x and the gates.
      GatePreactivation(as, xs, gs, 2 * h);
      Gates(math_, gs, gs + h, h);
      // Reads the reset gates at gs + h, so it has to come after Gates.
      Candidate(math_, as + 2 * h, gs + h, xs + 2 * h, ns, h);
      StateUpdate(gs, ns, previous + s * h, out + (t * streams + s) * h, h);
    }
    // The next product needs this state in the batch layout.
    ToBatch(out + t * streams * h, h, streams, state.data());
  }
}

void TrainingRecurrence::Backward(std::int64_t span, int streams,
                                  const float* grad_out, const float* coeff,
                                  const float* keep, float* carry, float* da,
                                  float* dh) const {
  const int h = hidden_size_;
  const std::int64_t width = 3 * h;
  const std::int64_t state = static_cast<std::int64_t>(streams) * h;
  Vector da_batch(csrblocksparse::BatchLength(3 * h, streams));
  Vector carried(csrblocksparse::BatchLength(h, streams));
  for (std::int64_t t = span - 1; t >= 0; --t) {
    float* dht = dh + t * state;
    const float* gt = grad_out + t * state;
    const float* kt = keep + t * state;
    // Must read `carry` before the product's result overwrites it below.
    for (std::int64_t i = 0; i < state; ++i) dht[i] = gt[i] + carry[i];
    for (int s = 0; s < streams; ++s) {
      const float* cs = coeff + (t * streams + s) * width;
      float* das = da + (t * streams + s) * width;
      const float* dhs = dht + s * h;
      for (int part = 0; part < 3; ++part) {
        for (int j = 0; j < h; ++j) {
          // One dh value scales three coefficients: with h = 4, dhs[1] goes into das[1], das[5]
          // and das[9].
          das[part * h + j] = cs[part * h + j] * dhs[j];
        }
      }
    }
    ToBatch(da + t * streams * width, 3 * h, streams, da_batch.data());
    transposed_.SpMM_bias_batch(da_batch, zero_bias_, &carried, streams);
    FromBatch(carried.data(), h, streams, carry);
    // FromBatch has replaced `carry`, so the direct path through the kept state is added last.
    // With grad_out 0.5 and an incoming carry of 0.25, dh is 0.75, and a keep of 0.4 adds 0.3.
    for (std::int64_t i = 0; i < state; ++i) carry[i] += kt[i] * dht[i];
  }
}

}  // namespace tavrel
