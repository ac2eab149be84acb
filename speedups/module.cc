/* Registration of quendrilax_tools._speedups: every type of the module is
 * added by the function its file gives (listed in kTypes). */
#include "speedups/speedups.h"

static const AddType kTypes[] = {
    nullptr,
};

static struct PyModuleDef speedupsModule = {
    PyModuleDef_HEAD_INIT, "quendrilax_tools._speedups", NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__speedups(void) {
  PyObject *module = PyModule_Create(&speedupsModule);
  if (module == NULL) return NULL;
  for (AddType add : kTypes) {
    if (add != nullptr && add(module) < 0) {
      Py_DECREF(module);
      return NULL;
    }
  }
  return module;
}
