// AVX-512 code (sparse_matmul/kernels/avx512_target.h): the array map
// instantiated for AVX-512 vectors alone.
#include "sparse_matmul/kernels/avx512_target.h"

#include "sparse_matmul/vector_math/array_map.h"
#include "sparse_matmul/vector_math/vector_math_avx512.h"

// libmvec's AVX-512 entry points (glibc 2.22 for exp, 2.35 for tanh).
extern "C" __m512 _ZGVeN16v_expf(__m512 x);
extern "C" __m512 _ZGVeN16v_tanhf(__m512 x);

namespace csrblocksparse {
namespace {

// Sigmoid is 1 / (exp(-x) + 1), the scalar model's formula, with libmvec's
// exp and a correctly rounded division.
struct Avx512Math {
  using Vector = __m512;
  static constexpr int kWidth = 16;
  static Vector Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm512_storeu_ps(p, v); }
  static Vector Exp(Vector x) { return _ZGVeN16v_expf(x); }
  static Vector Tanh(Vector x) { return _ZGVeN16v_tanhf(x); }
  static Vector Sigmoid(Vector x) {
    const __m512 one = _mm512_set1_ps(1.f);
    const __m512 minus_x = _mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(x),
                         _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    return _mm512_div_ps(one, _mm512_add_ps(_ZGVeN16v_expf(minus_x), one));
  }
};

}  // namespace

void ExpAvx512(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx512Math>::Exp(x, y, n);
}
void TanhAvx512(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx512Math>::Tanh(x, y, n);
}
void SigmoidAvx512(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx512Math>::Sigmoid(x, y, n);
}

}  // namespace csrblocksparse

#include "sparse_matmul/kernels/avx512_target_end.h"
