// Small models for the model's tests: layers and matrices as the caller
// hands them in, filled from a seeded generator.
#ifndef TESTS_CPP_TAVREL_FIXTURES_H_
#define TESTS_CPP_TAVREL_FIXTURES_H_

#include <cstdint>
#include <random>
#include <vector>

#include "tavrel_mod/tavrel.h"

namespace test_util {

using tavrel::LayerArrays;
using tavrel::StridedMatrix;

// Row-major float matrix with the view the model reads.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<float> values;

  Matrix(int r, int c, float fill = 0.f) : rows(r), cols(c), values(r * c, fill) {}
  float& at(int r, int c) { return values[r * cols + c]; }
  float at(int r, int c) const { return values[r * cols + c]; }
  StridedMatrix<float> view() const {
    return {reinterpret_cast<const unsigned char*>(values.data()), rows, cols,
            static_cast<std::int64_t>(cols * sizeof(float)), sizeof(float)};
  }
};

// One layer as the caller hands it in, with its mask and full bias.
struct DenseLayer {
  Matrix weights;
  std::vector<int> mask;
  std::vector<float> bias;

  DenseLayer(int rows, int cols)
      : weights(rows, cols), mask(rows * cols, 0), bias(rows, 0.f) {}
  LayerArrays arrays() const {
    return {{weights.values.data(), {weights.rows, weights.cols}},
            {mask.data(), {weights.rows, weights.cols}},
            {reinterpret_cast<const unsigned char*>(bias.data()),
             static_cast<std::int64_t>(bias.size()), sizeof(float)}};
  }
};

// Random weights in [-scale, scale) where a 4 x 4-uniform (or, with
// tile 1, element-wise) random mask keeps them.
inline DenseLayer RandomLayer(int rows, int cols, int tile, float scale,
                       std::mt19937* gen) {
  DenseLayer layer(rows, cols);
  std::uniform_real_distribution<float> value(-scale, scale);
  std::bernoulli_distribution keep(0.5);
  std::vector<int> tile_mask((rows / tile) * (cols / tile));
  for (int& m : tile_mask) m = keep(*gen);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      layer.mask[r * cols + c] = tile_mask[(r / tile) * (cols / tile) + c / tile];
      layer.weights.at(r, c) = value(*gen);
    }
  }
  for (float& b : layer.bias) b = value(*gen);
  return layer;
}

inline Matrix RandomMatrix(int rows, int cols, float scale, std::mt19937* gen) {
  Matrix m(rows, cols);
  std::uniform_real_distribution<float> value(-scale, scale);
  for (float& v : m.values) v = value(*gen);
  return m;
}

}  // namespace test_util

#endif  // TESTS_CPP_TAVREL_FIXTURES_H_
