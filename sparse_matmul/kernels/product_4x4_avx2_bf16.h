// The AVX2 4 x 4 products over bfloat16 values (bf16_values.h): the
// schedules of the column-pairs kernel and of the batched product, each
// block's 16 values read as 32 bytes and widened to floats in registers.
// Half the bytes of the float values pass through the caches for two
// interleaves a block; the sums are those of the float kernels over the
// widened values, bit for bit.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_BF16_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_BF16_H_

#include <immintrin.h>

#include <cstdint>

#include "sparse_matmul/kernels/batch_product_4x4.h"
#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/product_4x4_avx2_column_pairs.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

struct Bf16Values4x4Avx2 {
  using Type = std::uint16_t;
  static const std::uint16_t* Of(const ProductShare& share) {
    return share.bf16_weights;
  }
  // Blocks are 32 bytes long and start on a 64-byte boundary. Interleaving
  // zeros below each value makes it the float it widens to; in the stored
  // order (kBf16BlockOrder) the low interleave gives rows 0-1 and the high
  // one rows 2-3, as Avx2Block4x4 keeps them.
  static Avx2Block4x4::Weights Load(const std::uint16_t* block) {
    const __m256i v =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i zero = _mm256_setzero_si256();
    return {_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, v)),
            _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, v))};
  }
};

inline void Product4x4Avx2Bf16(const ProductShare& share, const float* rhs,
                               const float* bias, float* out, bool relu) {
  ColumnPairsProduct<Bf16Values4x4Avx2>(share, rhs, bias, out, relu);
}

// The batched product of batch_product_4x4_avx2.h over bfloat16 values.
inline void BatchProduct4x4Avx2Bf16(const ProductShare& share,
                                    const float* rhs, const float* bias,
                                    float* out, int num_streams, bool relu) {
  BatchProduct4x4<Avx2Block4x4, 4, Bf16Values4x4Avx2>::Run(
      share, rhs, bias, out, num_streams, relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_BF16_H_
