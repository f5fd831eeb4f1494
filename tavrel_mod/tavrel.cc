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

// Checks one layer's arrays against the layer's rows x cols.
void CheckLayerArrays(const std::string& name, const LayerArrays& arrays,
                      std::int64_t rows, std::int64_t cols) {
  CheckShape(name + "_weights", arrays.weights.shape, rows, cols);
  CheckShape(name + "_mask", arrays.mask.shape, rows, cols);
  if (arrays.bias.size > rows) {
    throw std::invalid_argument(name + "_bias must have at most " +
                                std::to_string(rows) + " entries, got " +
                                std::to_string(arrays.bias.size));
  }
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
  if (count > 0 && features.cols < width) {
    throw std::invalid_argument(
        "features must have at least " + std::to_string(width) +
        " columns (3 x hidden_size), got " + std::to_string(features.cols));
  }
  return count;
}

void Tavrel::start_stream() {
  Fill(&hidden, 0.f);
  previous_class = kFirstPreviousClass;
}

std::vector<int> Tavrel::inference(const StridedMatrix<float>& features,
                                   float temperature) {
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

template <typename Class>
void Tavrel::generate_into(const StridedMatrix<float>& features,
                           float temperature, std::int64_t begin,
                           std::int64_t end, Class* out) {
  const float inverse_temperature = 1.f / temperature;
  for (std::int64_t i = begin; i < end; ++i) {
    const unsigned char* row =
        features.data + (i / samples_per_frame) * features.row_stride;
    out[i - begin] = static_cast<Class>(
        next_sample(row, features.col_stride, inverse_temperature));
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

  // Softmax with temperature, sampled by scaling the draw instead of
  // normalising the probabilities.
  const float u = logits.NextUniform();
  float* p = logits.data();
  float m = std::numeric_limits<float>::lowest();
  for (int k = 0; k < kNumClasses; ++k) {
    if (p[k] > m) m = p[k];
  }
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
  previous_class = chosen;
  return chosen;
}

}  // namespace tavrel
