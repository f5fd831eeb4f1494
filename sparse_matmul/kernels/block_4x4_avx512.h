// The arithmetic of one 4 x 4 block row in one AVX-512 register, shared by
// the AVX-512 product kernels. Include it only inside AVX-512 code (after
// avx512_target.h), so that nothing compiled for AVX-512 reaches code that
// runs on other processors.
//
// A block's 16 values are one 512-bit register: lane 4 * r + c holds row r,
// block column c, and so does the accumulator, whose lane is the partial sum
// of row r over block column c. The right-hand values x0..x3 are broadcast
// to all four 128-bit lanes, so one fused multiply-add a block does for each
// lane what the AVX2 arithmetic does (block_4x4_avx2.h): the same partial
// sums, the same order, the same row sums (a0 + a1) + (a2 + a3).
#ifndef SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX512_H_
#define SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX512_H_

#ifndef SPARSE_MATMUL_AVX512_TARGET
#error "block_4x4_avx512.h is for AVX-512 code: include avx512_target.h first"
#endif

#include <immintrin.h>

namespace csrblocksparse {

struct Avx512Block4x4 {
  using Acc = __m512;
  using Weights = __m512;

  // Lanes 4r .. 4r + 3 hold row r's quarter bias.
  static Acc Start(const float* bias) {
    const __m512 b = _mm512_castps128_ps512(_mm_loadu_ps(bias));
    return _mm512_permutexvar_ps(
        _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), b);
  }

  // Blocks are 64 bytes long and the stored values start on a 64-byte
  // boundary.
  static Weights Load(const float* weights) { return _mm512_load_ps(weights); }

  static void Accumulate(const char* x, const Weights& w, Acc* acc) {
    const __m512 xs =
        _mm512_broadcast_f32x4(_mm_loadu_ps(reinterpret_cast<const float*>(x)));
    *acc = _mm512_fmadd_ps(xs, w, *acc);
  }

  // Row r's lanes a0..a3 are lanes 4r .. 4r + 3.
  static void Finish(const Acc& acc, bool relu, float* out) {
    // Lanes (a1, a0, a3, a2) of each row; then lane 4r is a0 + a1 and lane
    // 4r + 2 is a2 + a3.
    const __m512 pairs =
        _mm512_add_ps(acc, _mm512_permute_ps(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    // Lane 4r: (a0 + a1) + (a2 + a3).
    const __m512 sums =
        _mm512_add_ps(pairs, _mm512_permute_ps(pairs, _MM_SHUFFLE(1, 0, 3, 2)));
    __m128 rows = _mm512_castps512_ps128(_mm512_permutexvar_ps(
        _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
        sums));
    // max returns its second operand for NaN and for -0.
    if (relu) rows = _mm_max_ps(rows, _mm_setzero_ps());
    _mm_store_ps(out, rows);
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BLOCK_4X4_AVX512_H_
