// bfloat16 values: the upper 16 bits of a float, rounded to nearest even.
// A bfloat16 widens to exactly one float, so a product over bfloat16 values
// is, bit for bit, the float product over the values they widen to: the
// scalar model of the compact kernels is the float kernels run on
// RoundedToBf16 weights.
//
// A 4 x 4 block's 16 values are stored in the order of kBf16BlockOrder, so
// that the kernel widens them with one interleave per half (see
// product_4x4_avx2_bf16.h): entry j of a stored block is the block's value
// kBf16BlockOrder[j] (row-major within the block).
#ifndef SPARSE_MATMUL_KERNELS_BF16_VALUES_H_
#define SPARSE_MATMUL_KERNELS_BF16_VALUES_H_

#include <cstdint>
#include <cstring>

namespace csrblocksparse {

// The nearest bfloat16, ties to even; NaN stays a (quiet) NaN. Finite values
// within about 2^-8 of the largest float round to infinity, as IEEE rounding
// does.
inline std::uint16_t ToBf16(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) {
    return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  }
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

inline float FromBf16(std::uint16_t value) {
  const std::uint32_t bits = static_cast<std::uint32_t>(value) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The float a value becomes in compact storage.
inline float RoundedToBf16(float value) { return FromBf16(ToBf16(value)); }

inline constexpr int kBf16BlockOrder[16] = {0, 1, 2,  3,  8,  9,  10, 11,
                                            4, 5, 6,  7,  12, 13, 14, 15};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BF16_VALUES_H_
