#include "tavrel_mod/tavrel.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sparse_matmul/layers/masked_sparse_matrix.h"

namespace tavrel {
namespace {

int CheckedHiddenSize(int hidden_size) {
  if (hidden_size <= 0 || hidden_size % 4 != 0 ||
      hidden_size > kMaxHiddenSize) {
    throw std::invalid_argument(
        "hidden_size must be a positive multiple of 4 no larger than " +
        std::to_string(kMaxHiddenSize) + ", got " +
        std::to_string(hidden_size));
  }
  return hidden_size;
}

std::string FormatShape(const std::vector<std::int64_t>& shape) {
  std::ostringstream text;
  text << "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text << (i ? ", " : "") << shape[i];
  }
  text << (shape.size() == 1 ? ",)" : ")");
  return text.str();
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
      recurrent_bias(3 * hidden_size),
      update_gate(hidden_size),
      reset_gate(hidden_size),
      candidate(hidden_size),
      recurrent_out(3 * hidden_size),
      out1_act(hidden_size),
      logits(kNumClasses),
      out1_bias(hidden_size),
      out2_bias(kNumClasses),
      gru_input(3 * hidden_size),
      hidden(hidden_size) {
  recurrent_layer = create_mat(hidden_size, 3 * hidden_size);
  out1_layer = create_mat(hidden_size, hidden_size);
  out2_layer = create_mat(hidden_size, kNumClasses);
  // Until weights are loaded the model generates deterministically, and a
  // stream continued before any was started starts from the initial state.
  Fill(&recurrent_bias, 0.f);
  Fill(&out1_bias, 0.f);
  Fill(&out2_bias, 0.f);
  start_stream();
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
  // Build all three layers before replacing any, so a failure (memory)
  // leaves the model as it was.
  Layer new_recurrent = BuildLayer(recurrent);
  Layer new_out1 = BuildLayer(out1);
  Layer new_out2 = BuildLayer(out2);
  recurrent_layer = std::move(new_recurrent);
  out1_layer = std::move(new_out1);
  out2_layer = std::move(new_out2);
  StoreQuarterBias(recurrent.bias, &recurrent_bias);
  StoreQuarterBias(out1.bias, &out1_bias);
  StoreQuarterBias(out2.bias, &out2_bias);
}

std::int64_t Tavrel::sample_count(const StridedMatrix<float>& features) const {
  std::int64_t count;
  // The largest element count of a vector of 4-byte ints.
  constexpr std::uint64_t kMaxCount = (std::uint64_t{1} << 61) - 1;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(samples_per_frame),
                             features.rows, &count) ||
      static_cast<std::uint64_t>(count) > kMaxCount) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  const std::int64_t width = 3 * static_cast<std::int64_t>(hidden_size);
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

void Tavrel::seed(std::int64_t value) {
  if (value < 0 || value > kMaxSeed) {
    throw std::invalid_argument("seed must be an integer in 0.." +
                                std::to_string(kMaxSeed) + ", got " +
                                std::to_string(value));
  }
  logits.set_generator_state(static_cast<std::uint64_t>(value) + 1);
}

void Tavrel::start_stream() {
  Fill(&hidden, 0.f);
  previous_class = kFirstPreviousClass;
}

std::vector<int> Tavrel::inference(const StridedMatrix<float>& features,
                                   float temperature) {
  inverse_temperature(temperature);
  const std::int64_t count = sample_count(features);
  std::vector<int> result(count, 0);
  start_stream();
  generate_into(features, temperature, 0, count, result.data());
  return result;
}

void Tavrel::generate(const StridedMatrix<float>& features, float temperature,
                      std::int64_t begin, std::int64_t end,
                      std::uint8_t* out) {
  generate_into(features, temperature, begin, end, out);
}

void Tavrel::generate(const StridedMatrix<float>& features, float temperature,
                      std::int64_t begin, std::int64_t end, int* out) {
  generate_into(features, temperature, begin, end, out);
}

template <typename Class>
void Tavrel::generate_into(const StridedMatrix<float>& features,
                           float temperature, std::int64_t begin,
                           std::int64_t end, Class* out) {
  const float inverse = inverse_temperature(temperature);
  for (std::int64_t i = begin; i < end; ++i) {
    const unsigned char* row =
        features.data + (i / samples_per_frame) * features.row_stride;
    out[i - begin] =
        static_cast<Class>(next_sample(row, features.col_stride, inverse));
  }
}

int Tavrel::next_sample(const unsigned char* feature_row,
                        std::int64_t col_stride, float inverse_temperature) {
  const int h = hidden_size;
  recurrent_layer.SpMM_bias(hidden, recurrent_bias, &recurrent_out,
                            /*relu=*/false, /*tid=*/0, /*barrier=*/nullptr);

  const float* embedding = embed[previous_class].data();
  float* input = gru_input.data();
  // NumPy arrays need not be float-aligned: features are read with memcpy.
  if (col_stride == sizeof(float)) {
    for (int k = 0; k < 3 * h; ++k) {
      float feature;
      std::memcpy(&feature, feature_row + k * sizeof(float), sizeof(float));
      input[k] = embedding[k] + feature;
    }
  } else {
    for (int k = 0; k < 3 * h; ++k) {
      float feature;
      std::memcpy(&feature, feature_row + k * col_stride, sizeof(float));
      input[k] = embedding[k] + feature;
    }
  }

  const float* recurrent = recurrent_out.data();
  float* z = update_gate.data();
  float* r = reset_gate.data();
  float* n = candidate.data();
  float* state = hidden.data();
  for (int k = 0; k < h; ++k) {
    z[k] = recurrent[k] + input[k];
    r[k] = recurrent[h + k] + input[h + k];
  }
  for (int k = 0; k < h; ++k) z[k] = 1.f / (expf(-z[k]) + 1.f);
  for (int k = 0; k < h; ++k) r[k] = 1.f / (expf(-r[k]) + 1.f);
  // The reset gate scales the recurrent part of the candidate only.
  for (int k = 0; k < h; ++k) {
    n[k] = std::fma(recurrent[2 * h + k], r[k], input[2 * h + k]);
  }
  for (int k = 0; k < h; ++k) n[k] = tanhf(n[k]);
  // h' = (1 - z) h + z n, with 1 - z and the sum in double, rounded once.
  for (int k = 0; k < h; ++k) {
    const float p = z[k] * n[k];
    const double a = 1.0 - static_cast<double>(z[k]);
    state[k] = static_cast<float>(std::fma(a, static_cast<double>(state[k]),
                                           static_cast<double>(p)));
  }

  out1_layer.SpMM_bias(hidden, out1_bias, &out1_act, /*relu=*/true, 0,
                       nullptr);
  out2_layer.SpMM_bias(out1_act, out2_bias, &logits, /*relu=*/false, 0,
                       nullptr);
  previous_class = draw_class(inverse_temperature);
  return previous_class;
}

int Tavrel::draw_class(float inverse_temperature) {
  // The draw comes first whatever the temperature, so the generator advances
  // one step per sample in every mode.
  const float u = logits.NextUniform();
  float* p = logits.data();
  float m = std::numeric_limits<float>::lowest();
  int first_maximum = 0;
  for (int k = 0; k < kNumClasses; ++k) {
    if (p[k] > m) {
      m = p[k];
      first_maximum = k;
    }
  }
  // Greedy decoding, the limit of ever smaller temperatures: the first class
  // of maximal logit.
  if (std::isinf(inverse_temperature)) return first_maximum;

  // Softmax with temperature, sampled by scaling the draw instead of
  // normalising the probabilities.
  float total = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    p[k] = expf((p[k] - m) * inverse_temperature);
    total += p[k];
  }
  const float threshold = total * u;
  int chosen = kNumClasses - 1;
  float cumulative = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    cumulative += p[k];
    if (cumulative >= threshold) {
      chosen = k;
      break;
    }
  }
  return chosen;
}

}  // namespace tavrel
