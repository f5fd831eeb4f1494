// The extension module. PYBIND11_MODULE refuses an interpreter of another
// version than the one the module is compiled for, with ImportError
// "Python version mismatch: module was compiled for Python X.Y, ...".
#include "tavrel_mod/register.h"

PYBIND11_MODULE(tavrel_mod, module) { register_tavrel(module); }
