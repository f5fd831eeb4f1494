// The class Tavrel: converts Python arguments into views of the model's
// inputs and lets pybind11 translate the model's exceptions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "tavrel_mod/register.h"
#include "tavrel_mod/tavrel.h"

namespace py = pybind11;

namespace {

// The classes inference returns, converted to a new list of int. Its own
// caster keeps the generated signature "-> List[int]" that callers know,
// where recent pybind11 would write "-> list[int]".
struct SampleClasses {
  std::vector<int> values;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<SampleClasses> {
  PYBIND11_TYPE_CASTER(SampleClasses, const_name("List[int]"));
  bool load(handle, bool) { return false; }
  static handle cast(const SampleClasses& classes, return_value_policy policy,
                     handle parent) {
    return list_caster<std::vector<int>, int>::cast(classes.values, policy,
                                                    parent);
  }
};
}  // namespace pybind11::detail

namespace {

// Force-cast to the element type; the layout is kept as given.
using FloatArray = py::array_t<float, py::array::forcecast>;
// Weights and masks are copied as dense blocks of elements, so they are
// requested C-contiguous and aligned: NumPy copies a transposed, sliced or
// misaligned array.
constexpr int kDense = py::array::c_style | py::array::forcecast |
                       py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using DenseFloatArray = py::array_t<float, kDense>;
using DenseIntArray = py::array_t<int, kDense>;

// A model with a lock of its own: generate() releases the interpreter lock,
// so the lock is what keeps two threads from running one model at once.
class GuardedTavrel : public tavrel::Tavrel {
 public:
  using Tavrel::Tavrel;

  // Holds the model for the length of one call.
  class Use {
   public:
    explicit Use(GuardedTavrel& model) : model_(model), lock_(Acquire(model)) {
      model_.owner_.store(std::this_thread::get_id());
    }
    ~Use() { model_.owner_.store(std::thread::id()); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    // Waits for the model without holding the interpreter lock, so the
    // thread that has the model can take the interpreter lock to check for
    // signals. A second call from the thread that has the model (a signal
    // handler or finalizer run while it checks for signals or allocates)
    // would wait for itself forever, so it fails instead.
    static std::unique_lock<std::mutex> Acquire(GuardedTavrel& model) {
      if (model.owner_.load() == std::this_thread::get_id()) {
        throw std::runtime_error(
            "this Tavrel is already running a call on this thread");
      }
      std::unique_lock<std::mutex> lock(model.mutex_, std::try_to_lock);
      if (!lock.owns_lock()) {
        py::gil_scoped_release release;
        lock.lock();
      }
      return lock;
    }

    GuardedTavrel& model_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mutex_, if any
};

// The `self` of every method: a Tavrel whose model was constructed.
// pybind11 hands an instance made by Tavrel.__new__ alone to a method as
// uninitialised memory, so this refuses one whose __init__ never ran.
struct ConstructedTavrel {
  GuardedTavrel* model = nullptr;
};

// A mask argument, as int32. The cast would change some values silently (a
// float mask's 0.9 truncates to 0, an int64 mask's 2^40 wraps to 0), so a
// mask that is not int32 already is read as double first and must hold
// only 0 and 1; otherwise `array` stays empty and `bad_value` says
// "0.9 at (0, 3)" for the first other value.
struct MaskArray {
  DenseIntArray array;
  std::string bad_value;
};

// A seed: any Python int (or object with __index__), as a 64-bit value;
// ints beyond that range become the nearest out-of-range value.
struct SeedValue {
  long long value = 0;
};

std::string FormatMaskValue(double value) {
  std::ostringstream text;
  if (std::isfinite(value) && value == std::floor(value) &&
      std::fabs(value) < 1e18) {
    text << static_cast<long long>(value);
  } else {
    text << value;
  }
  return text.str();
}

std::string FormatIndex(std::int64_t flat, const py::array& array) {
  std::vector<std::int64_t> index(static_cast<std::size_t>(array.ndim()));
  for (py::ssize_t axis = array.ndim() - 1; axis >= 0; --axis) {
    const std::int64_t extent = array.shape(axis);
    index[static_cast<std::size_t>(axis)] = extent ? flat % extent : 0;
    flat = extent ? flat / extent : 0;
  }
  return tavrel::FormatShape(index);
}

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<MaskArray> {
  PYBIND11_TYPE_CASTER(MaskArray, const_name("numpy.ndarray[numpy.int32]"));
  bool load(handle source, bool) {
    if (isinstance<array_t<int>>(source)) {
      value.array = DenseIntArray::ensure(source);
      return static_cast<bool>(value.array);
    }
    using Doubles = array_t<double, array::c_style | array::forcecast>;
    const Doubles doubles = Doubles::ensure(source);
    if (!doubles) return false;
    const double* data = doubles.data();
    for (py::ssize_t k = 0; k < doubles.size(); ++k) {
      if (data[k] != 0.0 && data[k] != 1.0) {
        value.bad_value =
            FormatMaskValue(data[k]) + " at " + FormatIndex(k, doubles);
        return true;
      }
    }
    value.array = DenseIntArray::ensure(doubles);
    return static_cast<bool>(value.array);
  }
  static handle cast(const MaskArray&, return_value_policy, handle) {
    return handle();
  }
};

template <>
struct type_caster<SeedValue> {
  PYBIND11_TYPE_CASTER(SeedValue, const_name("int"));
  bool load(handle source, bool) {
    const object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    value.value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) value.value = overflow < 0 ? -1 : tavrel::kMaxSeed + 1;
    return true;
  }
  static handle cast(const SeedValue&, return_value_policy, handle) {
    return handle();
  }
};

template <>
struct type_caster<ConstructedTavrel> {
  PYBIND11_TYPE_CASTER(ConstructedTavrel, const_name("tavrel_mod.Tavrel"));
  bool load(handle source, bool) {
    value.model = ConstructedInstance<GuardedTavrel>(
        source,
        "this Tavrel was never initialised: construct it as "
        "Tavrel(hidden_size, samples_per_frame)");
    return value.model != nullptr;
  }
  static handle cast(const ConstructedTavrel&, return_value_policy, handle) {
    return handle();
  }
};
}  // namespace pybind11::detail

namespace {

void RequireRank(const py::array& array, py::ssize_t rank) {
  if (array.ndim() != rank) {
    throw std::domain_error("array has incorrect number of dimensions: " +
                            std::to_string(array.ndim()) + "; expected " +
                            std::to_string(rank));
  }
}

const unsigned char* Bytes(const py::array& array) {
  return static_cast<const unsigned char*>(array.data());
}

tavrel::StridedMatrix<float> MatrixView(const FloatArray& array) {
  RequireRank(array, 2);
  return {Bytes(array), array.shape(0), array.shape(1), array.strides(0),
          array.strides(1)};
}

tavrel::StridedVector<float> VectorView(const FloatArray& array) {
  RequireRank(array, 1);
  return {Bytes(array), array.shape(0), array.strides(0)};
}

template <typename T, int Flags>
tavrel::DenseArray<T> DenseView(const py::array_t<T, Flags>& array) {
  return {array.data(), std::vector<std::int64_t>(
                            array.shape(), array.shape() + array.ndim())};
}

tavrel::LayerArrays LayerView(const std::string& name,
                              const DenseFloatArray& weights,
                              const MaskArray& mask, const FloatArray& bias) {
  const tavrel::StridedVector<float> bias_view = VectorView(bias);
  weights.shape(1);  // IndexError "invalid axis: 1 (ndim = N)" below 2 axes
  if (!mask.bad_value.empty()) {
    throw std::invalid_argument(name + "_mask must hold only 0 and 1, got " +
                                mask.bad_value);
  }
  return {DenseView(weights), DenseView(mask.array), bias_view};
}

// Generation runs without the interpreter lock, and takes the lock to check
// for signals whenever this much time has passed.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);

// Raises the exception of a pending signal (KeyboardInterrupt).
void CheckSignals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Samples [0, count) of the current stream over `view` into out[0 ..]. On a
// pending signal it raises its exception (KeyboardInterrupt) and stops; the
// model stays usable, its stream wherever the signal found it.
template <typename Class>
void GenerateReleased(GuardedTavrel& model,
                      const tavrel::StridedMatrix<float>& view,
                      float temperature, std::int64_t count, Class* out,
                      const std::uint8_t* phases = nullptr) {
  std::int64_t done = 0;
  while (done < count) {
    {
      py::gil_scoped_release release;
      done = model.generate(view, temperature, done, count, out + done,
                            tavrel::Clock::now() + kSignalCheckInterval,
                            phases);
    }
    CheckSignals();
  }
}

// Phase classes as given (uint8, one dimension, contiguous: NumPy copies
// any other array), or none.
using PhaseArray =
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

const std::uint8_t* PhaseData(const std::optional<PhaseArray>& phases) {
  if (!phases) return nullptr;
  RequireRank(*phases, 1);
  return phases->data();
}

std::int64_t PhaseLength(const std::optional<PhaseArray>& phases) {
  return phases ? phases->shape(0) : 0;
}

// With a seed, seeding and generating are one call under the model's lock,
// so threads sharing a model each get the samples of their own seed.
py::array_t<std::uint8_t> Generate(ConstructedTavrel self,
                                   const FloatArray& features,
                                   float temperature, bool reset,
                                   std::optional<SeedValue> seed,
                                   const std::optional<PhaseArray>& phases) {
  GuardedTavrel& model = *self.model;
  const tavrel::StridedMatrix<float> view = MatrixView(features);
  const std::uint8_t* phase_data = PhaseData(phases);
  const GuardedTavrel::Use use(model);
  tavrel::Tavrel::inverse_temperature(temperature);
  const std::int64_t count =
      model.sample_count(view, tavrel::Tavrel::Width::kExactly3H);
  if (seed) tavrel::Tavrel::check_seed(seed->value);
  model.check_phases(phase_data, PhaseLength(phases), count);
  py::array_t<std::uint8_t> samples(count);
  if (seed) model.seed(seed->value);
  if (reset) model.start_stream();
  GenerateReleased(model, view, temperature, count, samples.mutable_data(),
                   phase_data);
  return samples;
}

// A failure of entry `index` of the argument `name`, said as
// "name[index]: what".
[[noreturn]] void RethrowForEntry(const char* name, std::size_t index) {
  const std::string where =
      std::string(name) + "[" + std::to_string(index) + "]: ";
  try {
    throw;
  } catch (const std::domain_error& e) {
    throw std::domain_error(where + e.what());
  } catch (const std::length_error& e) {
    throw std::length_error(where + e.what());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(where + e.what());
  }
}

// Streams generated together, each as a new model generates it.
std::vector<py::array_t<std::uint8_t>> GenerateBatch(
    ConstructedTavrel self, const std::vector<FloatArray>& features_list,
    float temperature, const std::optional<std::vector<SeedValue>>& seeds,
    const std::optional<std::vector<PhaseArray>>& phases_list) {
  GuardedTavrel& model = *self.model;
  if (seeds && seeds->size() != features_list.size()) {
    throw std::invalid_argument(
        "seeds must hold one seed per stream: got " +
        std::to_string(seeds->size()) + " seeds for " +
        std::to_string(features_list.size()) + " streams");
  }
  if (phases_list && phases_list->size() != features_list.size()) {
    throw std::invalid_argument(
        "phases_list must hold one array per stream: got " +
        std::to_string(phases_list->size()) + " arrays for " +
        std::to_string(features_list.size()) + " streams");
  }
  const GuardedTavrel::Use use(model);
  tavrel::Tavrel::inverse_temperature(temperature);
  std::vector<tavrel::BatchStream> streams(features_list.size());
  std::vector<py::array_t<std::uint8_t>> samples;
  for (std::size_t b = 0; b < features_list.size(); ++b) {
    try {
      streams[b].features = MatrixView(features_list[b]);
      streams[b].count = model.sample_count(
          streams[b].features, tavrel::Tavrel::Width::kExactly3H);
    } catch (...) {
      RethrowForEntry("features_list", b);
    }
    try {
      std::optional<PhaseArray> phases;
      if (phases_list) phases = (*phases_list)[b];
      streams[b].phases = PhaseData(phases);
      model.check_phases(streams[b].phases, PhaseLength(phases),
                         streams[b].count);
    } catch (...) {
      RethrowForEntry("phases_list", b);
    }
    if (seeds) {
      try {
        tavrel::Tavrel::check_seed((*seeds)[b].value);
      } catch (...) {
        RethrowForEntry("seeds", b);
      }
      streams[b].seed = (*seeds)[b].value;
    }
    samples.emplace_back(streams[b].count);
    streams[b].out = samples.back().mutable_data();
  }
  tavrel::StreamSet batch = model.start_batch(streams);
  for (bool done = false; !done;) {
    {
      py::gil_scoped_release release;
      done = model.generate_batch(batch, temperature,
                                  tavrel::Clock::now() + kSignalCheckInterval);
    }
    CheckSignals();
  }
  return samples;
}

// As Tavrel::inference, run as Generate runs.
SampleClasses Inference(ConstructedTavrel self, const FloatArray& features,
                        float temperature) {
  GuardedTavrel& model = *self.model;
  const tavrel::StridedMatrix<float> view = MatrixView(features);
  const GuardedTavrel::Use use(model);
  tavrel::Tavrel::inverse_temperature(temperature);
  const std::int64_t count = model.sample_count(view);
  model.check_phases(nullptr, 0, count);
  SampleClasses classes{std::vector<int>(count, 0)};
  model.start_stream();
  GenerateReleased(model, view, temperature, count, classes.values.data());
  return classes;
}

// Seeds outside the seed range are a ValueError whatever their size;
// floats and strings do not convert (TypeError).
void Seed(ConstructedTavrel self, SeedValue seed) {
  const GuardedTavrel::Use use(*self.model);
  self.model->seed(seed.value);
}

}  // namespace

void register_tavrel(py::module_& module) {
  py::class_<GuardedTavrel>(module, "Tavrel")
      .def(py::init<int, int>())
      .def("load_embed",
           [](ConstructedTavrel self, const FloatArray& table) {
             const tavrel::StridedMatrix<float> view = MatrixView(table);
             const GuardedTavrel::Use use(*self.model);
             self.model->load_embed(view);
           })
      .def("load_weights",
           [](ConstructedTavrel self, const DenseFloatArray& recurrent_weights,
              const MaskArray& recurrent_mask,
              const FloatArray& recurrent_bias,
              const DenseFloatArray& out1_weights,
              const MaskArray& out1_mask, const FloatArray& out1_bias,
              const DenseFloatArray& out2_weights,
              const MaskArray& out2_mask, const FloatArray& out2_bias) {
             const tavrel::LayerArrays recurrent =
                 LayerView("recurrent", recurrent_weights, recurrent_mask,
                           recurrent_bias);
             const tavrel::LayerArrays out1 =
                 LayerView("out1", out1_weights, out1_mask, out1_bias);
             const tavrel::LayerArrays out2 =
                 LayerView("out2", out2_weights, out2_mask, out2_bias);
             const GuardedTavrel::Use use(*self.model);
             self.model->load_weights(recurrent, out1, out2);
           })
      .def("inference", &Inference)
      .def("load_phase_embed",
           [](ConstructedTavrel self, const FloatArray& table) {
             const tavrel::StridedMatrix<float> view = MatrixView(table);
             const GuardedTavrel::Use use(*self.model);
             self.model->load_phase_embed(view);
           },
           "Loads the pitch-phase table (2..256 rows of 3H values; 0 rows "
           "remove it): row c is added to the input of every step whose "
           "phase class is c.")
      .def("generate", &Generate, py::arg("features"),
           py::arg("temperature"), py::arg("reset") = true,
           py::arg("seed") = py::none(), py::arg("phases") = py::none(),
           "Generates R samples per feature row (frames x exactly 3H) as a "
           "uint8 array. With reset=False it continues from the state the "
           "last generation left, so chunks give exactly the samples of one "
           "call over all rows. With a seed it first does what seed(seed) "
           "does, under the same hold of the model's lock: threads sharing "
           "a model pass their seed here, since another thread may generate "
           "between a seed() call and the next generate(). A model with a "
           "pitch-phase table needs phases, the phase class of each sample "
           "these rows make (and one without refuses them). Releases the "
           "interpreter lock while it computes and "
           "raises KeyboardInterrupt on a pending signal.")
      .def("seed", &Seed, py::arg("value"),
           "Puts the sampling generator in a state that depends only on "
           "value, an int in 0..2147483645 (generator state value + 1; 0 is "
           "the state of a new model). The hidden state is not touched. "
           "Threads sharing a model pass the seed to generate instead.")
      .def("generate_batch", &GenerateBatch, py::arg("features_list"),
           py::arg("temperature"), py::arg("seeds") = py::none(),
           py::arg("phases_list") = py::none(),
           "Generates several streams together over the model's weights "
           "and returns one uint8 array per feature matrix. Stream b's "
           "samples are those a newly constructed model with the same "
           "weights gives for generate(features_list[b], temperature), "
           "its generator starting where seed(seeds[b]) puts it (a new "
           "model's when seeds is None). The model's own stream is left "
           "alone. Releases the interpreter lock while it computes and "
           "raises KeyboardInterrupt on a pending signal.")
      .def_property(
          "num_threads",
          [](ConstructedTavrel self) {
            const GuardedTavrel::Use use(*self.model);
            return self.model->num_threads();
          },
          [](ConstructedTavrel self, int num_threads) {
            const GuardedTavrel::Use use(*self.model);
            self.model->set_num_threads(num_threads);
          },
          "The number of threads one generation step runs on (default 1). "
          "Takes 1..64, and runs on no more threads than the cores this "
          "process may use when it is set (its affinity mask); reads back "
          "the number that runs. Samples, state and generator come out bit "
          "for bit the same for every value.")
      .def_property(
          "fast_math",
          [](ConstructedTavrel self) {
            const GuardedTavrel::Use use(*self.model);
            return self.model->fast_math();
          },
          [](ConstructedTavrel self, bool fast) {
            const GuardedTavrel::Use use(*self.model);
            self.model->set_fast_math(fast);
          },
          "Fast mode (default False): sigmoids, tanh and the softmax "
          "exponentials through vector math instead of libm. "
          "Deterministic on one machine and build, for any num_threads, "
          "but not bit-identical to exact mode.")
      .def_property(
          "compact",
          [](ConstructedTavrel self) {
            const GuardedTavrel::Use use(*self.model);
            return self.model->compact();
          },
          [](ConstructedTavrel self, bool compact) {
            const GuardedTavrel::Use use(*self.model);
            self.model->set_compact(compact);
          },
          "Compact mode (default False): the three layers' weights rounded "
          "to bfloat16 and read as bfloat16 by the products, half the "
          "bytes through the caches; weights loaded later are made "
          "compact too. Samples are reproducible from the seed, and the same "
          "for any num_threads, batch or fast_math setting as with those "
          "rounded weights in float. Turning it off keeps the rounded "
          "weights until load_weights.")
      .def_property_readonly(
          "hidden_size",
          [](ConstructedTavrel self) { return self.model->hidden_size; },
          "H, the width of the hidden state.")
      .def_property_readonly(
          "phase_classes",
          [](ConstructedTavrel self) {
            const GuardedTavrel::Use use(*self.model);
            return self.model->phase_classes();
          },
          "Rows of the pitch-phase table; 0 for a model without one.")
      .def_property_readonly(
          "samples_per_frame",
          [](ConstructedTavrel self) { return self.model->samples_per_frame; },
          "R, the samples generated per feature row.");

  // The engine's contract, named here once for Python to import.
  module.attr("NUM_CLASSES") = tavrel::kNumClasses;
  module.attr("FIRST_PREVIOUS_CLASS") = tavrel::kFirstPreviousClass;
  module.attr("MAX_SEED") = tavrel::kMaxSeed;
  module.attr("BLOCK_SIZE") = tavrel::kBlockSize;
  module.attr("MAX_HIDDEN_SIZE") = tavrel::kMaxHiddenSize;
  module.attr("MAX_THREADS") = tavrel::kMaxThreads;
}
