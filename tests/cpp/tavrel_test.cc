/*
 * Compares Tavrel bit for bit with a written-out version of its arithmetic, and pins construction,
 * loading and size checks to fixed values and messages. ReferenceProduct computes one layer's
 * output; ReferenceModel::Run takes the hidden state through the recurrent product, the gates, two
 * output products and the draw, whose class selects the next embedding row. The same random layers
 * go into both models. Each keeps its generator state from one inference to the next but restarts
 * the hidden state at zero, so both must make the same calls in the same order.
 */
#include "tavrel_mod/tavrel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/tavrel_fixtures.h"
#include "tests/cpp/test_util.h"

namespace tavrel {
namespace {

using test_util::Bits;
using test_util::DenseLayer;
using test_util::Matrix;
using test_util::RandomLayer;
using test_util::RandomMatrix;

// The product as the library defines it, written out per row. 4 x 4 blocks:
// four partial sums per row, one per column of the block, each starting at
// the quarter bias, summed pairwise. 1 x 1 blocks: one fused chain from four
// times the quarter bias over the stored entries, each row filled up with
// zeros from column 0 to a multiple of 8 stored entries.
std::vector<float> ReferenceProduct(const DenseLayer& layer, bool blocks4,
                                    const std::vector<float>& x, bool relu) {
  const int rows = layer.weights.rows, cols = layer.weights.cols;
  std::vector<float> out(rows);
  for (int r = 0; r < rows; ++r) {
    const float quarter = 0.25f * layer.bias[r];
    float sum;
    if (blocks4) {
      float lanes[4] = {quarter, quarter, quarter, quarter};
      for (int j = 0; j < cols / 4; ++j) {
        // One entry stands for the whole row of the block, which holds because the masks for this
        // path are uniform over 4 x 4 tiles.
        if (layer.mask[r * cols + 4 * j] != 1) continue;
        for (int c = 0; c < 4; ++c) {
          // fma rounds once. A separate multiply and add, or another order of the sums below,
          // would change last bits and fail the comparison.
          lanes[c] = std::fma(x[4 * j + c], layer.weights.at(r, 4 * j + c), lanes[c]);
        }
      }
      sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      // NaN and -0 become +0 here, while the test for 1 x 1 blocks below leaves both as they are.
      if (relu) sum = sum > 0.f ? sum : 0.f;
    } else {
      std::vector<int> stored(layer.mask.begin() + r * cols,
                              layer.mask.begin() + (r + 1) * cols);
      int count = 0;
      for (int m : stored) count += m;
      // 13 stored entries need 3 more. A multiple of 8, zero included, gives 8, which the loop
      // condition treats as nothing to do. A row with too few free columns is filled as far as it
      // goes.
      int need = 8 - count % 8;
      for (int c = 0; c < cols && need < 8 && need > 0; ++c) {
        if (stored[c] == 0) {
          stored[c] = 2;  // filled in, with value 0
          --need;
        }
      }
      sum = 4.f * quarter;
      for (int c = 0; c < cols; ++c) {
        if (stored[c] == 1) sum = std::fma(x[c], layer.weights.at(r, c), sum);
        // A zero product can change a sum of -0 to +0, and an infinite or NaN input makes the sum
        // NaN, so filled entries cannot just be skipped.
        if (stored[c] == 2) sum = std::fma(x[c], 0.f, sum);
      }
      if (relu && sum < 0.f) sum = 0.f;
    }
    out[r] = sum;
  }
  return out;
}

// The whole generation loop, step by step as the model defines it.
struct ReferenceModel {
  int h;
  int r;
  DenseLayer recurrent, out1, out2;
  bool blocks4;
  Matrix embed;
  std::uint64_t state = 1;  // the logits generator
  std::vector<float> hidden;

  // From state 1 the first step gives 48271, so u is 48270 / 2^31, about 2.2477470e-5. The state
  // stays between 1 and 2147483646, since the modulus is prime, and the product fits easily in 64
  // bits.
  float NextUniform() {
    state = (state * 48271) % 2147483647;
    const float u = static_cast<float>(state - 1) * 0x1p-31f;
    // Near the top of the range the conversion to float rounds up to 2^31 and u would be 1; the
    // largest float below 1 takes its place.
    return u >= 1.f ? 0x1.fffffep-1f : u;
  }

  std::vector<int> Run(const Matrix& features, float temperature) {
    std::vector<int> classes;
    // Only the hidden state is cleared; the generator state carries over from an earlier call. The
    // first sample has no predecessor and uses embedding row 127.
    hidden.assign(h, 0.f);
    int previous = 127;
    for (int i = 0; i < r * features.rows; ++i) {
      const std::vector<float> rec = ReferenceProduct(recurrent, blocks4, hidden, false);
      std::vector<float> input(3 * h), z(h), g(h), n(h);
      // Integer division holds a feature row for r samples: with r = 3, samples 3 to 5 read row 1.
      // The 3 h inputs are laid out as update gate, reset gate and candidate, h values each.
      for (int k = 0; k < 3 * h; ++k) input[k] = embed.at(previous, k) + features.at(i / r, k);
      for (int k = 0; k < h; ++k) {
        z[k] = 1.f / (expf(-(rec[k] + input[k])) + 1.f);
        g[k] = 1.f / (expf(-(rec[h + k] + input[h + k])) + 1.f);
        n[k] = tanhf(std::fma(rec[2 * h + k], g[k], input[2 * h + k]));
        const float p = z[k] * n[k];
        // The blend is done in double and rounded to float once, but p was already rounded to
        // float; moving either rounding can change the bits. Overwriting hidden here does not
        // disturb later k, because rec was computed from the old values.
        hidden[k] = static_cast<float>(std::fma(1.0 - z[k], double{hidden[k]}, double{p}));
      }
      const std::vector<float> act = ReferenceProduct(out1, blocks4, hidden, true);
      std::vector<float> logits = ReferenceProduct(out2, blocks4, act, false);
      // Drawn before the greedy branch, so the generator advances once per sample at any
      // temperature.
      const float u = NextUniform();
      // Strictly greater keeps the first of equal maxima. NaN and -infinity fail the test, so
      // logits made of those alone leave class 0 and m at the lowest float.
      float m = std::numeric_limits<float>::lowest();
      int first_maximum = 0;
      for (int k = 0; k < 256; ++k) {
        if (logits[k] > m) {
          m = logits[k];
          first_maximum = k;
        }
      }
      const float s = 1.f / temperature;
      if (std::isinf(s)) {
        classes.push_back(first_maximum);
        previous = first_maximum;
        continue;
      }
      float total = 0.f;
      // Measured from the maximum, the largest exponent is 0, so finite logits cannot overflow at
      // a positive temperature. Each logit is replaced by its term, and the sum runs in the same
      // order as the walk below.
      for (float& l : logits) total += (l = expf((l - m) * s));
      const float threshold = total * u;
      int chosen = 255;
      float cumulative = 0.f;
      for (int k = 0; k < 256; ++k) {
        cumulative += logits[k];
        if (cumulative >= threshold) {
          chosen = k;
          break;
        }
      }
      classes.push_back(chosen);
      previous = chosen;
    }
    return classes;
  }
};

TEST(TavrelConstruction, SizesOfLayersAndTable) {
  const Tavrel model(4, 1);
  ASSERT_EQ(model.recurrent_layer.num_threads(), 1);
  EXPECT_EQ(model.recurrent_layer.slice(0).rows(), 12);
  EXPECT_EQ(model.recurrent_layer.slice(0).cols(), 4);
  EXPECT_EQ(model.out1_layer.rows(), 4);
  EXPECT_EQ(model.out1_layer.cols(), 4);
  EXPECT_EQ(model.out2_layer.rows(), 256);
  EXPECT_EQ(model.out2_layer.cols(), 4);
  ASSERT_EQ(model.embed.size(), 256u);
  for (const Vector& row : model.embed) EXPECT_EQ(row.rows(), 12u);
  for (const Vector* bias : {&model.recurrent_bias, &model.out1_bias, &model.out2_bias}) {
    for (std::uint64_t k = 0; k < bias->rows(); ++k) EXPECT_EQ(Bits((*bias)[k]), 0u);
  }
}

// Every row starts its generator anew and maps a draw u to 20 u - 10: the first draw,
// 2.2477470e-5, gives -9.99955 and the second, 0.085032448, gives -8.29935.
TEST(TavrelConstruction, EmbeddingRowsAreTheFirstDrawsOfAFreshGenerator) {
  const Tavrel model(8, 2);
  const float expected[6] = {-9.99955082f, -8.29935074f, 2.02705264f,
                             7.83222580f,  9.35911369f,  -6.20620441f};
  for (int r = 0; r < 256; ++r) {
    for (int k = 0; k < 6; ++k) {
      ASSERT_EQ(Bits(model.embed[r][k]), Bits(expected[k])) << "row " << r << " value " << k;
    }
    for (int k = 0; k < 24; ++k) {
      ASSERT_EQ(Bits(model.embed[r][k]), Bits(model.embed[0][k])) << "row " << r;
      ASSERT_GE(model.embed[r][k], -10.f);
      ASSERT_LT(model.embed[r][k], 10.f);
    }
  }
}

TEST(TavrelConstruction, TwoModelsAreIdentical) {
  const Tavrel a(16, 1), b(16, 1);
  for (auto layers : {std::make_pair(&a.recurrent_layer.slice(0), &b.recurrent_layer.slice(0)),
                      std::make_pair(&a.out1_layer, &b.out1_layer),
                      std::make_pair(&a.out2_layer, &b.out2_layer)}) {
    const auto& wa = layers.first->weights();
    const auto& wb = layers.second->weights();
    ASSERT_EQ(wa.rows(), wb.rows());
    EXPECT_EQ(std::memcmp(wa.data(), wb.data(), wa.rows() * sizeof(float)), 0);
  }
}

TEST(TavrelConstruction, RejectsHiddenSizesTheLayersCannotHold) {
  // 8196 is the first multiple of 4 above the limit, and the smallest int is itself a multiple of
  // 4, so only the sign can rule it out.
  for (int h : {0, -4, 6, 8196, std::numeric_limits<int>::min()}) {
    try {
      Tavrel model(h, 1);
      ADD_FAILURE() << "hidden_size " << h << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "hidden_size must be a positive multiple of 4 no larger than 8192, got " +
                    std::to_string(h));
    }
  }
}

TEST(TavrelLoad, StoresAQuarterOfEachBias) {
  Tavrel model(4, 1);
  DenseLayer recurrent(12, 4), out1(4, 4), out2(256, 4);
  recurrent.bias = {4.f, -8.f, 1.f};  // shorter than the layer: the rest stays
  model.recurrent_bias[5] = 7.f;
  out2.bias[255] = 2.f;
  model.load_weights(recurrent.arrays(), out1.arrays(), out2.arrays());
  EXPECT_EQ(model.recurrent_bias[0], 1.f);
  EXPECT_EQ(model.recurrent_bias[1], -2.f);
  EXPECT_EQ(model.recurrent_bias[2], 0.25f);
  EXPECT_EQ(model.recurrent_bias[5], 7.f);
  EXPECT_EQ(model.out2_bias[255], 0.5f);
}

TEST(TavrelLoad, ChecksEveryArrayBeforeChangingAnything) {
  struct Case {
    const char* name;
    int layer;       // 0 recurrent, 1 out1, 2 out2
    int what;        // 0 weights shape, 1 mask shape, 2 bias length
    std::string message;
  };
  const Case cases[] = {
      {"recurrent_weights", 0, 0, "recurrent_weights must have shape (12, 4), got (12, 8)"},
      {"out1_mask", 1, 1, "out1_mask must have shape (4, 4), got (4, 8)"},
      {"out2_bias", 2, 2, "out2_bias must have at most 256 entries, got 257"},
  };
  // One array is bad per case. For out1 and out2 the recurrent layer is good, so storing it before
  // all checks are done would show in the comparison with the old weights.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tavrel model(4, 1);
    std::mt19937 gen(1);
    DenseLayer layers[3] = {RandomLayer(12, 4, 4, 1.f, &gen), RandomLayer(4, 4, 4, 1.f, &gen),
                            RandomLayer(256, 4, 4, 1.f, &gen)};
    std::vector<float> wide(layers[c.layer].weights.rows * 8);
    std::vector<float> long_bias(layers[c.layer].bias.size() + 1);
    LayerArrays arrays[3] = {layers[0].arrays(), layers[1].arrays(), layers[2].arrays()};
    if (c.what == 0) arrays[c.layer].weights = {wide.data(), {layers[c.layer].weights.rows, 8}};
    if (c.what == 1) {
      arrays[c.layer].mask = {reinterpret_cast<const int*>(wide.data()),
                              {layers[c.layer].weights.rows, 8}};
    }
    if (c.what == 2) {
      arrays[c.layer].bias = {reinterpret_cast<const unsigned char*>(long_bias.data()),
                              static_cast<std::int64_t>(long_bias.size()), sizeof(float)};
    }
    const std::vector<float> before(model.recurrent_layer.slice(0).weights().data(),
                                    model.recurrent_layer.slice(0).weights().data() +
                                        model.recurrent_layer.slice(0).weights().rows());
    try {
      model.load_weights(arrays[0], arrays[1], arrays[2]);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(std::vector<float>(model.recurrent_layer.slice(0).weights().data(),
                                 model.recurrent_layer.slice(0).weights().data() +
                                     model.recurrent_layer.slice(0).weights().rows()),
              before);
    for (std::uint64_t k = 0; k < model.recurrent_bias.rows(); ++k) {
      EXPECT_EQ(Bits(model.recurrent_bias[k]), 0u) << "entry " << k;
    }
  }
}

TEST(TavrelLoad, EmbeddingCopiesTheFirst256RowsAnd3HColumns) {
  Tavrel model(4, 1);
  Matrix table(300, 17);
  for (int r = 0; r < 300; ++r) {
    for (int c = 0; c < 17; ++c) table.at(r, c) = r * 100.f + c;
  }
  model.load_embed(table.view());
  for (int r = 0; r < 256; ++r) {
    for (int c = 0; c < 12; ++c) ASSERT_EQ(model.embed[r][c], r * 100.f + c);
  }
  const Matrix narrow(256, 11);
  EXPECT_THROW(model.load_embed(narrow.view()), std::invalid_argument);
  EXPECT_EQ(model.embed[3][2], 302.f);
}

struct GenerationCase {
  const char* name;
  int h;
  int samples_per_frame;
  int frames;
  bool blocks4;
  float temperature;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// GenerationCase.
void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

class TavrelGeneration : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(TavrelGeneration, MatchesTheReferenceLoopBitForBit) {
  const GenerationCase& c = GetParam();
  const unsigned seed = 1234u + c.h;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  const int tile = c.blocks4 ? 4 : 1;
  // Draws in a braced list run left to right, so this order, and the features drawn afterwards,
  // fix the data for a seed. The state 1 has to match that of a new Tavrel.
  ReferenceModel ref{c.h, c.samples_per_frame,
                     RandomLayer(3 * c.h, c.h, tile, 0.8f, &gen),
                     RandomLayer(c.h, c.h, tile, 0.8f, &gen),
                     RandomLayer(256, c.h, tile, 3.f, &gen),
                     c.blocks4,
                     RandomMatrix(256, 3 * c.h, 1.f, &gen),
                     1,
                     {}};
  const Matrix features = RandomMatrix(c.frames, 3 * c.h, 1.f, &gen);

  Tavrel model(c.h, c.samples_per_frame);
  model.load_weights(ref.recurrent.arrays(), ref.out1.arrays(), ref.out2.arrays());
  // The model picks its block size from the mask. An element-wise mask that happened to be uniform
  // over tiles could put it on another product than the reference, and would fail here first.
  ASSERT_EQ(model.recurrent_layer.block_size(), tile);
  model.load_embed(ref.embed.view());

  const std::vector<int> expected = ref.Run(features, c.temperature);
  const std::vector<int> got = model.inference(features.view(), c.temperature);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
  // Greedy decoding repeats itself more than sampling does.
  const std::size_t distinct = c.temperature > 0.f ? got.size() / 2 : got.size() / 4;
  // Guards against a match of constant output: 10 samples at a positive temperature need more than
  // 5 distinct classes, 10 greedy ones more than 2.
  ASSERT_GT(std::set<int>(got.begin(), got.end()).size(), distinct) << "samples barely vary";
  for (int k = 0; k < c.h; ++k) {
    ASSERT_EQ(Bits(model.hidden()[k]), Bits(ref.hidden[k])) << "hidden " << k;
  }
  // A second call starts afresh but continues the generator.
  EXPECT_EQ(model.inference(features.view(), c.temperature), ref.Run(features, c.temperature));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TavrelGeneration,
    ::testing::Values(GenerationCase{"h4_blocks", 4, 3, 2, true, 1.f},
                      GenerationCase{"h12_blocks", 12, 2, 5, true, 0.7f},
                      GenerationCase{"h32_blocks", 32, 4, 3, true, 1.3f},
                      GenerationCase{"h4_elements", 4, 3, 2, false, 1.f},
                      GenerationCase{"h20_elements", 20, 2, 4, false, 0.8f},
                      GenerationCase{"h12_greedy", 12, 2, 5, true, 0.f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TavrelGeneration, ChunkedStreamEqualsOneInference) {
  std::mt19937 gen(7);
  const Matrix features = RandomMatrix(6, 24, 1.f, &gen);
  Tavrel whole(8, 5), chunked(8, 5);
  const std::vector<int> expected = whole.inference(features.view(), 0.9f);
  chunked.start_stream();
  std::vector<std::uint8_t> samples(30);
  // At 5 samples per frame the chunk from 1 to 7 starts inside a frame and crosses into the next,
  // and the one from 7 to 7 is empty. Each call gets all features and absolute sample positions.
  const std::int64_t bounds[] = {0, 1, 7, 7, 20, 30};
  for (int b = 0; b + 1 < 6; ++b) {
    chunked.generate(features.view(), 0.9f, bounds[b], bounds[b + 1], samples.data() + bounds[b]);
  }
  EXPECT_EQ(std::vector<int>(samples.begin(), samples.end()), expected);
}

TEST(TavrelGeneration, SampleCountRejectsWhatCannotBeGenerated) {
  const Matrix one_frame(1, 12), no_frames(0, 12), narrow(2, 11), narrow_empty(0, 3);
  EXPECT_EQ(Tavrel(4, 3).sample_count(one_frame.view()), 3);
  EXPECT_EQ(Tavrel(4, -1).sample_count(no_frames.view()), 0);
  EXPECT_EQ(Tavrel(4, 3).sample_count(narrow_empty.view()), 0);
  EXPECT_THROW(Tavrel(4, 3).sample_count(narrow.view()), std::invalid_argument);
  try {
    Tavrel(4, -1).sample_count(one_frame.view());
    ADD_FAILURE() << "negative count accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
  StridedMatrix<float> huge = one_frame.view();
  // 2^40 rows of 2^30 samples make 2^70, more than 64 bits can hold. The view describes far more
  // rows than the matrix has, so the count has to be refused from the shape alone.
  huge.rows = std::int64_t{1} << 40;
  huge.row_stride = 0;
  EXPECT_THROW(Tavrel(4, 1 << 30).sample_count(huge), std::length_error);
}

TEST(TavrelGeneration, SampleCountOfExactlyThreeHTakesNoOtherWidth) {
  constexpr auto kExactly = Tavrel::Width::kExactly3H;
  const Matrix one_frame(1, 12), wide(2, 13), narrow(2, 11), wide_empty(0, 13);
  EXPECT_EQ(Tavrel(4, 3).sample_count(one_frame.view(), kExactly), 3);
  EXPECT_EQ(Tavrel(4, 3).sample_count(wide.view()), 6);
  try {
    Tavrel(4, 3).sample_count(wide.view(), kExactly);
    ADD_FAILURE() << "13 columns accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "features have 13 values per frame, the model expects 12 "
                 "(3 x hidden size 4)");
  }
  // Even where nothing would be generated: no rows, or R = 0.
  for (const Matrix* features : {&narrow, &wide_empty}) {
    EXPECT_THROW(Tavrel(4, 0).sample_count(features->view(), kExactly),
                 std::invalid_argument);
  }
}

TEST(TavrelGeneration, EmptyCallStillZeroesTheHiddenState) {
  Tavrel model(4, 1);
  DenseLayer recurrent(12, 4), out1(4, 4), out2(256, 4);
  recurrent.bias.assign(12, 1.f);
  model.load_weights(recurrent.arrays(), out1.arrays(), out2.arrays());
  const Matrix one_frame(1, 12), no_frames(0, 12);
  model.inference(one_frame.view(), 1.f);
  ASSERT_NE(model.hidden()[0], 0.f);
  // Seed 0 ends up as state 1, since a multiplicative generator would stay at 0. The last check
  // also shows that an empty call draws nothing.
  model.seed(0);
  EXPECT_TRUE(model.inference(no_frames.view(), 1.f).empty());
  EXPECT_EQ(model.hidden()[0], 0.f);
  EXPECT_EQ(model.generator_state(), 1u);
}

TEST(TavrelGeneration, DegenerateLogits) {
  struct Case {
    const char* name;
    float out2_bias;
    float temperature;
    int expected_class;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Loading refuses non-finite biases, so these are set in place.
  const Case cases[] = {
      {"greedy_takes_the_first_of_equal_logits", 1.f, 0.f, 0},
      {"uniform_at_infinite_temperature", 1.f, inf, -1},
      {"all_minus_infinity", -inf, 1.f, 0},
      {"all_minus_infinity_greedy", -inf, 0.f, 0},
      {"nan_logits", std::nanf(""), 1.f, 255},
      {"nan_logits_greedy", std::nanf(""), 0.f, 0},
  };
  // With -infinity every term and the threshold are 0, so the walk stops at class 0; with NaN no
  // comparison holds and it runs to 255.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tavrel model(4, 4);
    DenseLayer recurrent(12, 4), out1(4, 4), out2(256, 4);
    model.load_weights(recurrent.arrays(), out1.arrays(), out2.arrays());
    // The weights are zero, so this bias alone decides the logits and all 256 are equal. Loading
    // stores its own biases, so these are set after it.
    for (int k = 0; k < 256; ++k) model.out2_bias[k] = c.out2_bias;
    const Matrix features(2, 12);
    if (c.expected_class < 0) {
      // Every probability is 1: the class is the smallest k with
      // k + 1 >= 256 u for the draws 2.2477470e-5, 0.085032448, ...
      const std::vector<int> got = model.inference(features.view(), c.temperature);
      // 256 x 2.2477470e-5 is about 0.006, met by k = 0; 256 x 0.085032448 is about 21.8, first
      // reached by k + 1 = 22.
      EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4),
                (std::vector<int>{0, 21, 153, 228}));
      continue;
    }
    for (int k : model.inference(features.view(), c.temperature)) EXPECT_EQ(k, c.expected_class);
  }
}

}  // namespace
}  // namespace tavrel
