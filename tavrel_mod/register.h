// Each register_*.cc binds one area of the module.
#ifndef TAVREL_MOD_REGISTER_H_
#define TAVREL_MOD_REGISTER_H_

#include <pybind11/pybind11.h>

void register_tavrel(pybind11::module_& module);
void register_training(pybind11::module_& module);

#endif  // TAVREL_MOD_REGISTER_H_
