// The arithmetic of the phases of one generation step, on runs of values.
// Every variant of the step (one thread or several, one stream or a batch,
// exact or fast math: `math` is libm's scalar functions or vector math) is
// made of these, applied to the elements a thread
// owns; a run is `count` consecutive values of a block vector of several
// streams (the batched product's layout, batch_layout.h), where a range of whole quads of elements of every
// stream lies together, so one call covers a range of elements of every
// stream. GruInput and DrawClass run AVX2 kernels (step_phases_avx2.h),
// bit for bit their scalar models (step_phases_scalar.h); the compiler
// vectorises the other phases' plain loops.
#ifndef TAVREL_MOD_STEP_PHASES_H_
#define TAVREL_MOD_STEP_PHASES_H_

#include <cstdint>

#include "sparse_matmul/vector_math/vector_math.h"

namespace tavrel {

constexpr int kNumClasses = 256;

// GRU input of one stream of `streams`: embedding[j] + feature j (one
// single-precision addition) for j in [0, count), stored at
// input[(j / 4) * 4 * streams + j % 4], the stream's place in whole quads.
// The feature values lie `col_stride` bytes apart and need not be
// float-aligned.
void GruInput(const float* embedding, const unsigned char* features,
              std::int64_t col_stride, int count, int streams, float* input);

// Adds row[j] to the GRU input of one stream of `streams` for j in [0,
// count), laid out as GruInput stores it (one single-precision addition
// after GruInput's): the row of the step's pitch-phase class.
void AddInputRow(const float* row, int count, int streams, float* input);

// Gate pre-activations: gate = recurrent + input.
void GatePreactivation(const float* recurrent, const float* input,
                       float* gate, std::int64_t count);

// Update and reset gates: the pre-activations through the sigmoid.
void Gates(const csrblocksparse::VectorMath& math, float* update, float* reset,
           std::int64_t count);

// Candidate: tanh(fma(recurrent, reset, input)), one rounding in the fma:
// the reset gate scales the recurrent part only (its bias included).
void Candidate(const csrblocksparse::VectorMath& math, const float* recurrent,
               const float* reset, const float* input, float* candidate,
               std::int64_t count);

// State update h' = (1 - z) h + z n: p = z n in single precision, 1 - z and
// the fused sum a h + p in double, rounded once to single.
void StateUpdate(const float* update, const float* candidate,
                 const float* hidden, float* next_hidden, std::int64_t count);

// The class drawn from 256 logits with the uniform draw u: greedy (the
// first maximum) for an infinite inverse temperature, otherwise the softmax
// with temperature, sampled by scaling the draw by the total instead of
// normalising, and walked in class order. Overwrites `logits` with the
// unnormalised probabilities.
int DrawClass(const csrblocksparse::VectorMath& math, float* logits, float u,
              float inverse_temperature);

}  // namespace tavrel

#endif  // TAVREL_MOD_STEP_PHASES_H_
