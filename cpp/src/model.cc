// Model: the checked model file, the engine built from it, and its front end.
#include "tavrel/model.h"

#include <stdexcept>
#include <string>

#include "engine.h"
#include "model_file.h"
#include "tavrel/errors.h"
#include "tavrel_mod/processor_features.h"

namespace tavrel {

// Kept behind a pointer, so that the engine's type stays out of the public header.
struct Model::Impl {
  Metadata metadata;
  std::unique_ptr<internal::Engine> engine;
};

namespace {

// The division comes first so that the product cannot overflow: 2^40 rows and 2^40 columns over
// 100 values stop at 2^40 > 0. A 3 x 4 matrix of 12 values passes both tests. With no columns, the
// values must be empty.
void check_matrix(const Matrix& m, const char* what) {
  if (m.rows < 0 || m.cols < 0 ||
      (m.cols > 0 && m.rows > static_cast<std::int64_t>(m.values.size()) / m.cols) ||
      static_cast<std::int64_t>(m.values.size()) != m.rows * m.cols) {
    throw std::invalid_argument(std::string(what) + " hold " + std::to_string(m.values.size()) +
                                " values, not rows x cols = " + std::to_string(m.rows) + " x " +
                                std::to_string(m.cols));
  }
}

}  // namespace

Model Model::load(const std::string& path) {
  // Before anything built for AVX2 runs.
  char message[128];
  if (!processor_supported(processor_features(), message, sizeof message)) {
    throw UnsupportedProcessor(message);
  }
  internal::ModelData data = internal::read_model_file(path);
  auto impl = std::make_unique<Impl>();
  // Rethrown with the path in front, so that callers see one error type for a file that cannot be
  // used.
  try {
    impl->engine = std::make_unique<internal::Engine>(data);
  } catch (const std::invalid_argument& e) {  // whatever the engine still refuses
    throw ModelFileError(path + ": " + e.what());
  }
  // Moved after the engine is built, because its constructor still reads the hidden size and
  // samples per frame from data.
  impl->metadata = std::move(data.metadata);
  return Model(std::move(impl));
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete. Moving leaves the source without an Impl, so it may then
// be assigned to or destroyed, but its other methods would dereference null.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const Metadata& Model::metadata() const { return impl_->metadata; }

Matrix Model::features(const std::vector<float>& samples) const {
  const Metadata& m = impl_->metadata;
  if (!m.front_end || !m.conditioning) {
    throw AudioError("the model (format version " + std::to_string(m.format_version) +
                     ") has no front end: it takes feature rows only");
  }
  // Runs from the inside out: log-mel and pitch frames, then normalisation, then the conditioning
  // network that turns them into feature rows.
  return (*m.conditioning)(m.front_end->normalise(m.front_end->frames(samples)));
}

int Model::num_threads() const { return impl_->engine->num_threads(); }
void Model::set_num_threads(int threads) { impl_->engine->set_num_threads(threads); }
bool Model::fast_math() const { return impl_->engine->fast_math(); }
void Model::set_fast_math(bool fast) { impl_->engine->set_fast_math(fast); }
void Model::seed(std::int64_t value) { impl_->engine->seed(value); }
void Model::start() { impl_->engine->start(); }

namespace {

// Lends the vector's storage without copying, so the vector must outlive the engine call. An empty
// vector gives null and 0, the same as a default Phases.
internal::Phases phases_of(const std::vector<std::uint8_t>& phases) {
  return {phases.empty() ? nullptr : phases.data(), static_cast<std::int64_t>(phases.size())};
}

}  // namespace

// Generates the whole clip from a fresh stream. The output is sized by sample_count, which also
// refuses rows of the wrong width. The first engine call covers the empty range [0, 0), so it runs
// the checks without asking for samples.
std::vector<std::uint8_t> Model::generate(const Matrix& features, float temperature,
                                          const std::vector<std::uint8_t>& phases) {
  check_matrix(features, "features");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(impl_->engine->sample_count(features)));
  // Checks everything before the fresh start, so a refused call changes nothing.
  impl_->engine->generate(features, temperature, 0, 0, out.data(), phases_of(phases));
  impl_->engine->start();
  impl_->engine->generate(features, temperature, 0, static_cast<std::int64_t>(out.size()),
                          out.data(), phases_of(phases));
  return out;
}

// Unlike the overload above, this does not call start(): the caller decides when a stream begins
// and can generate it piece by piece. out must have room for the range asked for.
void Model::generate(const Matrix& features, float temperature, std::int64_t begin,
                     std::int64_t end, std::uint8_t* out,
                     const std::vector<std::uint8_t>& phases) {
  check_matrix(features, "features");
  impl_->engine->generate(features, temperature, begin, end, out, phases_of(phases));
}

std::vector<std::vector<std::uint8_t>> Model::generate_batch(
    const std::vector<Matrix>& features, float temperature,
    const std::vector<std::int64_t>& seeds) {
  // All matrices are checked before the engine sees the first, and the message names the one at
  // fault, such as features[2]. The temporary string lives until check_matrix returns, so its
  // c_str() stays valid.
  for (std::size_t b = 0; b < features.size(); ++b) {
    check_matrix(features[b], ("features[" + std::to_string(b) + "]").c_str());
  }
  return impl_->engine->generate_batch(features, temperature, seeds);
}

}  // namespace tavrel
