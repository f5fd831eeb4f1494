// Built with AVX2 and FMA, as the engine it includes.
#include "engine.h"

#include <stdexcept>
#include <string>

#include "tavrel_mod/tavrel.h"

namespace tavrel::internal {
namespace {

// Points into m's own storage, so m must outlive the view. The strides are in bytes: with 48
// columns, rows start 192 bytes apart and values 4 bytes apart.
StridedMatrix<float> view(const Matrix& m) {
  return {reinterpret_cast<const unsigned char*>(m.values.data()), m.rows, m.cols,
          static_cast<std::int64_t>(m.cols * sizeof(float)), sizeof(float)};
}

// Borrows the arrays of data in the same way. Weights and mask share one rows x cols shape, and
// the bias has one value per row, a float apart.
LayerArrays layer(const LayerData& data) {
  return {{data.weights.data(), {data.rows, data.cols}},
          {data.mask.data(), {data.rows, data.cols}},
          {reinterpret_cast<const unsigned char*>(data.bias.data()), data.rows,
           sizeof(float)}};
}

}  // namespace

struct Engine::State {
  explicit State(const ModelData& data)
      : model(data.metadata.hidden_size, data.metadata.samples_per_frame) {}
  Tavrel model;
};

// The model is sized from the metadata before its arrays are loaded. A phase table with no rows
// means the model has none, so that load is skipped.
Engine::Engine(const ModelData& data) : state_(std::make_unique<State>(data)) {
  state_->model.load_weights(layer(data.recurrent), layer(data.out1), layer(data.out2));
  state_->model.load_embed(view(data.embed));
  if (data.phase_embed.rows > 0) state_->model.load_phase_embed(view(data.phase_embed));
}

// Defaulted here rather than in the header, because unique_ptr can delete a State only where the
// type is complete.
Engine::~Engine() = default;

int Engine::num_threads() const { return state_->model.num_threads(); }
void Engine::set_num_threads(int threads) { state_->model.set_num_threads(threads); }
bool Engine::fast_math() const { return state_->model.fast_math(); }
void Engine::set_fast_math(bool fast) { state_->model.set_fast_math(fast); }
void Engine::seed(std::int64_t value) { state_->model.seed(value); }
void Engine::start() { state_->model.start_stream(); }

std::int64_t Engine::sample_count(const Matrix& features) const {
  // Exactly 3H: rows made for another model are refused, not cut.
  return state_->model.sample_count(view(features), Tavrel::Width::kExactly3H);
}

void Engine::generate(const Matrix& features, float temperature, std::int64_t begin,
                      std::int64_t end, std::uint8_t* out, const Phases& phases) {
  // The result is dropped: the call is made for its check, so that a bad temperature is refused
  // before the features are looked at.
  Tavrel::inverse_temperature(temperature);
  const std::int64_t count = sample_count(features);
  state_->model.check_phases(phases.data, phases.size, count);
  // The range is half-open and may be empty. With a count of 480, [480, 480) passes and [0, 481)
  // throws, and so does a begin past end. Model::generate relies on [0, 0) passing to run these
  // checks alone.
  if (begin < 0 || begin > end || end > count) {
    throw std::invalid_argument("samples [" + std::to_string(begin) + ", " +
                                std::to_string(end) + ") are not within the " +
                                std::to_string(count) + " of these features");
  }
  state_->model.generate(view(features), temperature, begin, end, out,
                         Clock::time_point::max(), phases.data);
}

// Checks and prepares each stream in turn, then runs them together. An exception on a later stream
// leaves before start_batch, so no batch has been started by then.
std::vector<std::vector<std::uint8_t>> Engine::generate_batch(
    const std::vector<Matrix>& features, float temperature,
    const std::vector<std::int64_t>& seeds) {
  if (!seeds.empty() && seeds.size() != features.size()) {
    throw std::invalid_argument(
        "seeds must hold one seed per stream: got " + std::to_string(seeds.size()) +
        " seeds for " + std::to_string(features.size()) + " streams");
  }
  Tavrel::inverse_temperature(temperature);
  std::vector<BatchStream> streams(features.size());
  std::vector<std::vector<std::uint8_t>> samples(features.size());
  for (std::size_t b = 0; b < features.size(); ++b) {
    streams[b].features = view(features[b]);
    streams[b].count = sample_count(features[b]);
    state_->model.check_phases(nullptr, 0, streams[b].count);
    // Without seeds, each stream keeps the seed that BatchStream starts with.
    if (!seeds.empty()) {
      Tavrel::check_seed(seeds[b]);
      streams[b].seed = seeds[b];
    }
    // Sized before data() is taken, since a later resize could move the buffer away from the
    // pointer stored in the stream.
    samples[b].resize(static_cast<std::size_t>(streams[b].count));
    streams[b].out = samples[b].data();
  }
  StreamSet batch = state_->model.start_batch(streams);
  // The work happens in the condition: the call is repeated until it returns true, and the samples
  // arrive through the out pointers set above.
  while (!state_->model.generate_batch(batch, temperature)) {
  }
  return samples;
}

}  // namespace tavrel::internal
