// HeaderWalk(held, flush, batch=rules::kHeldBatch, file=None): the header
// search's callback of an incremental run.
//
// The held rows (note ID, UNID or None, modified text or None) come in
// ascending note-ID order, and so do the current headers, so one walk along
// the held rows finds what differs. The rows come from the iterator `held`,
// or, with `file`, from the table `held` of that SQLite file, read here
// without making a Python object for a row that has not changed. Only the differences are
// gathered, in three lists handed to flush(todo, missing, late) whenever one
// of them reaches `batch` rows, and by finish():
// - todo: (note ID, UNID, modified, changed) of each new (0) or changed (1)
//   document;
// - missing: (note ID, UNID) of each held document not seen at its place;
// - late: (note ID, UNID, modified) of each header that came out of order,
//   left for SQL to settle against every held row.
// The common case (held, unchanged, next in order) compares three values and
// makes no object.
#include "speedups/header_walk.h"

#include <sqlite3.h>
#include <string.h>
#include <structmember.h>

#include <string>

#include "speedups/guarded.h"
#include "speedups/json_text.h"
#include "speedups/rules.h"

namespace {

struct HeaderWalk {
  PyObject_HEAD
  PyObject* held;       // the iterator of held rows; nullptr once it ended
  sqlite3* file;        // or the state file, open while rows are left
  sqlite3_stmt* rows;   // its held rows in note-ID order
  int has_next;         // a next held row stands:
  long long next_id;    // its note ID,
  PyObject* next;       // and its values (a tuple of 3), made when needed
  PyObject* hand_over;  // `flush`: takes the three lists of differences
  PyObject *todo, *missing, *late;
  Py_ssize_t batch;
  long long previous;  // the last note ID taken in order
  int has_previous;
  int held_taken;      // a held row was taken from the iterator (next_id is its ID)
  Py_ssize_t current;  // headers seen
  int busy;            // a call is under way (handing over runs Python code)
};

// The note ID `value` as a number: 0, or -1 with TypeError or OverflowError.
int NoteId(PyObject* value, long long* id) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "a note ID must be an int, not %.100s", Py_TYPE(value)->tp_name);
    return -1;
  }
  *id = PyLong_AsLongLong(value);
  return *id == -1 && PyErr_Occurred() ? -1 : 0;
}

// Raises sqlite3.DatabaseError with the file's message, as the standard
// library's cursor does.
void RaiseDatabaseError(sqlite3* file, const char* what) {
  PyObject* module = PyImport_ImportModule("sqlite3");
  PyObject* error = module ? PyObject_GetAttrString(module, "DatabaseError") : nullptr;
  Py_XDECREF(module);
  if (error == nullptr) return;
  PyErr_Format(error, "%s: %s", what, file ? sqlite3_errmsg(file) : "out of memory");
  Py_DECREF(error);
}

void CloseFile(HeaderWalk* walk) {
  sqlite3_finalize(walk->rows);
  walk->rows = nullptr;
  sqlite3_close(walk->file);
  walk->file = nullptr;
}

// Column `i` of the current row, as the standard library's cursor gives it:
// a new reference, or nullptr with an exception set.
PyObject* ColumnValue(sqlite3_stmt* rows, int i) {
  switch (sqlite3_column_type(rows, i)) {
    case SQLITE_INTEGER:
      return PyLong_FromLongLong(sqlite3_column_int64(rows, i));
    case SQLITE_FLOAT:
      return PyFloat_FromDouble(sqlite3_column_double(rows, i));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, i));
      return PyUnicode_DecodeUTF8(text, sqlite3_column_bytes(rows, i), nullptr);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(rows, i);
      return PyBytes_FromStringAndSize(static_cast<const char*>(blob),
                                       sqlite3_column_bytes(rows, i));
    }
    default:
      Py_RETURN_NONE;
  }
}

// The next held row's values (borrowed), made from the file's row when it
// stands there; nullptr with an exception set.
PyObject* NextRow(HeaderWalk* walk) {
  if (walk->next != nullptr) return walk->next;
  PyObject* row = PyTuple_New(3);
  if (row == nullptr) return nullptr;
  for (int i = 0; i < 3; i++) {
    PyObject* value = ColumnValue(walk->rows, i);
    if (value == nullptr) {
      Py_DECREF(row);
      return nullptr;
    }
    PyTuple_SET_ITEM(row, i, value);
  }
  walk->next = row;
  return row;
}

// Moves to the next held row: 0 (walk->has_next clear at the end), or -1 with
// an exception set (the rows could not be read, or one is not a held row).
int Advance(HeaderWalk* walk) {
  Py_CLEAR(walk->next);
  walk->has_next = 0;
  if (walk->rows != nullptr) {
    int rc = sqlite3_step(walk->rows);
    if (rc == SQLITE_DONE) {
      CloseFile(walk);  // its read lock goes with it
      return 0;
    }
    if (rc != SQLITE_ROW) {
      RaiseDatabaseError(walk->file, "cannot read the held documents");
      CloseFile(walk);
      return -1;
    }
    walk->has_next = 1;
    if (sqlite3_column_type(walk->rows, 0) == SQLITE_INTEGER) {
      walk->next_id = sqlite3_column_int64(walk->rows, 0);
      return 0;
    }
    PyObject* row = NextRow(walk);
    return row == nullptr ? -1 : NoteId(PyTuple_GET_ITEM(row, 0), &walk->next_id);
  }
  if (walk->held == nullptr) return 0;
  PyObject* row = PyIter_Next(walk->held);
  if (row == nullptr) {
    if (PyErr_Occurred()) return -1;
    Py_CLEAR(walk->held);
    return 0;
  }
  if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 3) {
    PyErr_Format(PyExc_TypeError, "a held row must be a tuple of 3, not %.100s",
                 Py_TYPE(row)->tp_name);
    Py_DECREF(row);
    return -1;
  }
  long long previous = walk->next_id;
  if (NoteId(PyTuple_GET_ITEM(row, 0), &walk->next_id) < 0) {
    Py_DECREF(row);
    return -1;
  }
  // The walk is only right over rows in ascending order: rows out of order
  // would be taken for documents gone and new, so they are refused.
  if (walk->held_taken && walk->next_id <= previous) {
    PyErr_Format(PyExc_ValueError,
                 "the held rows must come in ascending note-ID order (%lld after %lld)",
                 walk->next_id, previous);
    Py_DECREF(row);
    return -1;
  }
  walk->held_taken = 1;
  walk->next = row;
  walk->has_next = 1;
  return 0;
}

// Whether text column `i` of the file's current row equals `value`, a str:
// 1, 0, or -1 with an exception set. A value that is no text never equals a
// str, and neither does a str that has no UTF-8 (lone surrogates).
int SameText(sqlite3_stmt* rows, int i, PyObject* value) {
  if (sqlite3_column_type(rows, i) != SQLITE_TEXT) return 0;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  const void* text = sqlite3_column_text(rows, i);
  return sqlite3_column_bytes(rows, i) == size && memcmp(text, utf8, (size_t)size) == 0;
}

// Hands the gathered differences over and starts new lists. 0 or -1.
int HandOver(HeaderWalk* walk) {
  if (PyList_GET_SIZE(walk->todo) == 0 && PyList_GET_SIZE(walk->missing) == 0 &&
      PyList_GET_SIZE(walk->late) == 0)
    return 0;
  PyObject* result =
      PyObject_CallFunctionObjArgs(walk->hand_over, walk->todo, walk->missing, walk->late, nullptr);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  // New lists: the callable may keep the ones it was given.
  PyObject** lists[] = {&walk->todo, &walk->missing, &walk->late};
  for (PyObject** list : lists) {
    if (PyList_GET_SIZE(*list) == 0) continue;
    PyObject* fresh = PyList_New(0);
    if (fresh == nullptr) return -1;
    Py_SETREF(*list, fresh);
  }
  return 0;
}

// Appends `row` (a new reference, or nullptr when making it failed) to `list`,
// handing the lists over once one holds a batch. 0 or -1.
int Gather(HeaderWalk* walk, PyObject* list, PyObject* row) {
  if (row == nullptr) return -1;
  int appended = PyList_Append(list, row);
  Py_DECREF(row);
  if (appended < 0) return -1;
  return PyList_GET_SIZE(list) >= walk->batch ? HandOver(walk) : 0;
}

int MissingHeld(HeaderWalk* walk) {
  PyObject* row = NextRow(walk);
  if (row == nullptr) return -1;
  return Gather(walk, walk->missing,
                PyTuple_Pack(2, PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1)));
}

int Todo(HeaderWalk* walk, PyObject* note_id, PyObject* unid, PyObject* modified, long changed) {
  PyObject* flag = PyLong_FromLong(changed);
  if (flag == nullptr) return -1;
  PyObject* row = PyTuple_Pack(4, note_id, unid, modified, flag);
  Py_DECREF(flag);
  return Gather(walk, walk->todo, row);
}

// One current header, the general case. 0 or -1.
int Add(HeaderWalk* walk, PyObject* note_id, PyObject* unid, PyObject* modified) {
  long long id;
  if (NoteId(note_id, &id) < 0) return -1;
  walk->current++;
  if (walk->has_previous && id <= walk->previous)
    return Gather(walk, walk->late, PyTuple_Pack(3, note_id, unid, modified));
  walk->previous = id;
  walk->has_previous = 1;
  while (walk->has_next && walk->next_id < id) {
    if (MissingHeld(walk) < 0 || Advance(walk) < 0) return -1;
  }
  if (!walk->has_next || walk->next_id != id) return Todo(walk, note_id, unid, modified, 0);
  PyObject* held = NextRow(walk);
  if (held == nullptr) return -1;
  Py_INCREF(held);
  int result = 0;
  PyObject* held_unid = PyTuple_GET_ITEM(held, 1);
  // A held UNID of None is one the run that wrote it could not trust: the
  // same note ID is taken for the same document.
  int same = held_unid == Py_None ? 1 : PyObject_RichCompareBool(held_unid, unid, Py_EQ);
  if (same < 0 || Advance(walk) < 0) {
    result = -1;
  } else if (same) {
    int unchanged = PyObject_RichCompareBool(PyTuple_GET_ITEM(held, 2), modified, Py_EQ);
    if (unchanged < 0) {
      result = -1;
    } else if (!unchanged) {
      result = Todo(walk, note_id, unid, modified, 1);
    }
  } else {  // the note ID now belongs to another document
    result = Gather(walk, walk->missing, PyTuple_Pack(2, PyTuple_GET_ITEM(held, 0), held_unid));
    if (result == 0) result = Todo(walk, note_id, unid, modified, 0);
  }
  Py_DECREF(held);
  return result;
}

// Refuses a call while another one of the same walk is under way (from
// inside the handing over) or before the walk is made: 0, or -1 with an exception.
int Enter(HeaderWalk* walk) {
  if (walk->hand_over == nullptr) {
    PyErr_SetString(PyExc_ValueError, "HeaderWalk is not initialized");
    return -1;
  }
  if (walk->busy) {
    PyErr_SetString(PyExc_RuntimeError, "HeaderWalk is already in use");
    return -1;
  }
  walk->busy = 1;
  return 0;
}

// A value of the document, or nullptr with KeyError set. Borrowed.
PyObject* Header(PyObject* document, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(document, key);
  if (value == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

// One document of the header search: 0, or -1 with an exception set.
int Document(HeaderWalk* walk, PyObject* document) {
  PyObject* note_id = Header(document, note_id_key);
  if (note_id == nullptr) return -1;
  PyObject* modified = Header(document, modified_key);
  if (modified == nullptr) return -1;
  PyObject* unid = Header(document, unid_key);
  if (unid == nullptr) return -1;
  if (walk->has_next && PyLong_CheckExact(note_id)) {
    int overflow;
    long long id = PyLong_AsLongLongAndOverflow(note_id, &overflow);
    if (!overflow && id == walk->next_id) {
      int same;
      PyObject* held = walk->next;
      if (held != nullptr) {
        same = PyObject_RichCompareBool(PyTuple_GET_ITEM(held, 2), modified, Py_EQ);
        if (same > 0) same = PyObject_RichCompareBool(PyTuple_GET_ITEM(held, 1), unid, Py_EQ);
      } else if (PyUnicode_CheckExact(modified) && PyUnicode_CheckExact(unid)) {
        same = SameText(walk->rows, 2, modified);
        if (same > 0) same = SameText(walk->rows, 1, unid);
      } else {
        same = 0;  // compared as Python compares them, below
      }
      if (same < 0) return -1;
      if (same) {
        walk->current++;
        walk->previous = id;
        walk->has_previous = 1;
        return Advance(walk);
      }
    }
  }
  return Add(walk, note_id, unid, modified);
}

// walk(document): one document of the header search.
PyObject* Call(PyObject* self, PyObject* args, PyObject* kwargs) {
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "HeaderWalk takes no keyword arguments");
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) != 1 || !PyDict_Check(PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(PyExc_TypeError, "HeaderWalk takes one document, a dict");
    return nullptr;
  }
  if (Enter(walk) < 0) return nullptr;
  int done = Document(walk, PyTuple_GET_ITEM(args, 0));
  walk->busy = 0;
  if (done < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* AddMethod(PyObject* self, PyObject* args) {
  PyObject *note_id, *unid, *modified;
  if (!PyArg_ParseTuple(args, "OOO:add", &note_id, &unid, &modified)) return nullptr;
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  if (Enter(walk) < 0) return nullptr;
  int done = Add(walk, note_id, unid, modified);
  walk->busy = 0;
  if (done < 0) return nullptr;
  Py_RETURN_NONE;
}

// finish(): every held row after the last header is missing; hands over
// what is left.
PyObject* FinishMethod(PyObject* self, PyObject*) {
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  if (Enter(walk) < 0) return nullptr;
  int done = 0;
  while (done == 0 && walk->has_next) {
    done = MissingHeld(walk);
    if (done == 0) done = Advance(walk);
  }
  if (done == 0) done = HandOver(walk);
  walk->busy = 0;
  if (done < 0) return nullptr;
  Py_RETURN_NONE;
}

// close(): lets go of the held rows (and the file's read lock) at once.
PyObject* CloseMethod(PyObject* self, PyObject*) {
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  if (walk->busy) {
    PyErr_SetString(PyExc_RuntimeError, "HeaderWalk is already in use");
    return nullptr;
  }
  CloseFile(walk);
  Py_CLEAR(walk->held);
  Py_CLEAR(walk->next);
  walk->has_next = 0;
  Py_RETURN_NONE;
}

// Opens the table `held` of the SQLite file at `path` for reading.
int OpenFile(HeaderWalk* walk, const char* path) {
  if (sqlite3_open_v2(path, &walk->file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_busy_timeout(walk->file, 10000) != SQLITE_OK ||
      sqlite3_prepare_v2(walk->file, rules::kHeldRowsQuery, -1, &walk->rows, nullptr) !=
          SQLITE_OK) {
    RaiseDatabaseError(walk->file, "cannot read the held documents");
    CloseFile(walk);
    return -1;
  }
  return 0;
}

int Init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"held", "flush", "batch", "file", nullptr};
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  PyObject *held, *flush, *file = Py_None;
  Py_ssize_t batch = rules::kHeldBatch;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|nO:HeaderWalk", const_cast<char**>(names),
                                   &held, &flush, &batch, &file))
    return -1;
  if (walk->hand_over != nullptr) {
    PyErr_SetString(PyExc_TypeError, "HeaderWalk is initialized once");
    return -1;
  }
  if (!PyCallable_Check(flush)) {
    PyErr_SetString(PyExc_TypeError, "flush must be callable");
    return -1;
  }
  if (batch < 1) {
    PyErr_SetString(PyExc_ValueError, "batch must be at least 1");
    return -1;
  }
  if (file != Py_None) {
    if (held != Py_None) {
      PyErr_SetString(PyExc_TypeError, "the held rows come from held or from file, not both");
      return -1;
    }
    PyObject* path = nullptr;
    if (!PyUnicode_FSConverter(file, &path)) return -1;
    int opened = OpenFile(walk, PyBytes_AS_STRING(path));
    Py_DECREF(path);
    if (opened < 0) return -1;
  } else {
    walk->held = PyObject_GetIter(held);
    if (walk->held == nullptr) return -1;
  }
  walk->todo = PyList_New(0);
  walk->missing = PyList_New(0);
  walk->late = PyList_New(0);
  if (walk->todo == nullptr || walk->missing == nullptr || walk->late == nullptr) return -1;
  walk->batch = batch;
  Py_INCREF(flush);
  walk->hand_over = flush;
  return Advance(walk);
}

int Traverse(PyObject* self, visitproc visit, void* arg) {
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  Py_VISIT(walk->held);
  Py_VISIT(walk->next);
  Py_VISIT(walk->hand_over);
  Py_VISIT(walk->todo);
  Py_VISIT(walk->missing);
  Py_VISIT(walk->late);
  return 0;
}

int Clear(PyObject* self) {
  HeaderWalk* walk = reinterpret_cast<HeaderWalk*>(self);
  Py_CLEAR(walk->held);
  Py_CLEAR(walk->next);
  Py_CLEAR(walk->hand_over);
  Py_CLEAR(walk->todo);
  Py_CLEAR(walk->missing);
  Py_CLEAR(walk->late);
  return 0;
}

void Dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Clear(self);
  CloseFile(reinterpret_cast<HeaderWalk*>(self));
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef methods[] = {
    {"add", Guard<AddMethod>, METH_VARARGS,
     "add($self, note_id, unid, modified, /)\n--\n\nOne current header."},
    {"finish", Guard<FinishMethod>, METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "Takes every held row after the last header as missing and hands what is left to flush."},
    {"close", Guard<CloseMethod>, METH_NOARGS,
     "close($self, /)\n--\n\nLets go of the held rows and the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {const_cast<char*>("current"), T_PYSSIZET, offsetof(HeaderWalk, current), READONLY,
     const_cast<char*>("The headers seen so far.")},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject header_walk_type = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quendrilax_tools._speedups.HeaderWalk";
  type.tp_basicsize = sizeof(HeaderWalk);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_new = PyType_GenericNew;
  type.tp_init = Guard<Init>;
  type.tp_call = Guard<Call>;
  type.tp_dealloc = Dealloc;
  type.tp_traverse = Traverse;
  type.tp_clear = Clear;
  type.tp_methods = methods;
  type.tp_members = members;
  return type;
}();

}  // namespace

int AddHeaderWalk(PyObject* module) {
  // The default batch is the rules'.
  static const std::string doc = [] {
    std::string text = "HeaderWalk(held, flush, batch=";
    AppendJsonInt(text, rules::kHeldBatch);
    return text +
           ", file=None)\n--\n\nCompares the header search's documents, called with each, with the "
           "held rows (an iterable, or the table held of the SQLite file `file`); hands the "
           "differences to flush(todo, missing, late) in batches.";
  }();
  header_walk_type.tp_doc = doc.c_str();
  return AddTypeToModule(module, &header_walk_type, "HeaderWalk");
}
