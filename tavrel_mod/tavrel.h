// The sample generator: a GRU whose recurrent weights are block-sparse,
// followed by two block-sparse output layers and a temperature-scaled draw of
// one of 256 sample classes per step.
#ifndef TAVREL_MOD_TAVREL_H_
#define TAVREL_MOD_TAVREL_H_

#include <cstdint>
#include <vector>

#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"
#include "tavrel_mod/array_view.h"

namespace tavrel {

using Layer = csrblocksparse::CsrBlockSparseMatrix<float, float, short>;
using Vector = csrblocksparse::CacheAlignedVector<float>;

constexpr int kNumClasses = 256;
constexpr int kFirstPreviousClass = 127;
// Seeds 0 .. kMaxSeed map one to one onto the sampling generator's states
// 1 .. 2^31 - 2; seed 0 is the state of a newly constructed model.
constexpr std::int64_t kMaxSeed = 2147483645;
// Largest hidden size whose layers the 16-bit column steps can address.
constexpr int kMaxHiddenSize = 8192;

// A random 4 x 4-block layer of `rows` x `cols` at sparsity 0.9 (note: width first).
Layer create_mat(int cols, int rows);

// The weights, mask and bias of one layer as handed in by the caller.
struct LayerArrays {
  DenseArray<float> weights;
  DenseArray<int> mask;
  StridedVector<float> bias;
};

class Tavrel {
 public:
  // Throws std::invalid_argument unless hidden_size is a positive multiple of
  // 4 no larger than kMaxHiddenSize; samples_per_frame may be any int.
  Tavrel(int hidden_size, int samples_per_frame);

  // Copies 256 rows of 3H values; extra rows and columns are ignored. Throws
  // std::invalid_argument, changing nothing, when the table is too small or
  // what it would copy is not finite.
  void load_embed(const StridedMatrix<float>& table);

  // Replaces the three layers and their biases. All arrays are checked first
  // (shapes, finite weights and biases, masks of 0 and 1 only); on any
  // failure the model is left exactly as it was.
  void load_weights(const LayerArrays& recurrent, const LayerArrays& out1,
                    const LayerArrays& out2);

  // R samples per feature row, from a zero hidden state and previous class 127.
  std::vector<int> inference(const StridedMatrix<float>& features,
                             float temperature);

  // Streaming generation. sample_count() validates a feature matrix as
  // inference does (width, finite values in every frame it will read) and
  // returns R x rows; start_stream() zeroes the hidden state and sets the
  // previous class to 127; generate() writes samples [begin, end) of the
  // stream over `features` to out[0 .. end - begin), continuing from the
  // current state. Consecutive ranges give exactly the samples of one
  // inference call. Callers check the temperature with
  // inverse_temperature() first.
  std::int64_t sample_count(const StridedMatrix<float>& features) const;
  void start_stream();
  void generate(const StridedMatrix<float>& features, float temperature,
                std::int64_t begin, std::int64_t end, std::uint8_t* out);
  void generate(const StridedMatrix<float>& features, float temperature,
                std::int64_t begin, std::int64_t end, int* out);

  // 1 / temperature in single precision. Throws std::invalid_argument for a
  // NaN or negative temperature. An infinite result (temperature 0, or one so
  // small that its inverse overflows) means greedy decoding; +infinity gives
  // 0, the uniform distribution.
  static float inverse_temperature(float temperature);

  // Puts the sampling generator in the state that depends only on `value`
  // (state value + 1); throws std::invalid_argument outside 0 .. kMaxSeed.
  void seed(std::int64_t value);

  // Members in construction order. Read-only outside the model.
  int hidden_size;
  int samples_per_frame;
  Layer recurrent_layer;   // 3H x H: update gate, reset gate, candidate rows
  Vector recurrent_bias;   // quarter of the layer's bias, as SpMM_bias adds 4x
  Vector update_gate;
  Vector reset_gate;
  Vector candidate;
  Vector recurrent_out;
  Vector out1_act;
  Vector logits;           // its generator draws one uniform per sample
  Vector out1_bias;        // quarter bias
  Vector out2_bias;        // quarter bias
  Vector gru_input;
  Vector hidden;
  Layer out1_layer;        // H x H, followed by ReLU
  Layer out2_layer;        // 256 x H
  std::vector<Vector> embed;  // 256 rows of 3H
  int previous_class = kFirstPreviousClass;

 private:
  // Samples [begin, end) of the stream over `features` into out[0 ..].
  template <typename Class>
  void generate_into(const StridedMatrix<float>& features, float temperature,
                     std::int64_t begin, std::int64_t end, Class* out);

  // One GRU step, the two output layers and the draw; returns the class.
  int next_sample(const unsigned char* feature_row, std::int64_t col_stride,
                  float inverse_temperature);

  // The class drawn from `logits` (overwritten with the unnormalised
  // probabilities) with one uniform draw of its generator.
  int draw_class(float inverse_temperature);
};

}  // namespace tavrel

#endif  // TAVREL_MOD_TAVREL_H_
