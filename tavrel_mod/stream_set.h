// The streams one generation runs: their state between steps and the
// scratch of a step, for one stream (the model's own) or a batch.
#ifndef TAVREL_MOD_STREAM_SET_H_
#define TAVREL_MOD_STREAM_SET_H_

#include <cstdint>
#include <vector>

#include "sparse_matmul/layers/batch_layout.h"
#include "tavrel_mod/array_view.h"
#include "tavrel_mod/recurrent_layer.h"
#include "tavrel_mod/step_phases.h"

namespace tavrel {

constexpr int kFirstPreviousClass = 127;

// Where a stream's classes go: bytes or ints.
struct ClassSink {
  std::uint8_t* bytes = nullptr;
  int* ints = nullptr;

  void put(std::int64_t i, int value) const {
    if (bytes != nullptr) {
      bytes[i] = static_cast<std::uint8_t>(value);
    } else {
      ints[i] = value;
    }
  }
};

// A stream's work in the current call: samples [next, end) of the stream
// over `features`, sample i stored at out[i - out_begin]. For a model with
// a pitch-phase table, phases[i] is sample i's phase class.
struct StreamCursor {
  StridedMatrix<float> features;
  const std::uint8_t* phases = nullptr;
  std::int64_t next = 0;
  std::int64_t end = 0;
  ClassSink out;
  std::int64_t out_begin = 0;
};

// `streams` streams (at most `capacity`) stepped together. Every block
// vector holds the values of all streams in the batched product's layout
// (csrblocksparse::BatchIndex: quads of four elements, stream after stream),
// where a range of whole quads holds the same elements of every stream
// together, and one stream's block vector is the plain vector. All lengths
// (H, 3H, 256, the rows of a recurrent slice but its spare) are multiples
// of 4.
struct StreamSet {
  // Room for `capacity` streams of hidden size H, all allocated here; the
  // streams start as a new model's (zero state, previous class 127,
  // generator in its initial state).
  StreamSet(int hidden_size, int capacity);

  // Sizes the per-thread vectors for `layer`'s slices; allocates only when
  // they change, and then throws std::bad_alloc leaving the set as it was.
  void Fit(const RecurrentLayer& layer);

  // Stream b starts afresh: zero state, previous class 127.
  void Restart(int b);

  // Removes the streams whose cursor has reached its end, keeping the
  // order and the state of the others.
  void DropFinished();

  // The logits of every stream: out2's output. For a set of one stream it
  // is that stream's draw vector, whose generator draws.
  Vector& logits_block() { return capacity == 1 ? draws[0] : logits; }

  const Vector& state() const { return hidden[current]; }

  int hidden_size;
  int capacity;
  int streams;
  // Per stream: the logits or their copy, then the probabilities; the
  // vector's generator is the stream's sampling generator.
  std::vector<Vector> draws;
  std::vector<int> previous_class;
  std::vector<StreamCursor> cursors;
  // The state before and after a step: a step reads hidden[current] and
  // writes the other, which becomes current.
  Vector hidden[2];
  int current = 0;
  Vector gru_input;  // 3H x streams: update, reset, candidate sections
  Vector update_gate;
  Vector reset_gate;
  Vector candidate;
  Vector out1_act;
  Vector logits;  // 256 x streams, when capacity > 1
  // Per thread: its recurrent slice's outputs.
  std::vector<Vector> recurrent_out;
};

}  // namespace tavrel

#endif  // TAVREL_MOD_STREAM_SET_H_
