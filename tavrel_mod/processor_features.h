// Whether this processor has what the engine is built for (AVX2 and FMA),
// asked before any code built for them runs: a processor without them would
// stop at the first such instruction with SIGILL instead of a message.
#ifndef TAVREL_MOD_PROCESSOR_FEATURES_H_
#define TAVREL_MOD_PROCESSOR_FEATURES_H_

#include <cstddef>

namespace tavrel {

struct ProcessorFeatures {
  bool avx2 = false;
  bool fma = false;
};

// This processor's features, less those the environment variable
// TAVREL_HIDE_PROCESSOR_FEATURES names (a comma-separated list of avx2 and
// fma), so that the refusal can be seen on a processor that has them.
ProcessorFeatures processor_features();

// True when `features` has everything the engine needs; otherwise false,
// with the refusal written to message[0 .. size) (always terminated), e.g.
// "tavrel needs a processor with AVX2 and FMA; this one has no FMA".
bool processor_supported(const ProcessorFeatures& features, char* message,
                         std::size_t size);

// Throws std::runtime_error with the refusal unless processor_features()
// has everything the engine needs.
void require_processor_features();

}  // namespace tavrel

#endif  // TAVREL_MOD_PROCESSOR_FEATURES_H_
