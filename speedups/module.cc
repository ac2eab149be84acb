// Registration of quendrilax_tools._speedups: the header keys, the writers' base type, then
// every type of the module, added by the function its file gives (kTypes).
#include "speedups/batch_rows.h"
#include "speedups/fast_writer.h"
#include "speedups/guarded.h"
#include "speedups/header_walk.h"
#include "speedups/rules.h"

// The default take of every FastWriter: it returns 0 and sets no exception, so a writer that keeps
// this function declines each document it is given.
static int DeclineEveryDocument(FastWriter*, PyObject*) { return 0; }

static PyObject* NewFastWriter(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  // Set only when the allocation succeeded, so each new FastWriter has a take function before any
  // Python code can call TakeMethod on it.
  if (self != nullptr) reinterpret_cast<FastWriter*>(self)->take = Guard<DeclineEveryDocument>;
  return self;
}

// writer.take(document) -> bool: what the sink does with a document, for
// tests and for callers that drive a writer themselves.
static PyObject* TakeMethod(PyObject* self, PyObject* document) {
  // Take functions receive the document unchecked, so anything other than a dict (or a dict
  // subclass) is refused here; %.100s cuts a long type name to 100 characters.
  if (!PyDict_Check(document)) {
    PyErr_Format(PyExc_TypeError, "take() needs a dict, not %.100s", Py_TYPE(document)->tp_name);
    return nullptr;
  }
  FastWriter* writer = reinterpret_cast<FastWriter*>(self);
  int taken = writer->take(writer, document);
  // The take function's result has three cases: negative is an error and is passed on as nullptr,
  // 0 gives False, and any positive value gives True.
  if (taken < 0) return nullptr;
  return PyBool_FromLong(taken);
}

// The all-null entry ends the table.
static PyMethodDef fast_writer_methods[] = {
    {"take", Guard<TakeMethod>, METH_O,
     "take($self, document, /)\n--\n\n"
     "Writes one document as it stands (True) or declines it (False)."},
    {nullptr, nullptr, 0, nullptr},
};

// Built once at static initialization; every field not set here stays zero from the aggregate
// initializer, and Py_TPFLAGS_BASETYPE lets Python code subclass FastWriter.
PyTypeObject fast_writer_type = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quendrilax_tools._speedups.FastWriter";
  type.tp_basicsize = sizeof(FastWriter);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = "FastWriter()\n--\n\nThe base of the writers a DocumentSink hands documents to.";
  type.tp_new = Guard<NewFastWriter>;
  type.tp_methods = fast_writer_methods;
  return type;
}();

int AddTypeToModule(PyObject* module, PyTypeObject* type, const char* name) {
  if (PyType_Ready(type) < 0) return -1;
  // PyModule_AddObject takes this reference only when it succeeds, so on failure the Py_DECREF
  // below gives it back.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// Interned once and never released, so they stay valid for the life of the process.
PyObject *note_id_key, *unid_key, *modified_key, *own_header_name;

static int InternHeaderKeys(PyObject*) {
  // A later load of the module finds the keys already set and keeps them.
  if (note_id_key != nullptr) return 0;
  note_id_key = PyUnicode_InternFromString(rules::kNoteId);
  unid_key = PyUnicode_InternFromString(rules::kUnid);
  modified_key = PyUnicode_InternFromString(rules::kModified);
  own_header_name = PyUnicode_InternFromString(rules::kOwnHeaderAttribute);
  // Returns -1 when any interning failed, leaving the exception from that call set.
  return note_id_key == nullptr || unid_key == nullptr || modified_key == nullptr ||
                 own_header_name == nullptr
             ? -1
             : 0;
}

static int AddFastWriter(PyObject* module) {
  return AddTypeToModule(module, &fast_writer_type, "FastWriter");
}

int AddJsonLinesWriter(PyObject* module);
int AddDocumentSink(PyObject* module);

// NewModule runs these in order, so the header keys exist before any type is added, and FastWriter
// is ready before the types listed after it.
static const AddType kTypes[] = {
    InternHeaderKeys,   AddFastWriter,   AddHeaderWalk,
    AddJsonLinesWriter, AddDocumentSink, AddBatchRowsWriter,
};

// Size -1 means the module keeps its state in globals with no per-module state; it defines no
// module-level functions.
static struct PyModuleDef speedups_module = {
    PyModuleDef_HEAD_INIT,
    "quendrilax_tools._speedups",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

static PyObject* NewModule() {
  PyObject* module = PyModule_Create(&speedups_module);
  if (module == nullptr) return nullptr;
  for (AddType add : kTypes) {
    // The first failure stops the loop; dropping the module also drops the types that were already
    // added to it.
    if (add(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

// The name must be PyInit_ followed by the module's last name part, _speedups; default visibility
// keeps the symbol exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__speedups(void) {
  return Guard<NewModule>();
}
