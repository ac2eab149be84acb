// BatchRowsWriter: documents of a registered shape appended whole to the rows
// of the batch being built, with no Python frame per document.
//
// A shape is an exact sequence of keys, each value of one exact type. The
// Python builder decides which shapes can be taken whole and registers each
// with the lists it sorts into columns at take(): `rows` (one tuple of
// values per document) and `index` (each row's place in the batch). Those
// lists belong to the builder and are emptied in place after each batch, so a
// registration lasts as long as the builder keeps the shape.
//
// The row count and the size estimate of the batch live here, as `rows` and
// `size`, so that documents the Python code adds item by item and those taken
// here share one count of places and one size. The size of a document is the
// rules' estimate of a row (rules.row_size):
//     kRowBytes + kValueBytes * values + kEntryBytes * entries + bytes of its texts
// where the entries are those of its lists, whose bytes count among its texts.
// When the batch is full (batch_rows rows or batch_bytes of size), `on_full()`
// is called, which takes and writes it.
#include "speedups/batch_rows.h"

#include <structmember.h>

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "speedups/fast_writer.h"
#include "speedups/guarded.h"
#include "speedups/rules.h"
#include "speedups/shape_hash.h"

namespace {

struct Shape {
  PyObject* keys;                 // tuple of str
  PyObject* types;                // tuple of type objects, one per key
  PyObject* rows;                 // list: one tuple of values per document taken
  PyObject* index;                // list: each of those rows' place in the batch
  std::vector<Py_ssize_t> texts;  // positions of bytes values
  std::vector<Py_ssize_t> lists;  // positions of lists that must be non-empty lists of bytes
  // Whether the rows' tuples can leave the garbage collector alone: every value is
  // of a type that holds no references, or a list of bytes alone (checked per row),
  // so no cycle can pass through a row. Batches of tens of thousands of rows then
  // cost the collector nothing.
  bool untrack;
};

struct BatchRowsWriter {
  FastWriter base;
  Py_ssize_t rows;
  Py_ssize_t size;
  Py_ssize_t batch_rows;
  Py_ssize_t batch_bytes;
  PyObject* on_full;
  std::vector<Shape>* shapes;
  // Shapes by the hash of their key sequence; hashes may collide.
  std::unordered_multimap<Py_uhash_t, size_t>* by_hash;
  std::vector<PyObject*>* values;  // the document being matched, borrowed
  size_t last;  // the shape taken last: documents of one shape tend to come in runs
};

BatchRowsWriter* AsWriter(PyObject* self) { return reinterpret_cast<BatchRowsWriter*>(self); }

// Whether a document's key is the shape's key `b` (an exact str).
bool SameKey(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_CheckExact(a)) return false;
  Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), length * PyUnicode_KIND(a)) == 0;
}

// The hash of a shape's keys, as KeysHash() hashes a document's.
Py_uhash_t ShapeKeysHash(PyObject* keys) {
  Py_uhash_t hash = kShapeHashSeed;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); i++) {
    hash = MixKeyHash(hash, PyObject_Hash(PyTuple_GET_ITEM(keys, i)));  // exact str: never -1
  }
  return hash;
}

// Whether the document has the shape's keys in order with values of its types;
// its values land in `values`.
bool Matches(const Shape& shape, PyObject* document, std::vector<PyObject*>* values) {
  Py_ssize_t count = PyTuple_GET_SIZE(shape.keys);
  if (PyDict_GET_SIZE(document) != count) return false;
  values->clear();
  Py_ssize_t position = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(document, &position, &key, &value)) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != PyTuple_GET_ITEM(shape.types, i) ||
        !SameKey(key, PyTuple_GET_ITEM(shape.keys, i))) {
      return false;
    }
    values->push_back(value);
    i++;
  }
  return i == count;
}

// The size the document adds, or -1 when a list is empty or holds anything but
// bytes (the Python code takes such a document item by item).
Py_ssize_t RowSize(const Shape& shape, const std::vector<PyObject*>& values) {
  Py_ssize_t size = rules::kRowBytes + rules::kValueBytes * static_cast<Py_ssize_t>(values.size());
  for (Py_ssize_t position : shape.texts) size += PyBytes_GET_SIZE(values[position]);
  for (Py_ssize_t position : shape.lists) {
    PyObject* list = values[position];
    Py_ssize_t count = PySequence_Fast_GET_SIZE(list);
    if (count == 0) return -1;
    PyObject** entries = PySequence_Fast_ITEMS(list);
    size += rules::kEntryBytes * count;
    for (Py_ssize_t i = 0; i < count; i++) {
      if (!PyBytes_CheckExact(entries[i])) return -1;
      size += PyBytes_GET_SIZE(entries[i]);
    }
  }
  return size;
}

// The registered shape of the document, or nullptr; its values land in
// self->values.
const Shape* FindShape(BatchRowsWriter* self, PyObject* document) {
  if (self->last < self->shapes->size()) {
    const Shape& last = (*self->shapes)[self->last];
    if (Matches(last, document, self->values)) return &last;
  }
  Py_uhash_t hash;
  if (!KeysHash(document, &hash)) return nullptr;
  auto found = self->by_hash->equal_range(hash);
  for (auto it = found.first; it != found.second; ++it) {
    const Shape& shape = (*self->shapes)[it->second];
    if (Matches(shape, document, self->values)) {
      self->last = it->second;
      return &shape;
    }
  }
  return nullptr;
}

int TakeDocument(FastWriter* base, PyObject* document) {
  BatchRowsWriter* self = reinterpret_cast<BatchRowsWriter*>(base);
  if (self->shapes->empty()) return 0;
  const Shape* shape = FindShape(self, document);
  if (shape == nullptr) return 0;
  const std::vector<PyObject*>& values = *self->values;
  Py_ssize_t size = RowSize(*shape, values);
  if (size < 0) return 0;

  Py_ssize_t count = static_cast<Py_ssize_t>(values.size());
  PyObject* row = PyTuple_New(count);
  if (row == nullptr) return -1;
  for (Py_ssize_t i = 0; i < count; i++) {
    Py_INCREF(values[i]);
    PyTuple_SET_ITEM(row, i, values[i]);
  }
  if (shape->untrack) PyObject_GC_UnTrack(row);
  PyObject* place = PyLong_FromSsize_t(self->rows);
  if (place == nullptr) {
    Py_DECREF(row);
    return -1;
  }
  int failed = PyList_Append(shape->rows, row);
  Py_DECREF(row);
  if (failed == 0) {
    failed = PyList_Append(shape->index, place);
    if (failed != 0) {  // the rows and the index stay of one length
      Py_ssize_t length = PyList_GET_SIZE(shape->rows);
      PyList_SetSlice(shape->rows, length - 1, length, nullptr);
    }
  }
  Py_DECREF(place);
  if (failed != 0) return -1;

  self->rows += 1;
  self->size += size;
  if (self->rows >= self->batch_rows || self->size >= self->batch_bytes) {
    // `shape` may not outlive this call: on_full() can register shapes.
    if (self->on_full == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "the batch is full and the writer has no on_full");
      return -1;
    }
    PyObject* result = PyObject_CallNoArgs(self->on_full);
    if (result == nullptr) return -1;
    Py_DECREF(result);
  }
  return 1;
}

void ClearShapes(BatchRowsWriter* self) {
  if (self->shapes == nullptr) return;
  // Moved out first: a decref can run code that looks at the writer.
  std::vector<Shape> shapes;
  shapes.swap(*self->shapes);
  self->by_hash->clear();
  for (Shape& shape : shapes) {
    Py_XDECREF(shape.keys);
    Py_XDECREF(shape.types);
    Py_XDECREF(shape.rows);
    Py_XDECREF(shape.index);
  }
}

PyObject* New(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  BatchRowsWriter* self = AsWriter(object);
  self->base.take = Guard<TakeDocument>;
  self->batch_rows = 1;
  self->batch_bytes = PY_SSIZE_T_MAX;
  self->shapes = new (std::nothrow) std::vector<Shape>();
  self->by_hash = new (std::nothrow) std::unordered_multimap<Py_uhash_t, size_t>();
  self->values = new (std::nothrow) std::vector<PyObject*>();
  if (self->shapes == nullptr || self->by_hash == nullptr || self->values == nullptr) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

int Init(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"on_full", "batch_rows", "batch_bytes", nullptr};
  PyObject* on_full;
  Py_ssize_t batch_rows, batch_bytes;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Onn:BatchRowsWriter",
                                   const_cast<char**>(keywords), &on_full, &batch_rows,
                                   &batch_bytes)) {
    return -1;
  }
  if (!PyCallable_Check(on_full)) {
    PyErr_SetString(PyExc_TypeError, "on_full must be callable");
    return -1;
  }
  if (batch_rows < 1) {
    PyErr_SetString(PyExc_ValueError, "batch_rows must be at least 1");
    return -1;
  }
  BatchRowsWriter* self = AsWriter(object);
  Py_INCREF(on_full);
  Py_XSETREF(self->on_full, on_full);
  self->batch_rows = batch_rows;
  self->batch_bytes = batch_bytes;
  return 0;
}

int Traverse(PyObject* object, visitproc visit, void* arg) {
  BatchRowsWriter* self = AsWriter(object);
  Py_VISIT(self->on_full);
  if (self->shapes != nullptr) {
    for (const Shape& shape : *self->shapes) {
      Py_VISIT(shape.keys);
      Py_VISIT(shape.types);
      Py_VISIT(shape.rows);
      Py_VISIT(shape.index);
    }
  }
  return 0;
}

int Clear(PyObject* object) {
  BatchRowsWriter* self = AsWriter(object);
  Py_CLEAR(self->on_full);
  ClearShapes(self);
  return 0;
}

void Dealloc(PyObject* object) {
  PyObject_GC_UnTrack(object);
  Clear(object);
  BatchRowsWriter* self = AsWriter(object);
  delete self->shapes;
  delete self->by_hash;
  delete self->values;
  Py_TYPE(object)->tp_free(object);
}

bool Positions(PyObject* sequence, Py_ssize_t count, PyTypeObject* type, PyObject* types,
               const char* what, std::vector<Py_ssize_t>* out) {
  PyObject* fast = PySequence_Fast(sequence, "positions must be a sequence");
  if (fast == nullptr) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); i++) {
    Py_ssize_t position = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i), PyExc_IndexError);
    if (position == -1 && PyErr_Occurred()) {
      ok = false;
    } else if (position < 0 || position >= count) {
      PyErr_Format(PyExc_IndexError, "%s position %zd is not one of the shape's", what, position);
      ok = false;
    } else {
      PyObject* at = PyTuple_GET_ITEM(types, position);
      bool fits = type != nullptr ? at == reinterpret_cast<PyObject*>(type)
                                  : (at == reinterpret_cast<PyObject*>(&PyList_Type) ||
                                     at == reinterpret_cast<PyObject*>(&PyTuple_Type));
      if (!fits) {
        PyErr_Format(PyExc_TypeError, "%s position %zd is of another type", what, position);
        ok = false;
      } else {
        out->push_back(position);
      }
    }
  }
  Py_DECREF(fast);
  return ok;
}

// register(keys, types, rows, index, texts, lists): documents with exactly
// `keys`, each value of the type at its place in `types`, are taken into
// `rows` and `index`. `texts` are the positions of bytes values, `lists` those
// of lists or tuples that must be non-empty and hold bytes alone. A shape
// registered again replaces the earlier registration.
PyObject* Register(PyObject* object, PyObject* args) {
  PyObject *keys, *types, *rows, *index, *texts, *lists;
  if (!PyArg_ParseTuple(args, "O!O!O!O!OO:register", &PyTuple_Type, &keys, &PyTuple_Type, &types,
                        &PyList_Type, &rows, &PyList_Type, &index, &texts, &lists)) {
    return nullptr;
  }
  Py_ssize_t count = PyTuple_GET_SIZE(keys);
  if (PyTuple_GET_SIZE(types) != count) {
    PyErr_SetString(PyExc_ValueError, "a shape needs one type per key");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(keys, i))) {
      PyErr_SetString(PyExc_TypeError, "the keys of a shape must be str");
      return nullptr;
    }
    if (!PyType_Check(PyTuple_GET_ITEM(types, i))) {
      PyErr_SetString(PyExc_TypeError, "the types of a shape must be types");
      return nullptr;
    }
  }
  if (PyList_GET_SIZE(rows) != PyList_GET_SIZE(index)) {
    PyErr_SetString(PyExc_ValueError, "the rows and the index of a shape must be of one length");
    return nullptr;
  }
  Shape shape{};
  if (!Positions(texts, count, &PyBytes_Type, types, "a text", &shape.texts) ||
      !Positions(lists, count, nullptr, types, "a list", &shape.lists)) {
    return nullptr;
  }
  shape.untrack = true;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject* type = PyTuple_GET_ITEM(types, i);
    bool atomic = type == reinterpret_cast<PyObject*>(&PyBytes_Type) ||
                  type == reinterpret_cast<PyObject*>(&PyFloat_Type) ||
                  type == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
                  type == reinterpret_cast<PyObject*>(&PyLong_Type) ||
                  type == reinterpret_cast<PyObject*>(&PyBool_Type);
    bool checked = false;
    for (Py_ssize_t position : shape.lists) checked = checked || position == i;
    if (!atomic && !checked) shape.untrack = false;
  }
  BatchRowsWriter* self = AsWriter(object);
  Py_uhash_t hash = ShapeKeysHash(keys);
  Py_INCREF(keys);
  Py_INCREF(types);
  Py_INCREF(rows);
  Py_INCREF(index);
  shape.keys = keys;
  shape.types = types;
  shape.rows = rows;
  shape.index = index;
  auto found = self->by_hash->equal_range(hash);
  for (auto it = found.first; it != found.second; ++it) {
    Shape& old = (*self->shapes)[it->second];
    if (PyObject_RichCompareBool(old.keys, keys, Py_EQ) == 1 &&
        PyObject_RichCompareBool(old.types, types, Py_EQ) == 1) {
      std::swap(old, shape);  // the old lists are released below
      Py_DECREF(shape.keys);
      Py_DECREF(shape.types);
      Py_DECREF(shape.rows);
      Py_DECREF(shape.index);
      PyErr_Clear();
      Py_RETURN_NONE;
    }
  }
  PyErr_Clear();
  try {
    self->shapes->push_back(std::move(shape));
    self->by_hash->emplace(hash, self->shapes->size() - 1);
  } catch (const std::bad_alloc&) {
    Py_DECREF(keys);
    Py_DECREF(types);
    Py_DECREF(rows);
    Py_DECREF(index);
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

PyObject* ShapeCount(PyObject* object, void*) {
  return PyLong_FromSize_t(AsWriter(object)->shapes->size());
}

PyMethodDef methods[] = {
    {"register", Guard<Register>, METH_VARARGS,
     "register($self, keys, types, rows, index, texts, lists, /)\n--\n\n"
     "Documents of this shape are taken into rows and index."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {"rows", T_PYSSIZET, offsetof(BatchRowsWriter, rows), 0, "Rows in the batch being built."},
    {"size", T_PYSSIZET, offsetof(BatchRowsWriter, size), 0,
     "The estimated size of the batch being built, in bytes."},
    {"batch_rows", T_PYSSIZET, offsetof(BatchRowsWriter, batch_rows), READONLY, nullptr},
    {"batch_bytes", T_PYSSIZET, offsetof(BatchRowsWriter, batch_bytes), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"shapes", Guard<ShapeCount>, nullptr, "How many shapes are registered.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject batch_rows_writer_type = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quendrilax_tools._speedups.BatchRowsWriter";
  type.tp_basicsize = sizeof(BatchRowsWriter);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc =
      "BatchRowsWriter(on_full, batch_rows, batch_bytes)\n--\n\n"
      "Takes documents of registered shapes into the rows of the batch being built.";
  type.tp_base = &fast_writer_type;
  type.tp_new = Guard<New>;
  type.tp_init = Guard<Init>;
  type.tp_dealloc = Dealloc;
  type.tp_traverse = Traverse;
  type.tp_clear = Clear;
  type.tp_free = PyObject_GC_Del;
  type.tp_methods = methods;
  type.tp_members = members;
  type.tp_getset = getset;
  return type;
}();

}  // namespace

int AddBatchRowsWriter(PyObject* module) {
  return AddTypeToModule(module, &batch_rows_writer_type, "BatchRowsWriter");
}
