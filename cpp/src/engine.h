// The engine (tavrel_mod's Tavrel) behind a header without its SIMD headers,
// so that the rest of the library is built without AVX.
#ifndef TAVREL_SRC_ENGINE_H_
#define TAVREL_SRC_ENGINE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "model_file.h"
#include "tavrel/matrix.h"

namespace tavrel::internal {

// The pitch-phase class of every sample, for a model with a phase table.
struct Phases {
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
};

class Engine {
 public:
  // The model of checked model-file contents; the engine's
  // std::invalid_argument when it still refuses them.
  explicit Engine(const ModelData& data);
  ~Engine();

  int num_threads() const;
  void set_num_threads(int threads);
  bool fast_math() const;
  void set_fast_math(bool fast);
  void seed(std::int64_t value);
  void start();
  // Checks the temperature, the rows and the phases, then generates
  // [begin, end).
  void generate(const Matrix& features, float temperature, std::int64_t begin,
                std::int64_t end, std::uint8_t* out, const Phases& phases);
  std::int64_t sample_count(const Matrix& features) const;
  std::vector<std::vector<std::uint8_t>> generate_batch(
      const std::vector<Matrix>& features, float temperature,
      const std::vector<std::int64_t>& seeds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_ENGINE_H_
