// The class TrainingRecurrence: the training code's float32 arrays (NumPy
// views of its tensors), their shapes checked before anything is read or
// written.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "tavrel_mod/array_view.h"
#include "tavrel_mod/register.h"
#include "tavrel_mod/training_recurrence.h"

namespace py = pybind11;

namespace {

// The `self` of every method: a TrainingRecurrence whose __init__ ran
// (pybind11 hands an instance made by __new__ alone over as uninitialised
// memory).
struct ConstructedRecurrence {
  // Borrowed from the Python object and never freed here; null until the caster's load fills it
  // in.
  const tavrel::TrainingRecurrence* recurrence = nullptr;
};

}  // namespace

namespace pybind11::detail {
// Taking ConstructedRecurrence by value as `self` makes pybind11 run this caster's load before the
// body of a bound method, so Forward, Backward and the hidden_size getter can dereference the
// pointer without a test of their own.
template <>
struct type_caster<ConstructedRecurrence> {
  PYBIND11_TYPE_CASTER(ConstructedRecurrence,
                       const_name("tavrel_mod.TrainingRecurrence"));
  // The unnamed flag says whether implicit conversions are allowed; it is ignored because `self`
  // is not converted from another type.
  bool load(handle source, bool) {
    value.recurrence = ConstructedInstance<tavrel::TrainingRecurrence>(
        source,
        "this TrainingRecurrence was never initialised: construct it as "
        "TrainingRecurrence(weight, bias)");
    // False means no match: pybind11 raises TypeError when no overload is left, and the method
    // body doesn't run with a null pointer.
    return value.recurrence != nullptr;
  }
  // Casters also convert results to Python, but no method bound here returns this type, so a null
  // handle is enough.
  static handle cast(const ConstructedRecurrence&, return_value_policy,
                     handle) {
    return handle();
  }
};
}  // namespace pybind11::detail

namespace {

// Read and written in place, so never converted (every argument is
// noconvert()): anything but C-contiguous float32 does not match (TypeError).
using Floats = py::array_t<float, py::array::c_style>;

// Equality covers the rank as well as each length, with no broadcasting: where {12} is asked for,
// an array of shape 12 x 1 is refused.
void CheckShape(const char* name, const Floats& array,
                const std::vector<std::int64_t>& shape) {
  const std::vector<std::int64_t> got(array.shape(),
                                      array.shape() + array.ndim());
  if (got != shape) {
    throw std::invalid_argument(std::string(name) + " must have shape " +
                                tavrel::FormatShape(shape) + ", got " +
                                tavrel::FormatShape(got));
  }
}

// Steps and streams of `x` (steps x streams x 3H).
std::vector<std::int64_t> StepsAndStreams(const char* name, const Floats& x,
                                          std::int64_t width) {
  // The rank is tested first because shape(2) itself throws on an array with fewer than three
  // dimensions. Inside the branch CheckShape must throw, since the rank or the last length
  // differs. The array's own leading lengths go into the expected shape, so the message points at
  // the width: for width 12, a 5 x 2 x 8 array is told to be 5 x 2 x 12.
  if (x.ndim() != 3 || x.shape(2) != width) {
    CheckShape(name, x, {x.ndim() > 0 ? x.shape(0) : 0,
                         x.ndim() > 1 ? x.shape(1) : 0, width});
  }
  // The upper bound lets the callers narrow the stream count to int without loss. The number of
  // steps stays 64-bit and may be zero here.
  if (x.shape(1) < 1 || x.shape(1) > 1 << 20) {
    throw std::invalid_argument(std::string(name) +
                                ": 1 to 2^20 streams, got " +
                                std::to_string(x.shape(1)));
  }
  return {x.shape(0), x.shape(1)};
}

std::unique_ptr<tavrel::TrainingRecurrence> Make(const Floats& weight,
                                                 const Floats& bias) {
  // H is read from the second dimension, so 12 x 4 gives H = 4 and a bias of 12 values. The limit
  // keeps the cast of H to int lossless.
  if (weight.ndim() != 2 || weight.shape(0) != 3 * weight.shape(1) ||
      weight.shape(1) > 8192) {
    throw std::invalid_argument(
        "weight must be 3H x H with H at most 8192, got shape " +
        tavrel::FormatShape({weight.shape(), weight.shape() + weight.ndim()}));
  }
  const std::int64_t h = weight.shape(1);
  CheckShape("bias", bias, {3 * h});
  return std::make_unique<tavrel::TrainingRecurrence>(
      static_cast<int>(h), weight.data(), bias.data());
}

// The recurrence receives bare pointers without lengths, so these checks are what keeps it inside
// the arrays. mutable_data throws for a read-only array, and as the arguments are evaluated before
// the call, that happens before the recurrence writes anything.
void Forward(ConstructedRecurrence self, const Floats& x, Floats& a,
             Floats& gates, Floats& candidate, Floats& out) {
  const std::int64_t h = self.recurrence->hidden_size();
  const std::vector<std::int64_t> ts = StepsAndStreams("x", x, 3 * h);
  CheckShape("a", a, {ts[0], ts[1], 3 * h});
  CheckShape("gates", gates, {ts[0], ts[1], 2 * h});
  CheckShape("candidate", candidate, {ts[0], ts[1], h});
  CheckShape("out", out, {ts[0], ts[1], h});
  self.recurrence->Forward(ts[0], static_cast<int>(ts[1]), x.data(),
                           a.mutable_data(), gates.mutable_data(),
                           candidate.mutable_data(), out.mutable_data());
}

void Backward(ConstructedRecurrence self, const Floats& grad_out,
              const Floats& coeff, const Floats& keep, Floats& carry,
              Floats& da, Floats& dh) {
  const std::int64_t h = self.recurrence->hidden_size();
  const std::vector<std::int64_t> ts = StepsAndStreams("grad_out", grad_out, h);
  // The three factors for each element of dh have an axis of their own here, while da holds its 3H
  // values flat: with H = 4, 3 x 4 against 12 per step and stream.
  CheckShape("coeff", coeff, {ts[0], ts[1], 3, h});
  CheckShape("keep", keep, {ts[0], ts[1], h});
  // No step axis: carry is one H-vector per stream, handed from each step to the one before it.
  // Passing the same array on lets a caller work through a long sequence in spans, the last span
  // first.
  CheckShape("carry", carry, {ts[1], h});
  CheckShape("da", da, {ts[0], ts[1], 3 * h});
  CheckShape("dh", dh, {ts[0], ts[1], h});
  self.recurrence->Backward(ts[0], static_cast<int>(ts[1]), grad_out.data(),
                            coeff.data(), keep.data(), carry.mutable_data(),
                            da.mutable_data(), dh.mutable_data());
}

}  // namespace

// Output arguments need noconvert(): otherwise a float64 array, for example, would be converted to
// a temporary, which would take the results and leave the caller's array unchanged.
void register_training(py::module_& module) {
  py::class_<tavrel::TrainingRecurrence>(module, "TrainingRecurrence",
      "The GRU recurrence of training over a batch of sequences with its "
      "recurrent weight (3H x H) stored as the 4 x 4 blocks that hold a "
      "nonzero value, and its bias (3H).")
      .def(py::init(&Make), py::arg("weight"), py::arg("bias"))
      .def_property_readonly("hidden_size",
                             [](ConstructedRecurrence self) {
                               return self.recurrence->hidden_size();
                             })
      .def("forward", &Forward, py::arg("x").noconvert(),
           py::arg("a").noconvert(), py::arg("gates").noconvert(),
           py::arg("candidate").noconvert(),
           py::arg("out").noconvert(),
           "From h = 0 over the steps of x (steps x streams x 3H): writes "
           "a = W h + b, the update and reset gates (2H), the candidate (H) "
           "and each step's new state (H).")
      .def("backward", &Backward, py::arg("grad_out").noconvert(),
           py::arg("coeff").noconvert(), py::arg("keep").noconvert(),
           py::arg("carry").noconvert(), py::arg("da").noconvert(),
           py::arg("dh").noconvert(),
           "Steps span - 1 down to 0 (span = len(grad_out)): dh = grad_out + "
           "carry, da = coeff * dh (coeff: span x streams x 3 x H), carry = "
           "W^T da + keep * dh; carry (streams x H) is updated in place.");
}
