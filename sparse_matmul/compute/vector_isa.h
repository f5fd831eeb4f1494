// The instruction sets the kernels are written for, and whether the processor
// (as its feature report describes it) and the operating system let code for
// one of them run.
#ifndef SPARSE_MATMUL_COMPUTE_VECTOR_ISA_H_
#define SPARSE_MATMUL_COMPUTE_VECTOR_ISA_H_

#include <cpuid.h>

#include <cstdint>

#include "sparse_matmul/compute/matmul.h"

namespace csrblocksparse {

// kScalar: no vector instructions beyond the build's baseline (the whole
// library is built for AVX2 and FMA). kAvx2: 256-bit AVX2 with FMA. kAvx512:
// 512-bit AVX-512 F, DQ and BW.
enum class VectorIsa { kScalar, kAvx2, kAvx512 };

inline const char* IsaName(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::kScalar:
      return "scalar";
    case VectorIsa::kAvx2:
      return "avx2";
    case VectorIsa::kAvx512:
      return "avx512";
  }
  return "unknown";
}

// Whether the operating system saves the AVX-512 register state (opmask,
// upper halves of zmm0-15, zmm16-31) and the AVX state on a context switch:
// bits 1, 2 and 5-7 of XCR0, readable when leaf 1 reports OSXSAVE.
inline bool OsSavesAvx512State() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned int kOsxsave = 1u << 27;
  if ((ecx & kOsxsave) == 0) return false;
  std::uint32_t xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr std::uint32_t kAvx512State = 0xE6;
  return (xcr0_low & kAvx512State) == kAvx512State;
}

// Whether code for `isa` may run on the processor `report` describes, which
// must be the one this runs on.
inline bool IsaUsable(VectorIsa isa, const MatmulBase& report) {
  switch (isa) {
    case VectorIsa::kScalar:
      return true;
    case VectorIsa::kAvx2:
      return report.using_avx2_;
    case VectorIsa::kAvx512:
      return report.using_avx512_ && OsSavesAvx512State();
  }
  return false;
}

// The widest instruction set usable on the processor `report` describes.
inline VectorIsa WidestUsableIsa(const MatmulBase& report) {
  if (IsaUsable(VectorIsa::kAvx512, report)) return VectorIsa::kAvx512;
  if (IsaUsable(VectorIsa::kAvx2, report)) return VectorIsa::kAvx2;
  return VectorIsa::kScalar;
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_VECTOR_ISA_H_
