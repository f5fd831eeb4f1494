/*
 * Allocates, sizes and packs the per-stream state that generation steps over. The constructor
 * reserves room for full capacity, Fit matches the recurrent outputs to the layer's division
 * before stepping, and DropFinished closes the gaps left by ended streams, which changes the
 * stride of the interleaved state.
 */
#include "tavrel_mod/stream_set.h"

#include <algorithm>
#include <utility>

namespace tavrel {
namespace {

Vector Zeros(std::int64_t size) {
  Vector v(static_cast<std::uint64_t>(size));
  for (std::uint64_t k = 0; k < v.rows(); ++k) v[k] = 0.f;
  return v;
}

}  // namespace

StreamSet::StreamSet(int hidden_size, int capacity)
    : hidden_size(hidden_size), capacity(capacity), streams(capacity) {
  const std::int64_t h = hidden_size;
  const std::int64_t c = capacity;
  for (int b = 0; b < capacity; ++b) draws.emplace_back(kNumClasses);
  previous_class.assign(static_cast<std::size_t>(capacity), kFirstPreviousClass);
  cursors.resize(static_cast<std::size_t>(capacity));
  // Zeros everywhere: scratch that only some streams use stays finite.
  hidden[0] = Zeros(h * c);
  hidden[1] = Zeros(h * c);
  gru_input = Zeros(3 * h * c);
  update_gate = Zeros(h * c);
  reset_gate = Zeros(h * c);
  candidate = Zeros(h * c);
  out1_act = Zeros(h * c);
  if (capacity > 1) logits = Zeros(kNumClasses * c);
}

void StreamSet::Fit(const RecurrentLayer& layer) {
  const int threads = layer.num_threads();
  // Sizes are compared for capacity, not for the current stream count, so dropping streams causes
  // no reallocation.
  bool fits = static_cast<int>(recurrent_out.size()) == threads;
  for (int t = 0; fits && t < threads; ++t) {
    const std::uint64_t rows =
        layer.elements(t) == 0 ? 0 : layer.slice(t).rows();
    fits = recurrent_out[t].rows() ==
           csrblocksparse::BatchLength(static_cast<int>(rows), capacity);
  }
  if (fits) return;
  std::vector<Vector> outputs;
  for (int t = 0; t < threads; ++t) {
    const int rows = layer.elements(t) == 0 ? 0 : layer.slice(t).rows();
    // A spare row rounds up to a whole quad.
    outputs.push_back(Zeros(csrblocksparse::BatchLength(rows, capacity)));
  }
  recurrent_out = std::move(outputs);
}

void StreamSet::Restart(int b) {
  // Clearing the current buffer is enough: the next step overwrites the other one. The generator
  // and cursor keep their positions.
  float* state = hidden[current].data();
  for (int k = 0; k < hidden_size; ++k) {
    state[csrblocksparse::BatchIndex(k, b, streams)] = 0.f;
  }
  previous_class[b] = kFirstPreviousClass;
}

void StreamSet::DropFinished() {
  std::vector<int> kept;
  for (int b = 0; b < streams; ++b) {
    if (cursors[b].next < cursors[b].end) kept.push_back(b);
  }
  const int remaining = static_cast<int>(kept.size());
  if (remaining == streams) return;
  // In place, front to back: every value moves to an index no later than
  // its own, and no later than any value still to move.
  float* state = hidden[current].data();
  // With streams 0 and 2 kept of 3, element 4 of stream 2 moves from index 20 (4 * 3 + 8) to 12 (4
  // * 2 + 4). The other block vectors are scratch that the next run recomputes.
  for (int k = 0; k < hidden_size; ++k) {
    for (int j = 0; j < remaining; ++j) {
      state[csrblocksparse::BatchIndex(k, j, remaining)] =
          state[csrblocksparse::BatchIndex(k, kept[j], streams)];
    }
  }
  for (int j = 0; j < remaining; ++j) {
    // Since kept[j] >= j, a source slot has not been overwritten yet; the skip avoids moving a
    // vector onto itself.
    if (kept[j] == j) continue;
    draws[j] = std::move(draws[kept[j]]);
    previous_class[j] = previous_class[kept[j]];
    cursors[j] = cursors[kept[j]];
  }
  streams = remaining;
}

}  // namespace tavrel
