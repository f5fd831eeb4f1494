// The import's entry point, built without AVX: on a processor without AVX2 or
// FMA the import raises ImportError naming what is missing, before any code
// built for them runs.
#include <Python.h>

#include "tavrel_mod/processor_features.h"

extern "C" PyObject* tavrel_mod_checked_init();

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavrel_mod() {
  char message[128];
  if (!tavrel::processor_supported(tavrel::processor_features(), message,
                                   sizeof message)) {
    PyErr_SetString(PyExc_ImportError, message);
    return nullptr;
  }
  return tavrel_mod_checked_init();
}
