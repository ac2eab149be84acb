// quendrilax_tools._speedups: the export command's per-document work in C++,
// for the documents that need nothing but copying (the Python code keeps every
// other case). Each type lives in its own file and adds itself to the module
// through its Add* function.
#ifndef SPEEDUPS_SPEEDUPS_H_
#define SPEEDUPS_SPEEDUPS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Each returns 0, or -1 with an exception set.
typedef int (*AddType)(PyObject* module);

// Readies `type` and adds it to `module` as `name`.
int AddTypeToModule(PyObject* module, PyTypeObject* type, const char* name);

// The documents' header keys, and the name of the attribute in which the module
// keeps a note's own header (rules.OWN_HEADER_ATTRIBUTE), interned once when the
// module loads.
extern PyObject *note_id_key, *unid_key, *modified_key, *own_header_name;

#endif  // SPEEDUPS_SPEEDUPS_H_
