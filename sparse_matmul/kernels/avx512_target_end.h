// Ends the AVX-512 code begun by avx512_target.h; included last.
#ifdef SPARSE_MATMUL_AVX512_TARGET
#undef SPARSE_MATMUL_AVX512_TARGET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
