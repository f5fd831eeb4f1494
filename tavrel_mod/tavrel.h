// The sample generator: a GRU whose recurrent weights are block-sparse,
// followed by two block-sparse output layers and a temperature-scaled draw of
// one of 256 sample classes per step.
#ifndef TAVREL_MOD_TAVREL_H_
#define TAVREL_MOD_TAVREL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "sparse_matmul/compute/flag_barrier.h"
#include "sparse_matmul/compute/waitable_word.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"
#include "sparse_matmul/vector_math/vector_math.h"
#include "tavrel_mod/array_view.h"
#include "tavrel_mod/recurrent_layer.h"
#include "tavrel_mod/stream_set.h"
#include "tavrel_mod/usable_cores.h"
#include "tavrel_mod/worker_pool.h"

namespace tavrel {

using Clock = std::chrono::steady_clock;

// Seeds 0 .. kMaxSeed map one to one onto the sampling generator's states
// 1 .. 2^31 - 2; seed 0 is the state of a newly constructed model.
constexpr std::int64_t kMaxSeed = 2147483645;
// The side of the square blocks a layer's weights are stored in; the hidden
// size is a multiple of it.
constexpr int kBlockSize = 4;
// Largest hidden size whose layers the 16-bit column steps can address.
constexpr int kMaxHiddenSize = 8192;
constexpr int kMaxThreads = 64;

// A random 4 x 4-block layer of `rows` x `cols` at sparsity 0.9 (note: width first).
Layer create_mat(int cols, int rows);

// The weights, mask and bias of one layer as handed in by the caller.
struct LayerArrays {
  DenseArray<float> weights;
  DenseArray<int> mask;
  StridedVector<float> bias;
};

// One stream of a batch: R x rows samples of `features` (as sample_count
// gives them) into out[0 .., and the seed its generator starts from (as
// seed() puts it), or -1 for a new model's initial state.
struct BatchStream {
  StridedMatrix<float> features;
  const std::uint8_t* phases = nullptr;  // see Tavrel::check_phases
  std::int64_t count = 0;
  std::uint8_t* out = nullptr;
  std::int64_t seed = -1;
};

// A generation step runs on num_threads() threads: the caller's and
// workers that live as long as the model and sleep between calls. Each
// thread owns a range of elements of the state (RecurrentLayer) and of the
// rows of the output layers (their partitions), so every value is computed
// by the same arithmetic as on one thread: the samples, the state and the
// generators come out bit for bit the same for any number of threads.
class Tavrel {
 public:
  // Throws std::invalid_argument unless hidden_size is a positive multiple of
  // 4 no larger than kMaxHiddenSize; samples_per_frame may be any int.
  Tavrel(int hidden_size, int samples_per_frame);

  // Copies 256 rows of 3H values; extra rows and columns are ignored. Throws
  // std::invalid_argument, changing nothing, when the table is too small or
  // what it would copy is not finite.
  void load_embed(const StridedMatrix<float>& table);

  // The pitch-phase table: `rows` (2 .. 256) rows of 3H values, row c added
  // to the GRU input of every step whose phase class is c, after the
  // embedding and the features. Extra columns are ignored; an empty table
  // (0 rows) removes it. Throws std::invalid_argument, changing nothing,
  // for another row count, too few columns or values that are not finite.
  void load_phase_embed(const StridedMatrix<float>& table);
  // Rows of the pitch-phase table; 0 for a model without one.
  int phase_classes() const { return static_cast<int>(phase_embed.size()); }
  // A model with a phase table generates only with the phase class of every
  // sample, and one without only without: throws std::invalid_argument
  // unless phases is null exactly when the model has no table, and
  // otherwise holds at least `count` values (`length` of them), each below
  // phase_classes().
  void check_phases(const std::uint8_t* phases, std::int64_t length,
                    std::int64_t count) const;

  // Replaces the three layers and their biases. All arrays are checked first
  // (shapes, finite weights and biases, masks of 0 and 1 only); on any
  // failure the model is left exactly as it was.
  void load_weights(const LayerArrays& recurrent, const LayerArrays& out1,
                    const LayerArrays& out2);

  // R samples per feature row, from a zero hidden state and previous class
  // 127. Columns beyond 3H are ignored.
  std::vector<int> inference(const StridedMatrix<float>& features,
                             float temperature);

  // How wide a feature matrix must be. Inference reads columns 0 .. 3H - 1
  // and ignores any beyond; the other entry points take exactly 3H, so that
  // features made for another model are refused rather than cut.
  enum class Width { kAtLeast3H, kExactly3H };

  // Streaming generation. sample_count() validates a feature matrix (width;
  // finite values in every frame it will read) and returns R x rows, or
  // throws std::length_error when that is negative (R < 0 with rows) or
  // too large, changing nothing; R = 0 gives 0. A matrix of 0 samples is
  // checked for its width only in kExactly3H. start_stream() zeroes the
  // hidden state and sets the previous class to 127; generate() writes
  // samples [begin, end) of the stream over `features` to
  // out[0 .. end - begin), continuing from the current state. It stops
  // early, after a whole step, once `deadline` has passed (the clock is read
  // every few tens of microseconds of work), and returns the index after
  // the last sample it made; the stream goes on from there.
  // Consecutive ranges give exactly the samples of one inference call.
  // Callers check the temperature with inverse_temperature() first, and
  // the phase classes (phases[i] for sample i, as for features) with
  // check_phases().
  std::int64_t sample_count(const StridedMatrix<float>& features,
                            Width width = Width::kAtLeast3H) const;
  void start_stream();
  std::int64_t generate(const StridedMatrix<float>& features,
                        float temperature, std::int64_t begin,
                        std::int64_t end, std::uint8_t* out,
                        Clock::time_point deadline = Clock::time_point::max(),
                        const std::uint8_t* phases = nullptr);
  std::int64_t generate(const StridedMatrix<float>& features,
                        float temperature, std::int64_t begin,
                        std::int64_t end, int* out,
                        Clock::time_point deadline = Clock::time_point::max(),
                        const std::uint8_t* phases = nullptr);

  // 1 / temperature in single precision. Throws std::invalid_argument for a
  // NaN or negative temperature. An infinite result (temperature 0, or one so
  // small that its inverse overflows) means greedy decoding; +infinity gives
  // 0, the uniform distribution.
  static float inverse_temperature(float temperature);

  // Throws std::invalid_argument unless 0 <= value <= kMaxSeed.
  static void check_seed(std::int64_t value);

  // Puts the sampling generator in the state that depends only on `value`
  // (state value + 1); throws std::invalid_argument outside 0 .. kMaxSeed.
  void seed(std::int64_t value);

  // The threads a step runs on. set_num_threads takes `requested` in
  // 1 .. kMaxThreads (std::invalid_argument otherwise) and runs steps on
  // that many, but on no more than `cores`: by default the processors this
  // thread may run on (UsableCores(), read at this call). Every step meets
  // at three barriers, so threads beyond the processors would wait for one
  // another to be scheduled, many times slower than one thread.
  // num_threads() is the number that runs. Changing it re-divides the
  // layers; on failure (std::bad_alloc, std::system_error) the model is as
  // it was.
  int num_threads() const { return workers_.num_threads(); }
  void set_num_threads(int requested, int cores = UsableCores());

  // Fast mode: the sigmoids, tanh and softmax exponentials through vector
  // math instead of libm, deterministic on one machine and build.
  bool fast_math() const { return fast_math_; }
  void set_fast_math(bool fast);

  // Compact mode: the three layers' values rounded to bfloat16 and read as
  // bfloat16 by the products (half the bytes through the caches); weights loaded later are made compact too. Samples are
  // deterministic as in the float mode, but not those of the float weights.
  // Turning it off brings back the float kernels over the rounded values:
  // the values before rounding come back only with load_weights. On failure
  // (std::bad_alloc) the model is as it was.
  bool compact() const { return compact_; }
  void set_compact(bool compact);

  // Batches: streams generated together over the model's weights, each
  // exactly as a newly constructed model with these weights generates it
  // (its own zero state, previous class 127 and generator), leaving the
  // model's own stream alone. start_batch() sets them up (seeds checked by
  // check_seed, counts and widths from sample_count); generate_batch()
  // continues them until every stream has its samples (returns true) or
  // `deadline` passes.
  StreamSet start_batch(const std::vector<BatchStream>& streams) const;
  bool generate_batch(StreamSet& batch, float temperature,
                      Clock::time_point deadline = Clock::time_point::max());

  // The model's own stream, read-only.
  const Vector& hidden() const { return stream_.state(); }
  int previous_class() const { return stream_.previous_class[0]; }
  std::uint64_t generator_state() const {
    return stream_.draws[0].generator_state();
  }

  // Members in construction order. Read-only outside the model.
  int hidden_size;
  int samples_per_frame;
  RecurrentLayer recurrent_layer;  // 3H x H, in slices per thread
  Vector recurrent_bias;   // quarter of the layer's bias, as SpMM_bias adds 4x
  Vector out1_bias;        // quarter bias
  Vector out2_bias;        // quarter bias
  Layer out1_layer;        // H x H, followed by ReLU
  Layer out2_layer;        // 256 x H
  std::vector<Vector> embed;  // 256 rows of 3H
  std::vector<Vector> phase_embed;  // phase_classes() rows of 3H

 private:
  // What every thread of one run of steps needs to know.
  struct Run {
    float inverse_temperature;
    Clock::time_point deadline;
    int clock_every;  // steps between reads of the clock
    int threads;
    int published;    // published_ when the run starts
  };

  template <typename Class>
  std::int64_t generate_into(const StridedMatrix<float>& features,
                             float temperature, std::int64_t begin,
                             std::int64_t end, Class* out,
                             Clock::time_point deadline,
                             const std::uint8_t* phases);

  // Runs steps of `set` on every thread until a stream reaches its end or
  // the deadline passes.
  void run_steps(StreamSet& set, float inverse_temperature,
                 Clock::time_point deadline);
  // Thread tid's part of run_steps: the schedule of the phases below.
  void step_loop(StreamSet& set, const Run& run, int tid);

  // The phases of a step for thread tid: its slice of the recurrent layer;
  // GRU input, gates, candidate and state update of its elements; its rows
  // of the two output layers; and, on thread 0, the draws.
  // `current` is the state buffer the step starts from; gru_elements
  // writes the other one, which output_layer1 reads.
  void recurrent_product(StreamSet& set, int current, int tid);
  void gru_elements(StreamSet& set, int current, int tid);
  void output_layer1(StreamSet& set, int next, int tid);
  void output_layer2(StreamSet& set, int tid);
  // Draws every stream's class; returns whether some stream has ended.
  bool draw(StreamSet& set, float inverse_temperature);

  // What dividing the recurrent layer balances in the current mode.
  StepCosts step_costs() const;
  // Each thread's part of `bias` (3H values), in its slice's row order.
  static std::vector<Vector> slice_biases(const RecurrentLayer& layer,
                                          const Vector& bias);

  std::vector<Vector> recurrent_slice_bias_;
  StreamSet stream_;  // the model's own stream
  // The element-wise math of every step: libm, or the vector math of the
  // widest instruction set this processor has, chosen once at construction.
  const csrblocksparse::VectorMath exact_math_{csrblocksparse::VectorIsa::kScalar};
  const csrblocksparse::VectorMath vector_math_;
  const csrblocksparse::VectorMath* math_ = &exact_math_;
  bool fast_math_ = false;
  bool compact_ = false;
  WorkerPool workers_;
  // Waits inside a run of steps last microseconds unless the machine has
  // preempted a thread: they yield, staying ready, rather than sleep.
  static constexpr std::chrono::microseconds kStepYield{100000};
  // The phases of a step meet here (step_loop); room for every thread
  // count, so that changing it allocates nothing.
  csrblocksparse::FlagBarrier phases_{kMaxThreads};
  // Thread 0 publishes each step's classes (and whether the run stops) by
  // advancing this; the other threads wait for it before the next step.
  csrblocksparse::WaitableWord published_;
  bool stop_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_MOD_TAVREL_H_
