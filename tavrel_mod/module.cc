// The extension module. PYBIND11_MODULE refuses an interpreter of another
// version than the one the module is compiled for, with ImportError
// "Python version mismatch: module was compiled for Python X.Y, ...".
// Its entry point is renamed: the module's PyInit_tavrel_mod
// (module_entry.cc) checks the processor first and then calls it.
#include "tavrel_mod/register.h"

#define PyInit_tavrel_mod tavrel_mod_checked_init
PYBIND11_MODULE(tavrel_mod, module) {
  register_tavrel(module);
  register_training(module);
}
