// Included first by every file of AVX-512 code (*_avx512.cc), and undone by
// avx512_target_end.h at its end: the functions defined in between,
// templates included, are compiled for AVX-512 F, DQ and BW, whatever the
// command line says; everything else in the program stays AVX2. Those
// functions run only where IsaUsable(kAvx512).
//
// Headers whose inline code such a file instantiates for AVX-512 are
// included in between, and written so that they instantiate it for AVX-512
// types alone (see product_variants.h); the standard headers come before,
// so that nothing of theirs is compiled for AVX-512.
#ifndef SPARSE_MATMUL_KERNELS_AVX512_TARGET_H_
#define SPARSE_MATMUL_KERNELS_AVX512_TARGET_H_

#include <cstddef>
#include <cstdint>

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-use warnings flag once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw")
#endif

#define SPARSE_MATMUL_AVX512_TARGET 1

#endif  // SPARSE_MATMUL_KERNELS_AVX512_TARGET_H_
