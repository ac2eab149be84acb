// The writers of quendrilax_tools._speedups (JsonLinesWriter, BatchRowsWriter, and the
// DocumentSink that drives them) against their Python twins, on short runs of
// documents drawn from the input. The comparison is writers_fuzz.py's check(), which
// runs both implementations in this process: the C++ one is this program's own
// sanitized build of _speedups, made the package's module as a built-in, and the
// package comes from the source tree. Any exception out of check() (a difference
// between the two, or a fault) is printed and ends the run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit__speedups(void);

namespace {

PyObject* check = nullptr;

[[noreturn]] void Finding() {
  PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

void Check(PyStatus status) {
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

int PrependPath(const char* folder) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_DecodeFSDefault(folder);
  int done = path != nullptr && entry != nullptr ? PyList_Insert(path, 0, entry) : -1;
  Py_XDECREF(entry);
  return done;
}

void SetUp() {
  // Before the interpreter starts: a built-in is found before the package's folders.
  if (PyImport_AppendInittab("quendrilax_tools._speedups", PyInit__speedups) < 0) std::abort();
  // The system allocator, so that AddressSanitizer sees every Python object.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  Check(Py_PreInitialize(&preconfig));
  // As the environment's own interpreter, so that its site-packages are on the path.
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  Check(PyConfig_SetBytesString(&config, &config.program_name, WRITERS_FUZZ_PYTHON));
  Check(Py_InitializeFromConfig(&config));
  PyConfig_Clear(&config);
  if (PrependPath(WRITERS_FUZZ_PACKAGE_DIR) < 0 || PrependPath(WRITERS_FUZZ_HELPER_DIR) < 0)
    Finding();
  PyObject* helper = PyImport_ImportModule("writers_fuzz");
  if (helper == nullptr) Finding();
  PyObject* checked = PyObject_CallMethod(helper, "embedded_in", "s", WRITERS_FUZZ_PACKAGE_DIR);
  if (checked == nullptr) Finding();
  Py_DECREF(checked);
  check = PyObject_GetAttrString(helper, "check");
  Py_DECREF(helper);
  if (check == nullptr) Finding();
}

}  // namespace

// A small quarantine: with the interpreter's objects all on the system allocator, the
// default one (256 MB) and the freed memory around it grow the process by gigabytes
// over a long run.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUp(), true);
  (void)ready;
  PyObject* input = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                              static_cast<Py_ssize_t>(size));
  if (input == nullptr) Finding();
  PyObject* result = PyObject_CallOneArg(check, input);
  Py_DECREF(input);
  if (result == nullptr) Finding();
  Py_DECREF(result);
  return 0;
}
