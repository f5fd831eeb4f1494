// The class Tavrel: converts Python arguments into views of the model's
// inputs and lets pybind11 translate the model's exceptions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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

tavrel::LayerArrays LayerView(const DenseFloatArray& weights,
                              const DenseIntArray& mask,
                              const FloatArray& bias) {
  tavrel::LayerArrays layer{DenseView(weights), DenseView(mask),
                            VectorView(bias)};
  weights.shape(1);  // IndexError "invalid axis: 1 (ndim = N)" below 2 axes
  return layer;
}

// Generation runs without the interpreter lock in slices of samples, and
// takes the lock to check for signals once this much time has passed. A
// slice is about 4096 / H samples (one sample at the largest sizes, where a
// sample takes milliseconds), so the clock is read rarely next to the work
// and the checks stay close to the interval.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);
constexpr int kSliceHiddenUnits = 4096;

py::array_t<std::uint8_t> Generate(GuardedTavrel& model,
                                   const FloatArray& features,
                                   float temperature, bool reset) {
  const tavrel::StridedMatrix<float> view = MatrixView(features);
  const GuardedTavrel::Use use(model);
  const std::int64_t count = model.sample_count(view);
  py::array_t<std::uint8_t> samples(count);
  std::uint8_t* out = samples.mutable_data();
  if (reset) model.start_stream();
  const std::int64_t slice =
      std::max(1, kSliceHiddenUnits / model.hidden_size);
  std::int64_t done = 0;
  while (done < count) {
    {
      py::gil_scoped_release release;
      const auto deadline =
          std::chrono::steady_clock::now() + kSignalCheckInterval;
      do {
        const std::int64_t end = std::min(count, done + slice);
        model.generate(view, temperature, done, end, out + done);
        done = end;
      } while (done < count && std::chrono::steady_clock::now() < deadline);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  return samples;
}

}  // namespace

void register_tavrel(py::module_& module) {
  py::class_<GuardedTavrel>(module, "Tavrel")
      .def(py::init<int, int>())
      .def("load_embed",
           [](GuardedTavrel& model, const FloatArray& table) {
             const tavrel::StridedMatrix<float> view = MatrixView(table);
             const GuardedTavrel::Use use(model);
             model.load_embed(view);
           })
      .def("load_weights",
           [](GuardedTavrel& model, const DenseFloatArray& recurrent_weights,
              const DenseIntArray& recurrent_mask,
              const FloatArray& recurrent_bias,
              const DenseFloatArray& out1_weights,
              const DenseIntArray& out1_mask, const FloatArray& out1_bias,
              const DenseFloatArray& out2_weights,
              const DenseIntArray& out2_mask, const FloatArray& out2_bias) {
             const tavrel::LayerArrays recurrent =
                 LayerView(recurrent_weights, recurrent_mask, recurrent_bias);
             const tavrel::LayerArrays out1 =
                 LayerView(out1_weights, out1_mask, out1_bias);
             const tavrel::LayerArrays out2 =
                 LayerView(out2_weights, out2_mask, out2_bias);
             const GuardedTavrel::Use use(model);
             model.load_weights(recurrent, out1, out2);
           })
      .def("inference",
           [](GuardedTavrel& model, const FloatArray& features,
              float temperature) {
             const tavrel::StridedMatrix<float> view = MatrixView(features);
             const GuardedTavrel::Use use(model);
             return SampleClasses{model.inference(view, temperature)};
           })
      .def("generate", &Generate, py::arg("features"),
           py::arg("temperature"), py::arg("reset") = true,
           "Generates R samples per feature row as a uint8 array. With "
           "reset=False it continues from the state the last generation "
           "left, so chunks give exactly the samples of one call over all "
           "rows. Releases the interpreter lock while it computes and "
           "raises KeyboardInterrupt on a pending signal.");
}
