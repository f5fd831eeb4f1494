#ifndef SPARSE_MATMUL_COMPUTE_MATMUL_H_
#define SPARSE_MATMUL_COMPUTE_MATMUL_H_

#include <cpuid.h>

#include <cstdint>

#include <glog/logging.h>

namespace csrblocksparse {

// The three processor-identification words the feature test looks at.
struct CpuidWords {
  std::uint32_t max_leaf;   // leaf 0, EAX: the highest standard leaf
  std::uint32_t leaf1_ecx;  // leaf 1, ECX
  std::uint32_t leaf7_ebx;  // leaf 7 sub-leaf 0, EBX; 0 when max_leaf < 7
};

// Reads the words from the processor this runs on. Leaves above the highest
// standard leaf are not read; their words are 0.
inline CpuidWords ReadCpuid() {
  CpuidWords words = {0, 0, 0};
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return words;
  words.max_leaf = eax;
  if (words.max_leaf == 0) return words;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) words.leaf1_ecx = ecx;
  if (words.max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    words.leaf7_ebx = ebx;
  }
  return words;
}

// Records which wide-vector instruction sets the processor offers and reports
// them in the log. A matrix picks its product kernels by its own report, once,
// when it is built (vector_isa.h adds the operating system's part).
class MatmulBase {
 public:
  MatmulBase() : MatmulBase(ReadCpuid()) {}

  // Decides the flags from the given words alone, so that any processor can
  // be described to it.
  explicit MatmulBase(const CpuidWords& words) {
    if (words.max_leaf == 0) return;
    using_avx_ = (words.leaf1_ecx & kLeaf1EcxAvx) != 0;
    if (!using_avx_) {
      LOG(ERROR) << "AVX not found at all!";
      return;
    }
    if (words.max_leaf >= 7) {
      using_avx2_ = (words.leaf7_ebx & kLeaf7EbxAvx2) != 0;
      using_avx512_ = (words.leaf7_ebx & kLeaf7EbxAvx512) == kLeaf7EbxAvx512;
    }
    VLOG(2) << "avx2 flag=" << using_avx2_ << " 512=" << using_avx512_;
  }

  bool using_avx512_ = false;  // AVX-512 F, DQ and BW together
  bool using_avx2_ = false;
  bool using_avx_ = false;

 private:
  static constexpr std::uint32_t kLeaf1EcxAvx = 1u << 28;
  static constexpr std::uint32_t kLeaf7EbxAvx2 = 1u << 5;
  // AVX-512 F (bit 16), DQ (bit 17) and BW (bit 30).
  static constexpr std::uint32_t kLeaf7EbxAvx512 =
      (1u << 16) | (1u << 17) | (1u << 30);
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_MATMUL_H_
