// DocumentSink(writer, slow, stop, errors, limit, flush, progress,
//              interval=rules::kProgressInterval, batch=rules::kHeldBatch, wanted=None):
// the module's export callback, in C++, so that a document its writer takes
// costs no Python frame. Per document:
// - what needs the Python side goes to `slow` (the search's own callback):
//   pending Notes error lines, a list of attachment references, the limit
//   reached, a note ID that is not the header's int, a document the writer
//   declines;
// - otherwise the writer writes it, and its held row (note ID, UNID where it is
//   the module's UNID text, modified time where it is exactly a str) joins the held
//   rows, which are handed over to the callable given as `flush` once `batch`
//   of them wait, before the slow path runs (so rows keep the order of their
//   documents) and at close().
// With `wanted` (an incremental run: a dict of note ID to (UNID, modified, ...)
// of the documents to write), a document whose note ID it lacks is passed over,
// and one whose UNID or modified time is not exactly the wanted one goes to
// `slow`, which settles what to record of it.
// A failure (an Exception) is kept in `failure` and the search is stopped with
// `stop`, as the slow path does; anything else (KeyboardInterrupt) goes through.
// A Ctrl-C while the sink runs Python code only asks it to stop (interrupt()):
// it stops after the document, never half way through one.
#include <time.h>

#include <string>

#include "speedups/fast_writer.h"
#include "speedups/guarded.h"
#include "speedups/json_text.h"
#include "speedups/rules.h"
#include "speedups/unid_text.h"

namespace {

struct DocumentSink {
  PyObject_HEAD
  FastWriter* writer;
  PyObject* slow;
  PyObject* stop;
  PyObject* errors;       // the list the diagnostics fill with error lines
  PyObject* limit;        // an int, or None
  long long limit_value;  // -1: no limit
  PyObject* hand_over;    // `flush`: takes a list of held rows, or None
  PyObject* progress;     // progress(count, limit), or None
  double interval;
  Py_ssize_t held_batch;  // held rows handed over at once
  PyObject* held_rows;    // the held rows not yet handed over
  PyObject* failure;
  PyObject* wanted;  // a dict of the documents to write, or None: all of them
  long long taken;  // written by the writer
  long long count;  // written by either way
  double last_progress;
  int busy;
  int interrupt_requested;
  int interrupted;
};

DocumentSink* AsSink(PyObject* self) { return reinterpret_cast<DocumentSink*>(self); }

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The search stops on the current exception: an Exception is kept as the
// failure and `stop` raised instead; anything else stays as it is.
PyObject* Fail(DocumentSink* self) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (self->failure == nullptr) {
    self->failure = value;
  } else {
    Py_XDECREF(value);
  }
  PyErr_SetNone(self->stop);
  return nullptr;
}

PyObject* Stop(DocumentSink* self) {
  self->interrupted = 1;
  PyErr_SetNone(self->stop);
  return nullptr;
}

// Hands the held rows over in a list of their own; 0, or -1 with an
// exception set.
int HandOverHeldRows(DocumentSink* self) {
  if (self->held_rows == nullptr || PyList_GET_SIZE(self->held_rows) == 0) return 0;
  PyObject* rows = self->held_rows;
  self->held_rows = PyList_New(0);
  if (self->held_rows == nullptr) {
    self->held_rows = rows;
    return -1;
  }
  PyObject* done = PyObject_CallOneArg(self->hand_over, rows);
  Py_DECREF(rows);
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// What the writer could not take: the search's own callback.
PyObject* Slow(DocumentSink* self, PyObject* document) {
  if (HandOverHeldRows(self) < 0) return Fail(self);
  PyObject* written = PyObject_CallOneArg(self->slow, document);
  if (written == nullptr) return nullptr;  // the callback has done what a failure needs
  if (written == Py_True) self->count++;
  Py_DECREF(written);
  Py_RETURN_NONE;
}

// rules.has_references: texts are bytes, so a non-empty list (exactly a list)
// whose first entry is anything else holds attachment references.
bool HasReferences(PyObject* value) {
  return PyList_CheckExact(value) && PyList_GET_SIZE(value) > 0 &&
         !PyBytes_CheckExact(PyList_GET_ITEM(value, 0));
}

// rules.own_header is not None: items replaced header values, and the search's
// own callback writes the document under the note's own header. -1 with an
// exception set when the attribute cannot be read.
int HasOwnHeader(PyObject* document) {
  if (PyDict_CheckExact(document)) return 0;
  PyObject* header = PyObject_GetAttr(document, own_header_name);
  if (header == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int has = PyTuple_CheckExact(header) && PyTuple_GET_SIZE(header) == 3;
  Py_DECREF(header);
  return has;
}

bool NeedsSlowPath(DocumentSink* self, PyObject* document) {
  if (PyList_GET_SIZE(self->errors) > 0) return true;
  if (self->limit_value >= 0 && self->count >= self->limit_value) return true;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(document, &position, &key, &value)) {
    if (HasReferences(value)) return true;
  }
  return false;
}

// rules.held_row: (note ID, UNID where it is the UNID text, modified time
// where it is exactly a str, else None), or nullptr with no exception when the
// note ID is not the header's (exactly an int).
PyObject* HeldRow(PyObject* document) {
  PyObject* note = PyDict_GetItemWithError(document, note_id_key);
  if (note == nullptr || !PyLong_CheckExact(note)) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* unid = PyDict_GetItemWithError(document, unid_key);
  if (unid == nullptr || !IsUnidText(unid)) unid = Py_None;
  PyObject* modified = PyDict_GetItemWithError(document, modified_key);
  if (modified == nullptr || !PyUnicode_CheckExact(modified)) modified = Py_None;
  PyErr_Clear();
  PyObject* row = PyTuple_Pack(3, note, unid, modified);
  // An exact int, an exact str and None hold no references: the collector
  // need not look at the row (thousands wait to be handed over).
  if (row != nullptr) PyObject_GC_UnTrack(row);
  return row;
}

enum { kPassOver = 0, kWrite = 1, kSlow = 2 };

// Whether the value under `key` is exactly a str equal to `expected`.
int SameText(PyObject* document, PyObject* key, PyObject* expected) {
  PyObject* value = PyDict_GetItemWithError(document, key);
  if (value == nullptr) return PyErr_Occurred() ? -1 : 0;
  if (!PyUnicode_CheckExact(value) || !PyUnicode_CheckExact(expected)) return 0;
  return PyUnicode_Compare(value, expected) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// What an incremental run does with a document: kPassOver when it is not to
// be written (unchanged, or it arrived after the header search), kWrite when
// its header is the one the header search found, kSlow otherwise (its note ID
// is not the header's int, or an item stands in for its UNID or modified
// time); -1 with an exception set.
int Wanted(DocumentSink* self, PyObject* document) {
  PyObject* note = PyDict_GetItemWithError(document, note_id_key);
  if (note == nullptr && PyErr_Occurred()) return -1;
  if (note == nullptr || !PyLong_CheckExact(note)) return kSlow;
  PyObject* entry = PyDict_GetItemWithError(self->wanted, note);
  if (entry == nullptr) return PyErr_Occurred() ? -1 : kPassOver;
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
    PyErr_SetString(PyExc_TypeError, "wanted maps note IDs to (UNID, modified, ...) tuples");
    return -1;
  }
  int same = SameText(document, unid_key, PyTuple_GET_ITEM(entry, 0));
  if (same == 1) same = SameText(document, modified_key, PyTuple_GET_ITEM(entry, 1));
  if (same < 0) return -1;
  return same ? kWrite : kSlow;
}

PyObject* Deliver(DocumentSink* self, PyObject* document) {
  if (self->interrupt_requested) return Stop(self);
  int own = HasOwnHeader(document);
  if (own < 0) return Fail(self);
  if (own > 0 || NeedsSlowPath(self, document)) return Slow(self, document);
  PyObject* row = nullptr;
  if (self->wanted != Py_None) {
    int wanted = Wanted(self, document);
    if (wanted < 0) return Fail(self);
    if (wanted == kPassOver) Py_RETURN_NONE;
    if (wanted == kSlow) return Slow(self, document);
  }
  if (self->hand_over != Py_None) {
    row = HeldRow(document);
    if (row == nullptr) {
      if (PyErr_Occurred()) return Fail(self);
      return Slow(self, document);
    }
  } else {
    PyObject* note = PyDict_GetItemWithError(document, note_id_key);
    if (note == nullptr && PyErr_Occurred()) return Fail(self);
    if (note == nullptr || !PyLong_CheckExact(note)) return Slow(self, document);
  }
  int taken = self->writer->take(self->writer, document);
  if (taken <= 0) {
    Py_XDECREF(row);
    if (taken < 0) return Fail(self);
    return Slow(self, document);
  }
  self->taken++;
  self->count++;
  if (row != nullptr) {
    int appended = PyList_Append(self->held_rows, row);
    Py_DECREF(row);
    if (appended < 0 ||
        (PyList_GET_SIZE(self->held_rows) >= self->held_batch && HandOverHeldRows(self) < 0))
      return Fail(self);
  }
  if (self->progress != Py_None) {
    double now = Now();
    if (now - self->last_progress >= self->interval) {
      self->last_progress = now;
      PyObject* done = PyObject_CallFunction(self->progress, "LO", self->count, self->limit);
      if (done == nullptr) return Fail(self);
      Py_DECREF(done);
    }
  }
  Py_RETURN_NONE;
}

PyObject* CallSink(PyObject* object, PyObject* args, PyObject* kwargs) {
  DocumentSink* self = AsSink(object);
  PyObject* document;
  if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) || PyTuple_GET_SIZE(args) != 1 ||
      !PyDict_Check(document = PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(PyExc_TypeError, "a DocumentSink takes one document (a dict)");
    return nullptr;
  }
  if (self->writer == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the sink is not set up");
    return nullptr;
  }
  if (self->busy) return PyObject_CallOneArg(self->slow, document);  // called from within
  self->busy = 1;
  Py_INCREF(object);  // the slow path may drop the search, and the sink with it
  PyObject* result = Deliver(self, document);
  self->busy = 0;
  if (result != nullptr && self->interrupt_requested) {
    Py_DECREF(result);
    result = Stop(self);
  }
  Py_DECREF(object);
  return result;
}

int InitSink(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"writer", "slow",     "stop",     "errors", "limit",
                                   "flush",  "progress", "interval", "batch",  "wanted",
                                   nullptr};
  PyObject *writer, *slow, *stop, *errors, *limit, *flush, *progress, *wanted = Py_None;
  double interval = rules::kProgressInterval;
  Py_ssize_t batch = rules::kHeldBatch;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OOOO!OOO|dn$O:DocumentSink", const_cast<char**>(keywords), &writer, &slow,
          &stop, &PyList_Type, &errors, &limit, &flush, &progress, &interval, &batch, &wanted))
    return -1;
  if (wanted != Py_None && !PyDict_CheckExact(wanted)) {
    PyErr_Format(PyExc_TypeError, "wanted must be a dict or None, not %.100s",
                 Py_TYPE(wanted)->tp_name);
    return -1;
  }
  if (!IsFastWriter(writer)) {
    PyErr_Format(PyExc_TypeError, "writer must be a FastWriter, not %.100s",
                 Py_TYPE(writer)->tp_name);
    return -1;
  }
  if (!PyCallable_Check(slow) || (flush != Py_None && !PyCallable_Check(flush)) ||
      (progress != Py_None && !PyCallable_Check(progress))) {
    PyErr_SetString(PyExc_TypeError, "slow, flush and progress must be callables (or None)");
    return -1;
  }
  if (!PyExceptionClass_Check(stop)) {
    PyErr_SetString(PyExc_TypeError, "stop must be an exception class");
    return -1;
  }
  long long limit_value = -1;
  if (limit != Py_None) {
    limit_value = PyLong_Check(limit) ? PyLong_AsLongLong(limit) : -1;
    if (limit_value < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "limit must be an int >= 0 or None");
      return -1;
    }
  }
  if (batch < 1) {
    PyErr_SetString(PyExc_ValueError, "batch must be 1 or more");
    return -1;
  }
  DocumentSink* self = AsSink(object);
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "a DocumentSink cannot be set up again while it runs");
    return -1;
  }
  PyObject* rows = PyList_New(0);
  if (rows == nullptr) return -1;
  PyObject* old[] = {reinterpret_cast<PyObject*>(self->writer),
                     self->slow,
                     self->stop,
                     self->errors,
                     self->limit,
                     self->hand_over,
                     self->progress,
                     self->held_rows,
                     self->failure,
                     self->wanted};
  Py_INCREF(writer);
  self->writer = reinterpret_cast<FastWriter*>(writer);
  Py_INCREF(slow);
  self->slow = slow;
  Py_INCREF(stop);
  self->stop = stop;
  Py_INCREF(errors);
  self->errors = errors;
  Py_INCREF(limit);
  self->limit = limit;
  self->limit_value = limit_value;
  Py_INCREF(flush);
  self->hand_over = flush;
  Py_INCREF(progress);
  self->progress = progress;
  self->interval = interval;
  self->held_batch = batch;
  self->held_rows = rows;
  self->failure = nullptr;
  Py_INCREF(wanted);
  self->wanted = wanted;
  self->taken = self->count = 0;
  self->last_progress = 0.0;  // the first document reports at once
  self->busy = self->interrupt_requested = self->interrupted = 0;
  for (PyObject* o : old) Py_XDECREF(o);
  return 0;
}

int TraverseSink(PyObject* object, visitproc visit, void* arg) {
  DocumentSink* self = AsSink(object);
  Py_VISIT(self->writer);
  Py_VISIT(self->slow);
  Py_VISIT(self->stop);
  Py_VISIT(self->errors);
  Py_VISIT(self->limit);
  Py_VISIT(self->hand_over);
  Py_VISIT(self->progress);
  Py_VISIT(self->held_rows);
  Py_VISIT(self->failure);
  Py_VISIT(self->wanted);
  return 0;
}

int ClearSink(PyObject* object) {
  DocumentSink* self = AsSink(object);
  Py_CLEAR(self->writer);
  Py_CLEAR(self->slow);
  Py_CLEAR(self->stop);
  Py_CLEAR(self->errors);
  Py_CLEAR(self->limit);
  Py_CLEAR(self->hand_over);
  Py_CLEAR(self->progress);
  Py_CLEAR(self->held_rows);
  Py_CLEAR(self->failure);
  Py_CLEAR(self->wanted);
  return 0;
}

void DeallocSink(PyObject* object) {
  PyObject_GC_UnTrack(object);
  ClearSink(object);
  Py_TYPE(object)->tp_free(object);
}

PyObject* CloseSink(PyObject* object, PyObject*) {
  DocumentSink* self = AsSink(object);
  if (self->hand_over != nullptr && self->hand_over != Py_None && HandOverHeldRows(self) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* InterruptSink(PyObject* object, PyObject*) {
  AsSink(object)->interrupt_requested = 1;
  Py_RETURN_NONE;
}

PyObject* GetFailure(PyObject* object, void*) {
  PyObject* failure = AsSink(object)->failure;
  if (failure == nullptr) Py_RETURN_NONE;
  Py_INCREF(failure);
  return failure;
}

PyObject* GetTaken(PyObject* object, void*) { return PyLong_FromLongLong(AsSink(object)->taken); }
PyObject* GetCount(PyObject* object, void*) { return PyLong_FromLongLong(AsSink(object)->count); }
PyObject* GetBusy(PyObject* object, void*) { return PyBool_FromLong(AsSink(object)->busy); }
PyObject* GetInterrupted(PyObject* object, void*) {
  return PyBool_FromLong(AsSink(object)->interrupted);
}

PyMethodDef sink_methods[] = {
    {"close", Guard<CloseSink>, METH_NOARGS,
     "close($self, /)\n--\n\nHands the held rows not yet handed over to flush."},
    {"interrupt", Guard<InterruptSink>, METH_NOARGS,
     "interrupt($self, /)\n--\n\n"
     "Asks the sink to stop the search once the document it is on is done."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sink_getset[] = {
    {"failure", Guard<GetFailure>, nullptr, "The exception that stopped the search, or None.",
     nullptr},
    {"taken", Guard<GetTaken>, nullptr, "Documents the writer wrote.", nullptr},
    {"count", Guard<GetCount>, nullptr, "Documents written either way.", nullptr},
    {"busy", Guard<GetBusy>, nullptr, "Whether the sink is handling a document.", nullptr},
    {"interrupted", Guard<GetInterrupted>, nullptr,
     "Whether the sink stopped the search for interrupt().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject document_sink_type = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quendrilax_tools._speedups.DocumentSink";
  type.tp_basicsize = sizeof(DocumentSink);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_new = PyType_GenericNew;
  type.tp_init = Guard<InitSink>;
  type.tp_call = Guard<CallSink>;
  type.tp_dealloc = DeallocSink;
  type.tp_traverse = TraverseSink;
  type.tp_clear = ClearSink;
  type.tp_methods = sink_methods;
  type.tp_getset = sink_getset;
  return type;
}();

}  // namespace

int AddDocumentSink(PyObject* module) {
  // The defaults are the rules'.
  static const std::string doc = [] {
    std::string text = "DocumentSink(writer, slow, stop, errors, limit, flush, progress, interval=";
    AppendJsonFloat(text, rules::kProgressInterval);
    text += ", batch=";
    AppendJsonInt(text, rules::kHeldBatch);
    return text + ", *, wanted=None)\n--\n\nThe export callback of a run.";
  }();
  document_sink_type.tp_doc = doc.c_str();
  return AddTypeToModule(module, &document_sink_type, "DocumentSink");
}
