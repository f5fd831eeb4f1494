#include "tavrel_mod/tavrel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "sparse_matmul/layers/masked_sparse_matrix.h"

namespace tavrel {
namespace {

int CheckedHiddenSize(int hidden_size) {
  if (hidden_size <= 0 || hidden_size % kBlockSize != 0 ||
      hidden_size > kMaxHiddenSize) {
    throw std::invalid_argument(
        "hidden_size must be a positive multiple of 4 no larger than " +
        std::to_string(kMaxHiddenSize) + ", got " +
        std::to_string(hidden_size));
  }
  return hidden_size;
}

void CheckShape(const std::string& name,
                const std::vector<std::int64_t>& shape, std::int64_t rows,
                std::int64_t cols) {
  if (shape != std::vector<std::int64_t>{rows, cols}) {
    throw std::invalid_argument(name + " must have shape " +
                                FormatShape({rows, cols}) + ", got " +
                                FormatShape(shape));
  }
}

std::string FormatFloat(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// One NaN or infinity would poison the hidden state and every sample after
// it, so loaded values and features are refused unless finite.
void CheckFinite(const std::string& name, const DenseArray<float>& array,
                 std::int64_t cols) {
  const std::int64_t count = array.shape[0] * cols;
  for (std::int64_t k = 0; k < count; ++k) {
    if (!std::isfinite(array.data[k])) {
      throw std::invalid_argument(
          name + " must be finite, got " + FormatFloat(array.data[k]) +
          " at " + FormatShape({k / cols, k % cols}));
    }
  }
}

void CheckFinite(const std::string& name, const StridedVector<float>& vector) {
  for (std::int64_t k = 0; k < vector.size; ++k) {
    if (!std::isfinite(vector[k])) {
      throw std::invalid_argument(name + " must be finite, got " +
                                  FormatFloat(vector[k]) + " at " +
                                  std::to_string(k));
    }
  }
}

// Whether values 0 .. width - 1 of row `row` are all finite: an integer test
// of the exponent bits that the compiler vectorises.
bool RowIsFinite(const StridedMatrix<float>& matrix, std::int64_t row,
                 std::int64_t width) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  const unsigned char* data = matrix.data + row * matrix.row_stride;
  const auto non_finite = [&](std::int64_t k) {
    std::uint32_t bits;
    std::memcpy(&bits, data + k, sizeof(bits));
    return static_cast<std::uint32_t>((bits & kExponent) == kExponent);
  };
  std::uint32_t any = 0;
  if (matrix.col_stride == sizeof(float)) {
    for (std::int64_t k = 0; k < width; ++k) any |= non_finite(4 * k);
  } else {
    for (std::int64_t k = 0; k < width; ++k) any |= non_finite(k * matrix.col_stride);
  }
  return any == 0;
}

// The layer reads a mask entry of 1 as present and anything else as absent,
// so a mask of other values (2, a truncated 0.9) would not mean what it says.
void CheckMask(const std::string& name, const DenseArray<int>& mask,
               std::int64_t cols) {
  const std::int64_t count = mask.shape[0] * cols;
  for (std::int64_t k = 0; k < count; ++k) {
    if (mask.data[k] != 0 && mask.data[k] != 1) {
      throw std::invalid_argument(
          name + " must hold only 0 and 1, got " +
          std::to_string(mask.data[k]) + " at " +
          FormatShape({k / cols, k % cols}));
    }
  }
}

// Checks one layer's arrays against the layer's rows x cols, then their values.
void CheckLayerArrays(const std::string& name, const LayerArrays& arrays,
                      std::int64_t rows, std::int64_t cols) {
  CheckShape(name + "_weights", arrays.weights.shape, rows, cols);
  CheckShape(name + "_mask", arrays.mask.shape, rows, cols);
  if (arrays.bias.size > rows) {
    throw std::invalid_argument(name + "_bias must have at most " +
                                std::to_string(rows) + " entries, got " +
                                std::to_string(arrays.bias.size));
  }
  CheckFinite(name + "_weights", arrays.weights, cols);
  CheckMask(name + "_mask", arrays.mask, cols);
  CheckFinite(name + "_bias", arrays.bias);
}

Layer BuildLayer(const LayerArrays& arrays) {
  const csrblocksparse::MaskedSparseMatrix<float> masked(
      static_cast<int>(arrays.weights.shape[0]),
      static_cast<int>(arrays.weights.shape[1]), arrays.mask.data,
      arrays.weights.data);
  return Layer(masked);
}

// Quarter-bias convention: the product adds four times what is stored.
void StoreQuarterBias(const StridedVector<float>& bias, Vector* bias_out) {
  for (std::int64_t k = 0; k < bias.size; ++k) {
    (*bias_out)[k] = 0.25f * bias[k];
  }
}

void Fill(Vector* vector, float value) {
  float* data = vector->data();
  for (std::uint64_t k = 0; k < vector->rows(); ++k) data[k] = value;
}

// Steps between two readings of the clock: about 4096 hidden units' worth
// of streams, so that reading it costs nothing next to the work and a
// deadline is kept to within a few tens of microseconds.
int ClockEvery(int hidden_size, int streams) {
  return std::max(1, 4096 / (hidden_size * streams));
}

// A layer's product for the output rows of thread `tid`, for every stream of
// a set: the single-vector product for the model's own stream, the batched
// one (each stored block read once for all streams, each stream's results
// those of the single-vector product) otherwise.
void Product(const Layer& layer, const Vector& rhs, int streams,
             const Vector& bias, Vector* out, bool relu, int tid) {
  if (streams == 1 && rhs.rows() == static_cast<std::uint64_t>(layer.cols())) {
    layer.SpMM_bias(rhs, bias, out, relu, tid, /*barrier=*/nullptr);
  } else {
    layer.SpMM_bias_batch(rhs, bias, out, streams, relu, tid,
                          /*barrier=*/nullptr);
  }
}

// Compact storage for all three layers (Layer::MakeCompact); on failure
// (std::bad_alloc) none has changed.
void CompactLayers(RecurrentLayer* recurrent, Layer* out1, Layer* out2) {
  csrblocksparse::CacheAlignedVector<short> out1_values = out1->Bf16Values();
  csrblocksparse::CacheAlignedVector<short> out2_values = out2->Bf16Values();
  recurrent->MakeCompact();
  out1->MakeCompact(std::move(out1_values));
  out2->MakeCompact(std::move(out2_values));
}

}  // namespace

Layer create_mat(int cols, int rows) {
  const csrblocksparse::MaskedSparseMatrix<float> masked(
      rows, cols, /*sparsity=*/0.9f, /*block_height=*/4, /*block_width=*/4,
      /*constant=*/0.f, /*random=*/true);
  return Layer(masked);
}

Tavrel::Tavrel(int hidden_size, int samples_per_frame)
    : hidden_size(CheckedHiddenSize(hidden_size)),
      samples_per_frame(samples_per_frame),
      recurrent_layer(create_mat(hidden_size, 3 * hidden_size), 1, {}),
      recurrent_bias(3 * hidden_size),
      out1_bias(hidden_size),
      out2_bias(kNumClasses),
      out1_layer(create_mat(hidden_size, hidden_size)),
      out2_layer(create_mat(hidden_size, kNumClasses)),
      stream_(hidden_size, 1) {
  // Until weights are loaded the model generates deterministically, and a
  // stream continued before any was started starts from the initial state.
  Fill(&recurrent_bias, 0.f);
  Fill(&out1_bias, 0.f);
  Fill(&out2_bias, 0.f);
  recurrent_slice_bias_ = slice_biases(recurrent_layer, recurrent_bias);
  // Every row starts its own generator afresh, so all rows are equal.
  for (int c = 0; c < kNumClasses; ++c) {
    embed.emplace_back(static_cast<std::uint64_t>(3 * hidden_size));
    embed.back().FillUniform(-10.f, 10.f);
  }
}

void Tavrel::load_embed(const StridedMatrix<float>& table) {
  const std::int64_t width = 3 * static_cast<std::int64_t>(hidden_size);
  if (table.rows < kNumClasses || table.cols < width) {
    throw std::invalid_argument(
        "embedding table must have at least " + std::to_string(kNumClasses) +
        " rows and " + std::to_string(width) + " columns, got " +
        FormatShape({table.rows, table.cols}));
  }
  for (int r = 0; r < kNumClasses; ++r) {
    for (std::int64_t k = 0; k < width; ++k) {
      if (!std::isfinite(table.at(r, k))) {
        throw std::invalid_argument("embedding table must be finite, got " +
                                    FormatFloat(table.at(r, k)) + " at " +
                                    FormatShape({r, k}));
      }
    }
  }
  for (int r = 0; r < kNumClasses; ++r) {
    float* row = embed[r].data();
    for (std::int64_t k = 0; k < width; ++k) row[k] = table.at(r, k);
  }
}

void Tavrel::load_weights(const LayerArrays& recurrent,
                          const LayerArrays& out1, const LayerArrays& out2) {
  const std::int64_t h = hidden_size;
  CheckLayerArrays("recurrent", recurrent, 3 * h, h);
  CheckLayerArrays("out1", out1, h, h);
  CheckLayerArrays("out2", out2, kNumClasses, h);
  // Build everything before replacing anything, so a failure (memory)
  // leaves the model as it was.
  const int threads = num_threads();
  RecurrentLayer new_recurrent(BuildLayer(recurrent), threads, step_costs());
  Layer new_out1 = BuildLayer(out1);
  Layer new_out2 = BuildLayer(out2);
  new_out1.PrepareForThreads(threads);
  new_out2.PrepareForThreads(threads);
  if (compact_) CompactLayers(&new_recurrent, &new_out1, &new_out2);
  Vector new_bias(recurrent_bias);
  StoreQuarterBias(recurrent.bias, &new_bias);
  std::vector<Vector> slice_bias = slice_biases(new_recurrent, new_bias);
  recurrent_layer = std::move(new_recurrent);
  recurrent_bias = std::move(new_bias);
  recurrent_slice_bias_ = std::move(slice_bias);
  out1_layer = std::move(new_out1);
  out2_layer = std::move(new_out2);
  StoreQuarterBias(out1.bias, &out1_bias);
  StoreQuarterBias(out2.bias, &out2_bias);
}

std::vector<Vector> Tavrel::slice_biases(const RecurrentLayer& layer,
                                         const Vector& bias) {
  std::vector<Vector> biases;
  for (int t = 0; t < layer.num_threads(); ++t) {
    biases.push_back(layer.SliceRows(bias, t));
  }
  return biases;
}

void Tavrel::set_num_threads(int requested, int cores) {
  if (requested < 1 || requested > kMaxThreads) {
    throw std::invalid_argument("num_threads must be an integer in 1.." +
                                std::to_string(kMaxThreads) + ", got " +
                                std::to_string(requested));
  }
  const int num_threads = std::min(requested, std::max(1, cores));
  if (num_threads == this->num_threads()) return;
  RecurrentLayer divided = recurrent_layer.Divided(num_threads, step_costs());
  if (compact_) divided.MakeCompact();
  std::vector<Vector> slice_bias = slice_biases(divided, recurrent_bias);
  const int before = this->num_threads();
  out1_layer.PrepareForThreads(num_threads);
  out2_layer.PrepareForThreads(num_threads);
  try {
    workers_.Resize(num_threads);
  } catch (...) {
    out1_layer.PrepareForThreads(before);
    out2_layer.PrepareForThreads(before);
    throw;
  }
  phases_.set_num_threads(num_threads);
  recurrent_layer = std::move(divided);
  recurrent_slice_bias_ = std::move(slice_bias);
}

void Tavrel::set_fast_math(bool fast) {
  if (fast == fast_math_) return;
  // The element-wise work weighs differently: divide the layer anew.
  const bool before = fast_math_;
  fast_math_ = fast;
  if (num_threads() > 1) {
    try {
      RecurrentLayer divided = recurrent_layer.Divided(num_threads(), step_costs());
      if (compact_) divided.MakeCompact();
      std::vector<Vector> slice_bias = slice_biases(divided, recurrent_bias);
      recurrent_layer = std::move(divided);
      recurrent_slice_bias_ = std::move(slice_bias);
    } catch (...) {
      fast_math_ = before;
      throw;
    }
  }
  math_ = fast ? &vector_math_ : &exact_math_;
}

void Tavrel::set_compact(bool compact) {
  if (compact == compact_) return;
  if (compact) {
    CompactLayers(&recurrent_layer, &out1_layer, &out2_layer);
  } else {
    recurrent_layer.DropCompact();
    out1_layer.DropCompact();
    out2_layer.DropCompact();
  }
  compact_ = compact;
}

StepCosts Tavrel::step_costs() const {
  // Measured on x86-64 at H = 384 and 512 (glibc 2.36, an AMD Zen 3): a
  // stored 4 x 4 block takes about 1.1 ns; an element's work about 30 ns
  // through libm and 3.5 ns through vector math; the draw about 1.4 us and
  // 0.5 us.
  return fast_math_ ? StepCosts{48, 7200} : StepCosts{400, 20000};
}

void Tavrel::load_phase_embed(const StridedMatrix<float>& table) {
  const std::int64_t width = 3 * static_cast<std::int64_t>(hidden_size);
  if (table.rows == 0) {
    phase_embed.clear();
    return;
  }
  if (table.rows < 2 || table.rows > kNumClasses || table.cols < width) {
    throw std::invalid_argument(
        "pitch-phase table must have 2 to " + std::to_string(kNumClasses) +
        " rows and at least " + std::to_string(width) + " columns, got " +
        FormatShape({table.rows, table.cols}));
  }
  for (std::int64_t r = 0; r < table.rows; ++r) {
    for (std::int64_t k = 0; k < width; ++k) {
      if (!std::isfinite(table.at(r, k))) {
        throw std::invalid_argument("pitch-phase table must be finite, got " +
                                    FormatFloat(table.at(r, k)) + " at " +
                                    FormatShape({r, k}));
      }
    }
  }
  std::vector<Vector> rows;
  rows.reserve(static_cast<std::size_t>(table.rows));
  for (std::int64_t r = 0; r < table.rows; ++r) {
    rows.emplace_back(width);
    for (std::int64_t k = 0; k < width; ++k) rows.back()[k] = table.at(r, k);
  }
  phase_embed = std::move(rows);
}

void Tavrel::check_phases(const std::uint8_t* phases, std::int64_t length,
                          std::int64_t count) const {
  if (phase_classes() == 0) {
    if (phases != nullptr) {
      throw std::invalid_argument(
          "this model has no pitch-phase input: pass no phase classes");
    }
    return;
  }
  if (phases == nullptr) {
    throw std::invalid_argument(
        "this model needs the pitch-phase class of every sample");
  }
  if (length < count) {
    throw std::invalid_argument(
        "phase classes must cover every sample: " + std::to_string(count) +
        " samples, got " + std::to_string(length) + " classes");
  }
  for (std::int64_t i = 0; i < count; ++i) {
    if (phases[i] >= phase_classes()) {
      throw std::invalid_argument(
          "phase classes must be below " + std::to_string(phase_classes()) +
          ", got " + std::to_string(phases[i]) + " at " + std::to_string(i));
    }
  }
}

std::int64_t Tavrel::sample_count(const StridedMatrix<float>& features,
                                  Width width_rule) const {
  const std::int64_t width = 3 * static_cast<std::int64_t>(hidden_size);
  if (width_rule == Width::kExactly3H && features.cols != width) {
    throw std::invalid_argument(
        "features have " + std::to_string(features.cols) +
        " values per frame, the model expects " + std::to_string(width) +
        " (3 x hidden size " + std::to_string(hidden_size) + ")");
  }
  std::int64_t count;
  // The largest element count of a vector of 4-byte ints.
  constexpr std::uint64_t kMaxCount = (std::uint64_t{1} << 61) - 1;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(samples_per_frame),
                             features.rows, &count) ||
      static_cast<std::uint64_t>(count) > kMaxCount) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  if (count == 0) return 0;
  if (features.cols < width) {
    throw std::invalid_argument(
        "features must have at least " + std::to_string(width) +
        " columns (3 x hidden_size), got " + std::to_string(features.cols));
  }
  // Every frame is checked before anything is generated, so a refused call
  // leaves the stream as it was. That is 3H comparisons a frame, next to R
  // steps of the network for it. Rows that share their storage (stride 0,
  // a broadcast array) are one row.
  const std::int64_t distinct_rows = features.row_stride == 0 ? 1 : features.rows;
  for (std::int64_t f = 0; f < distinct_rows; ++f) {
    if (!RowIsFinite(features, f, width)) {
      std::int64_t k = 0;
      while (std::isfinite(features.at(f, k))) ++k;
      throw std::invalid_argument(
          "features must be finite, but frame " + std::to_string(f) +
          " holds " + FormatFloat(features.at(f, k)) + " in column " +
          std::to_string(k));
    }
  }
  return count;
}

float Tavrel::inverse_temperature(float temperature) {
  if (std::isnan(temperature) || temperature < 0.f) {
    throw std::invalid_argument(
        "temperature must be a non-negative number, got " +
        FormatFloat(temperature));
  }
  return 1.f / temperature;
}

void Tavrel::check_seed(std::int64_t value) {
  if (value < 0 || value > kMaxSeed) {
    throw std::invalid_argument("seed must be an integer in 0.." +
                                std::to_string(kMaxSeed) + ", got " +
                                std::to_string(value));
  }
}

void Tavrel::seed(std::int64_t value) {
  check_seed(value);
  stream_.draws[0].set_generator_state(static_cast<std::uint64_t>(value) + 1);
}

void Tavrel::start_stream() { stream_.Restart(0); }

std::vector<int> Tavrel::inference(const StridedMatrix<float>& features,
                                   float temperature) {
  inverse_temperature(temperature);
  const std::int64_t count = sample_count(features);
  std::vector<int> result(count, 0);
  start_stream();
  generate(features, temperature, 0, count, result.data());
  return result;
}

std::int64_t Tavrel::generate(const StridedMatrix<float>& features,
                              float temperature, std::int64_t begin,
                              std::int64_t end, std::uint8_t* out,
                              Clock::time_point deadline,
                              const std::uint8_t* phases) {
  return generate_into(features, temperature, begin, end, out, deadline,
                       phases);
}

std::int64_t Tavrel::generate(const StridedMatrix<float>& features,
                              float temperature, std::int64_t begin,
                              std::int64_t end, int* out,
                              Clock::time_point deadline,
                              const std::uint8_t* phases) {
  return generate_into(features, temperature, begin, end, out, deadline,
                       phases);
}

template <typename Class>
std::int64_t Tavrel::generate_into(const StridedMatrix<float>& features,
                                   float temperature, std::int64_t begin,
                                   std::int64_t end, Class* out,
                                   Clock::time_point deadline,
                                   const std::uint8_t* phases) {
  const float inverse = inverse_temperature(temperature);
  if ((phases == nullptr) != (phase_classes() == 0)) {
    check_phases(phases, 0, 0);  // throws: the model and the call disagree
  }
  if (begin >= end) return begin;
  StreamCursor& cursor = stream_.cursors[0];
  cursor.features = features;
  cursor.phases = phases;
  cursor.next = begin;
  cursor.end = end;
  cursor.out = ClassSink{};
  if constexpr (std::is_same_v<Class, int>) {
    cursor.out.ints = out;
  } else {
    cursor.out.bytes = out;
  }
  cursor.out_begin = begin;
  run_steps(stream_, inverse, deadline);
  return cursor.next;
}

StreamSet Tavrel::start_batch(const std::vector<BatchStream>& streams) const {
  for (const BatchStream& stream : streams) {
    if (stream.seed != -1) check_seed(stream.seed);
    if ((stream.phases == nullptr) != (phase_classes() == 0)) {
      check_phases(stream.phases, 0, 0);  // throws
    }
  }
  StreamSet batch(hidden_size, static_cast<int>(streams.size()));
  for (std::size_t b = 0; b < streams.size(); ++b) {
    StreamCursor& cursor = batch.cursors[b];
    cursor.features = streams[b].features;
    cursor.phases = streams[b].phases;
    cursor.next = 0;
    cursor.end = streams[b].count;
    cursor.out.bytes = streams[b].out;
    if (streams[b].seed != -1) {
      batch.draws[b].set_generator_state(
          static_cast<std::uint64_t>(streams[b].seed) + 1);
    }
  }
  batch.DropFinished();
  return batch;
}

bool Tavrel::generate_batch(StreamSet& batch, float temperature,
                            Clock::time_point deadline) {
  const float inverse = inverse_temperature(temperature);
  while (batch.streams > 0) {
    run_steps(batch, inverse, deadline);
    batch.DropFinished();
    if (Clock::now() >= deadline) break;
  }
  return batch.streams == 0;
}

void Tavrel::run_steps(StreamSet& set, float inverse_temperature,
                       Clock::time_point deadline) {
  // The per-thread vectors follow the layer's division (allocating only
  // after the number of threads changed).
  set.Fit(recurrent_layer);
  const Run run{inverse_temperature, deadline,
                ClockEvery(hidden_size, set.streams), num_threads(),
                published_.load()};
  workers_.Run([&](int tid) { step_loop(set, run, tid); });
}

// The schedule. The output layers need the whole new state, and the second
// one all of the first one's outputs: the threads meet twice a step. The
// draw needs all logits, but only thread 0 draws: it waits for the others'
// logits while they go on to the recurrent product of the next step, which
// needs only the new state; they wait for the classes (published_) only
// before the GRU input, which needs them. Thread 0's slice of the
// recurrent layer is smaller by the draw (step_costs). The state is
// double-buffered: a thread may write its part of the next state while
// another still reads the current one for its recurrent product.
void Tavrel::step_loop(StreamSet& set, const Run& run, int tid) {
  int seen = run.published;
  // Each thread flips its own copy; thread 0 stores the last one.
  int current = set.current;
  recurrent_product(set, current, tid);
  for (std::int64_t step = 0;; ++step) {
    if (step > 0 && tid != 0) {
      seen = published_.WaitWhileEquals(seen, kStepYield);
      if (stop_) break;
    }
    gru_elements(set, current, tid);
    current ^= 1;
    phases_.Wait(tid);
    output_layer1(set, current, tid);
    phases_.Wait(tid);
    output_layer2(set, tid);
    const unsigned logits_done = phases_.Arrive(tid);
    if (tid == 0) {
      phases_.WaitForOthers(tid, logits_done);
      const bool ended = draw(set, run.inverse_temperature);
      stop_ = ended || ((step + 1) % run.clock_every == 0 &&
                        Clock::now() >= run.deadline);
      if (run.threads > 1) published_.Publish(++seen);
      if (stop_) {
        set.current = current;
        break;
      }
    }
    recurrent_product(set, current, tid);
  }
}

void Tavrel::recurrent_product(StreamSet& set, int current, int tid) {
  if (recurrent_layer.elements(tid) == 0) return;
  // A slice is one thread's own matrix: thread 0 of its partition.
  Product(recurrent_layer.slice(tid), set.hidden[current], set.streams,
          recurrent_slice_bias_[tid], &set.recurrent_out[tid],
          /*relu=*/false, /*tid=*/0);
}

void Tavrel::gru_elements(StreamSet& set, int current, int tid) {
  const int n = recurrent_layer.elements(tid);
  if (n == 0) return;
  const std::int64_t h = hidden_size;
  const std::int64_t streams = set.streams;
  const std::int64_t first = recurrent_layer.first_element(tid);
  const std::int64_t span = n * streams;
  const std::int64_t at = first * streams;

  float* input = set.gru_input.data();
  for (int b = 0; b < set.streams; ++b) {
    const StreamCursor& cursor = set.cursors[b];
    const float* embedding = embed[set.previous_class[b]].data();
    const unsigned char* row =
        cursor.features.data +
        (cursor.next / samples_per_frame) * cursor.features.row_stride;
    for (int gate = 0; gate < 3; ++gate) {
      const std::int64_t k = gate * h + first;
      GruInput(embedding + k, row + k * cursor.features.col_stride,
               cursor.features.col_stride, n, set.streams,
               input + csrblocksparse::BatchIndex(k, b, set.streams));
    }
    if (cursor.phases != nullptr) {
      const float* phase_row = phase_embed[cursor.phases[cursor.next]].data();
      for (int gate = 0; gate < 3; ++gate) {
        const std::int64_t k = gate * h + first;
        AddInputRow(phase_row + k, n, set.streams,
                    input + csrblocksparse::BatchIndex(k, b, set.streams));
      }
    }
  }
  const float* recurrent = set.recurrent_out[tid].data();
  float* update = set.update_gate.data() + at;
  float* reset = set.reset_gate.data() + at;
  float* candidate = set.candidate.data() + at;
  GatePreactivation(recurrent, input + at, update, span);
  GatePreactivation(recurrent + span, input + h * streams + at, reset, span);
  Gates(*math_, update, reset, span);
  Candidate(*math_, recurrent + 2 * span, reset, input + 2 * h * streams + at,
            candidate, span);
  StateUpdate(update, candidate, set.hidden[current].data() + at,
              set.hidden[current ^ 1].data() + at, span);
}

void Tavrel::output_layer1(StreamSet& set, int current, int tid) {
  Product(out1_layer, set.hidden[current], set.streams, out1_bias,
          &set.out1_act, /*relu=*/true, tid);
}

void Tavrel::output_layer2(StreamSet& set, int tid) {
  Product(out2_layer, set.out1_act, set.streams, out2_bias,
          &set.logits_block(), /*relu=*/false, tid);
}

bool Tavrel::draw(StreamSet& set, float inverse_temperature) {
  bool ended = false;
  const int streams = set.streams;
  for (int b = 0; b < streams; ++b) {
    Vector& draws = set.draws[b];
    // The draw comes first whatever the temperature, so the generator
    // advances one step per sample in every mode.
    const float u = draws.NextUniform();
    if (set.capacity > 1) {
      const float* logits = set.logits.data();
      for (int k = 0; k < kNumClasses; ++k) {
        draws[k] = logits[csrblocksparse::BatchIndex(k, b, streams)];
      }
    }
    const int chosen = DrawClass(*math_, draws.data(), u, inverse_temperature);
    StreamCursor& cursor = set.cursors[b];
    cursor.out.put(cursor.next - cursor.out_begin, chosen);
    set.previous_class[b] = chosen;
    ended |= ++cursor.next == cursor.end;
  }
  return ended;
}

}  // namespace tavrel
