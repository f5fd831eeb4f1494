// The GRU recurrence of teacher-forced training over whole sequences, with
// its recurrent products block-sparse: the forward loop (the layer's product
// and the step's phases) and the per-step part of the backward pass (the
// carried gradient through the transposed layer), for a batch of streams.
//
// Arrays are those of the training code, row-major with the streams of a
// step together: step t of stream s of an array of width w at (t * S + s) * w.
// Products run in the batch layout (batch_layout.h); each step's inputs and
// results are copied between the two layouts, a few kilobytes a step.
#ifndef TAVREL_MOD_TRAINING_RECURRENCE_H_
#define TAVREL_MOD_TRAINING_RECURRENCE_H_

#include <cstdint>

#include "sparse_matmul/vector_math/vector_math.h"
#include "tavrel_mod/recurrent_layer.h"

namespace tavrel {

class TrainingRecurrence {
 public:
  // The layer (3H x H, row-major, rows in the order update, reset,
  // candidate) stored as the 4 x 4 blocks that hold a nonzero value, and its
  // bias (3H). Throws CheckError when H is not a positive multiple of 4.
  TrainingRecurrence(int hidden_size, const float* weight, const float* bias);

  int hidden_size() const { return hidden_size_; }

  // From h = 0 over `steps` steps of `streams` streams, given the input side
  // x (width 3H): a = W h + b (3H), the update and reset gates (2H), the
  // candidate n (H) and every h' = (1 - u) h + u n (H), with the phases of
  // the generation step (step_phases.h).
  void Forward(std::int64_t steps, int streams, const float* x, float* a,
               float* gates, float* candidate, float* out) const;

  // Steps span - 1 down to 0 of one stretch of the backward pass, each:
  // dh = grad_out + carry (H), da = coeff * dh (3H; coeff is 3 x H, dh
  // multiplying each of its three rows), carry = W^T da + keep * dh. `carry`
  // (streams x H) comes in from the step after the stretch and leaves for
  // the step before it.
  void Backward(std::int64_t span, int streams, const float* grad_out,
                const float* coeff, const float* keep, float* carry, float* da,
                float* dh) const;

 private:
  int hidden_size_;
  Layer layer_;       // 3H x H
  Layer transposed_;  // H x 3H
  Vector quarter_bias_;  // SpMM_bias adds 4 x bias
  Vector zero_bias_;
  csrblocksparse::VectorMath math_;
};

}  // namespace tavrel

#endif  // TAVREL_MOD_TRAINING_RECURRENCE_H_
