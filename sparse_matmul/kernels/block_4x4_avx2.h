// The arithmetic of one 4 x 4 block row in AVX2 registers, shared by the
// AVX2 product kernels (single-vector and batched).
//
// Each output row r of a block row has four partial sums, one per block
// column c, in two 8-float accumulators: p holds rows 0 and 1 (lane
// 4 * (r % 2) + c), q rows 2 and 3. Every partial sum starts at the row's
// quarter bias and takes one fused multiply-add per stored block, in storage
// order; the row's result is (a0 + a1) + (a2 + a3), hence the quarter bias.
#ifndef SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX2_H_
#define SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX2_H_

#include <immintrin.h>

#include <cstdint>

namespace csrblocksparse {

struct Avx2Block4x4 {
  struct Acc {
    __m256 p;
    __m256 q;
  };
  // A block's 16 values: rows 0-1 and rows 2-3.
  struct Weights {
    __m256 low;
    __m256 high;
  };

  // Accumulators of a block row whose four quarter biases start at `bias`,
  // each lane holding its row's bias.
  static Acc Start(const float* bias) {
    const __m256 b = _mm256_castps128_ps256(_mm_loadu_ps(bias));
    return {
        _mm256_permutevar8x32_ps(b, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1)),
        _mm256_permutevar8x32_ps(b, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3))};
  }

  // Both halves of a block are 32-byte aligned: blocks are 64 bytes long and
  // the stored values start on a 64-byte boundary.
  static Weights Load(const float* weights) {
    return {_mm256_load_ps(weights), _mm256_load_ps(weights + 8)};
  }

  // One stored block: the four right-hand values x0..x3 at `x`, duplicated
  // into both halves, times the block's rows, one fused multiply-add a lane.
  static void Accumulate(const char* x, const Weights& w, Acc* acc) {
    const __m256 xs = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x));
    acc->p = _mm256_fmadd_ps(xs, w.low, acc->p);
    acc->q = _mm256_fmadd_ps(xs, w.high, acc->q);
  }

  // (a0 + a1) + (a2 + a3) for each row, then ReLU as v > 0 ? v : +0 (max
  // returns its second operand for NaN and for -0), stored to the four
  // outputs at `out`, a multiple of 16 bytes into a 64-byte-aligned vector.
  static void Finish(const Acc& acc, bool relu, float* out) {
    // (p0+p1, p2+p3, q0+q1, q2+q3 | p4+p5, p6+p7, q4+q5, q6+q7)
    const __m256 pairs = _mm256_hadd_ps(acc.p, acc.q);
    // (r0, r2, r1, r3)
    __m128 sums = _mm_hadd_ps(_mm256_castps256_ps128(pairs),
                              _mm256_extractf128_ps(pairs, 1));
    sums = _mm_shuffle_ps(sums, sums, _MM_SHUFFLE(3, 1, 2, 0));
    if (relu) sums = _mm_max_ps(sums, _mm_setzero_ps());
    _mm_store_ps(out, sums);
  }

  // Finish for two consecutive block rows at once, `first` then `second`,
  // their eight results stored to `out` (a multiple of 16 bytes into a
  // 64-byte-aligned vector): the same sums as two Finish calls, formed with
  // shuffles and vertical additions, which the Zen 3 measured runs faster
  // than horizontal ones, and stored with one store instead of two.
  static void FinishTwo(const Acc& first, const Acc& second, bool relu,
                        float* out) {
    // Each: (p0+p1, p2+p3, q0+q1, q2+q3 | p4+p5, p6+p7, q4+q5, q6+q7).
    const __m256 pairs0 = PairSums(first.p, first.q);
    const __m256 pairs1 = PairSums(second.p, second.q);
    // (r0, r2, r0', r2' | r1, r3, r1', r3'), r' the second block row's.
    const __m256 sums = PairSums(pairs0, pairs1);
    __m256 ordered = _mm256_permutevar8x32_ps(
        sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    if (relu) ordered = _mm256_max_ps(ordered, _mm256_setzero_ps());
    _mm256_storeu_ps(out, ordered);
  }

 private:
  // _mm256_hadd_ps(x, y), element for element: in each 128-bit half
  // (x0 + x1, x2 + x3, y0 + y1, y2 + y3).
  static __m256 PairSums(__m256 x, __m256 y) {
    return _mm256_add_ps(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX2_H_
