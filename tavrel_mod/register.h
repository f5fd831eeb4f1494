// Each register_*.cc binds one area of the module.
#ifndef TAVREL_MOD_REGISTER_H_
#define TAVREL_MOD_REGISTER_H_

#include <pybind11/pybind11.h>

void register_tavrel(pybind11::module_& module);
void register_training(pybind11::module_& module);

// The C++ object of a bound `T` whose __init__ ran, for a method's `self`:
// nullptr when `source` is no `T`; a TypeError saying `never_initialised`
// for one made by __new__ alone (pybind11 would hand its uninitialised
// memory over).
template <typename T>
T* ConstructedInstance(pybind11::handle source, const char* never_initialised) {
  namespace detail = pybind11::detail;
  const detail::type_info* type = detail::get_type_info(typeid(T));
  if (type == nullptr || !PyObject_TypeCheck(source.ptr(), type->type)) {
    return nullptr;
  }
  auto* instance = reinterpret_cast<detail::instance*>(source.ptr());
  detail::value_and_holder holder = instance->get_value_and_holder(type);
  if (!holder.holder_constructed()) throw pybind11::type_error(never_initialised);
  return holder.value_ptr<T>();
}

#endif  // TAVREL_MOD_REGISTER_H_
