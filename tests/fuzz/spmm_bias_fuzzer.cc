// libFuzzer target: block-sparse matrices built from fuzzed sizes, masks and
// values, converted, partitioned for fuzzed thread counts and multiplied by
// any of the product kernels this processor runs; the product must match the
// scalar models of tests/cpp/spmm_bias_model.h bit for bit, and every
// failure must be the CheckError its inputs call for.
//
// Built with clang: -fsanitize=fuzzer,address,undefined (see the Makefile's
// fuzz targets). Every bulk value comes from an MT19937 seeded by the input,
// so one input is one reproducible case.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/kernels/product_variants.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"
#include "tests/cpp/spmm_bias_model.h"

namespace {

using csrblocksparse::CacheAlignedVector;
using csrblocksparse::CheckError;
using csrblocksparse::MaskedSparseMatrix;
using Matrix = csrblocksparse::CsrBlockSparseMatrix<float, float, short>;

[[noreturn]] void Fail(const char* what, long detail = -1) {
  std::fprintf(stderr, "spmm_bias_fuzzer: %s", what);
  if (detail >= 0) std::fprintf(stderr, " (at %ld)", detail);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

// Values as the fuzzer asks for them: uniform in [-1, 1], or now and then
// one of the awkward ones (signed zeros, infinities, NaN, subnormals, the
// largest floats) or an arbitrary bit pattern.
class Values {
 public:
  Values(std::uint32_t seed, float awkward) : gen_(seed), awkward_(awkward) {}

  float Next() {
    static const float kAwkward[] = {
        0.f, -0.f, INFINITY, -INFINITY, NAN, 0x1p-149f, -0x1p-126f,
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        1.f, -1.f};
    if (Unit() >= awkward_) return 2.f * Unit() - 1.f;
    const std::uint32_t pick = gen_() % (sizeof kAwkward / sizeof *kAwkward + 1);
    if (pick < sizeof kAwkward / sizeof *kAwkward) return kAwkward[pick];
    const std::uint32_t bits = gen_();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::vector<float> Many(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = Next();
    return v;
  }

  bool Keep(float density) { return Unit() < density; }

 private:
  // Uniform in [0, 1) on a grid of 2^-24 (std::uniform_real_distribution
  // takes a long-double logarithm per draw, most of the fuzzer's time).
  float Unit() { return static_cast<float>(gen_() >> 8) * 0x1p-24f; }

  std::mt19937 gen_;
  float awkward_;
};

// A masked matrix from an explicit 0/1 mask: whole 4 x 4 tiles, single
// elements, or tiles with a few elements flipped (so the 1 x 1 fallback).
MaskedSparseMatrix<float> Explicit(int rows, int cols, int kind, float density,
                                   Values* values) {
  std::vector<int> mask(static_cast<std::size_t>(rows) * cols);
  const int block_cols = (cols + 3) / 4;
  std::vector<int> tiles(static_cast<std::size_t>((rows + 3) / 4) * block_cols);
  for (int& t : tiles) t = values->Keep(density);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int& m = mask[static_cast<std::size_t>(r) * cols + c];
      m = kind == 1 ? values->Keep(density) : tiles[(r / 4) * block_cols + c / 4];
      if (kind == 2 && values->Keep(0.02f)) m ^= 1;
    }
  }
  const std::vector<float> v = values->Many(mask.size());
  return MaskedSparseMatrix<float>(rows, cols, mask.data(), v.data());
}

// Whether the conversion must refuse `m`: a step between consecutive stored
// blocks, or a block column, that a 16-bit signed step cannot hold.
bool StepsOverflow(const MaskedSparseMatrix<float>& m, int block_size) {
  long previous = 0;
  for (const auto& row : spmm_bias_model::StoredBlocks(m, block_size)) {
    for (const int column : row.column) {
      const long bytes = 4L * block_size * (column - previous);
      if (bytes >= std::numeric_limits<short>::max() ||
          bytes < std::numeric_limits<short>::min() ||
          column > std::numeric_limits<short>::max()) {
        return true;
      }
      previous = column;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange(0, 3);
  // Now and then a wide matrix, to reach the largest column steps (and
  // those past 16 bits, from 8192 columns).
  const bool wide = in.ConsumeIntegralInRange(0, 7) == 0;
  const int rows = wide ? in.ConsumeIntegralInRange(0, 8) : in.ConsumeIntegralInRange(0, 80);
  const int cols =
      wide ? 4 * in.ConsumeIntegralInRange(2000, 2100) : in.ConsumeIntegralInRange(0, 80);
  const float density = in.ConsumeProbability<float>();
  const float awkward = in.ConsumeBool() ? in.ConsumeProbability<float>() : 0.f;
  const bool relu = in.ConsumeBool();
  const int num_threads = in.ConsumeIntegralInRange(1, 5);
  const int misfit = in.ConsumeIntegralInRange(0, 7);
  // Which of the kernels for the matrix's block shape runs the product.
  const unsigned kernel_pick = in.ConsumeIntegral<std::uint8_t>();
  Values values(in.ConsumeIntegral<std::uint32_t>(), awkward);

  MaskedSparseMatrix<float> masked(0, 0, nullptr, nullptr);
  if (kind == 3) {
    // The random block mask: any block shape, sizes that may not fit it,
    // any sparsity (short of those that keep a block once in millions of
    // draws, which only take long).
    const int block_height = in.ConsumeIntegralInRange(-1, 5);
    const int block_width = in.ConsumeIntegralInRange(-1, 5);
    float sparsity = in.ConsumeFloatingPointInRange(-0.5f, 0.999f);
    if (in.ConsumeBool()) sparsity = in.PickValueInArray({NAN, 1.f, 2.f, INFINITY});
    const bool fits = rows >= 0 && cols >= 0 && block_height > 0 && block_width > 0 &&
                      rows % block_height == 0 && cols % block_width == 0;
    try {
      masked = MaskedSparseMatrix<float>(rows, cols, sparsity, block_height, block_width,
                                         values.Next(), in.ConsumeBool());
      if (!fits) Fail("a random mask of blocks that do not fit was made");
    } catch (const CheckError&) {
      if (fits) Fail("a random mask of blocks that fit was refused");
      return 0;
    }
  } else {
    masked = Explicit(rows, cols, kind, density, &values);
  }

  const int block_size = spmm_bias_model::FourByFourTiles(masked) ? 4 : 1;
  const bool overflows = StepsOverflow(masked, block_size);
  Matrix matrix;
  try {
    matrix = Matrix(masked);
    if (overflows) Fail("a column step past 16 bits was stored");
  } catch (const CheckError&) {
    if (!overflows) Fail("a matrix whose steps fit was refused");
    return 0;
  }
  if (matrix.block_width() != block_size || matrix.block_height() != block_size) {
    Fail("wrong block shape", matrix.block_width());
  }
  if (num_threads > 1) matrix.PrepareForThreads(num_threads);
  std::vector<const csrblocksparse::ProductVariant*> kernels;
  for (const csrblocksparse::ProductVariant& v : csrblocksparse::ProductVariants()) {
    if (v.block_size == block_size && csrblocksparse::IsaUsable(v.isa, matrix.matmul())) {
      kernels.push_back(&v);
    }
  }
  // One pick more than the float kernels: compact storage, whose model is
  // the float one over the values rounded to bfloat16.
  const std::size_t pick = kernel_pick % (kernels.size() + 1);
  if (pick < kernels.size()) {
    matrix.set_product_variant(*kernels[pick]);
  } else {
    matrix.MakeCompact();
    std::vector<float> rounded = masked.values();
    for (float& v : rounded) v = csrblocksparse::RoundedToBf16(v);
    masked = MaskedSparseMatrix<float>(masked.rows(), masked.cols(), masked.mask().data(),
                                       rounded.data());
  }

  const std::vector<float> rhs_values = values.Many(static_cast<std::size_t>(cols));
  const std::vector<float> bias_values =
      values.Many(static_cast<std::size_t>(matrix.rows()));
  const std::vector<float> model =
      block_size == 4
          ? spmm_bias_model::LaneModel(masked, rhs_values, bias_values, relu)
          : spmm_bias_model::ScalarModel(masked, rhs_values, bias_values, relu);
  if (model.size() != static_cast<std::size_t>(matrix.rows())) {
    Fail("the model and the matrix disagree on the rows", matrix.rows());
  }

  // misfit 1-4: one argument the product must refuse, writing nothing.
  const int rhs_extra = misfit == 1 ? -1 : misfit == 2 ? 1 : 0;
  const int out_short = misfit == 3 ? 1 : 0;
  const int bias_short = misfit == 4 ? 1 : 0;
  const bool refused = (rhs_extra == -1 && cols > 0) || rhs_extra == 1 ||
                       (out_short == 1 && matrix.rows() > 0) ||
                       (bias_short == 1 && matrix.rows() > 0);
  std::vector<float> rhs_given = rhs_values;
  if (rhs_extra == 1) rhs_given.push_back(1.f);
  if (rhs_extra == -1 && !rhs_given.empty()) rhs_given.pop_back();
  std::vector<float> bias_given = bias_values;
  if (bias_short == 1 && !bias_given.empty()) bias_given.pop_back();
  const int extra = misfit >= 5 ? misfit - 4 : 0;  // outputs past rows() to keep
  const float kUntouched = 12345.f;
  CacheAlignedVector<float> out(std::vector<float>(
      model.size() + extra - (out_short == 1 && !model.empty() ? 1 : 0), kUntouched));
  const CacheAlignedVector<float> rhs(rhs_given);
  const CacheAlignedVector<float> bias(bias_given);

  for (int tid = 0; tid < num_threads; ++tid) {
    try {
      matrix.SpMM_bias(rhs, bias, &out, relu, tid);
      if (refused) Fail("a misfit argument was taken", misfit);
    } catch (const CheckError&) {
      if (!refused) Fail("fitting arguments were refused", misfit);
      for (std::uint64_t r = 0; r < out.rows(); ++r) {
        if (Bits(out[r]) != Bits(kUntouched)) Fail("a refused product wrote", r);
      }
      return 0;
    }
  }
  for (std::size_t r = 0; r < model.size(); ++r) {
    if (!SameFloat(out[r], model[r])) Fail("the product differs from its model", r);
  }
  for (std::uint64_t r = model.size(); r < out.rows(); ++r) {
    if (Bits(out[r]) != Bits(kUntouched)) Fail("an output past rows() was written", r);
  }
  return 0;
}
