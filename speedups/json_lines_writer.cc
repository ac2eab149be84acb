// JsonLinesWriter: the lines of documents.jsonl, buffered and written to the
// file descriptor the Python side opened. Every line goes through it: the
// documents it writes itself (take) and the lines the Python encoder made
// (write_line), so the lines keep their order and `size` counts them all.
//
// It writes a document itself only when the Python side has said how documents
// of that shape are written (add_plan: each key, the exact type of its value,
// its kind) and every value is one it writes exactly as the Python encoder
// would: texts that are valid UTF-8, finite floats, 64-bit ints, str without
// surrogates, non-empty lists of such entries. Anything else is declined and
// the Python side writes it.
//
// Given a database (the text of the __Database column), every line it writes
// itself ends with that member, as the Python encoder's lines do.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "speedups/fast_writer.h"
#include "speedups/guarded.h"
#include "speedups/json_text.h"
#include "speedups/rules.h"
#include "speedups/shape_hash.h"
#include "speedups/unid_text.h"

namespace {

// The buffer is written out once this many bytes wait, and at flush().
constexpr size_t kWriteOutBytes = 1 << 18;

enum class Kind { kHeader, kNumber, kText, kTime, kTexts, kNumbers, kTimes };

// A header value, written as it stands: the writer's own kind, beside the
// kinds of item values.
constexpr char kHeaderKind[] = "header";

struct KindName {
  const char* name;
  Kind kind;
};
const KindName kKindNames[] = {
    {kHeaderKind, Kind::kHeader},      {rules::kNumberKind, Kind::kNumber},
    {rules::kTextKind, Kind::kText},   {rules::kTimeKind, Kind::kTime},
    {rules::kTextsKind, Kind::kTexts}, {rules::kNumbersKind, Kind::kNumbers},
    {rules::kTimesKind, Kind::kTimes},
};

struct Entry {
  PyObject* key;        // strong
  PyTypeObject* type;   // strong: the exact type of the value
  PyTypeObject* first;  // strong or nullptr: the exact type of a list's entries
  Kind kind;
  std::string prefix;  // ,"key": (the comma left off for the first entry)
};

struct Plan {
  std::vector<Entry> entries;
};

struct State {
  std::string buffer;
  // "__Database":"..." (JSON), the last member of every document line; empty
  // without a database.
  std::string database_member;
  std::vector<Plan> plans;
  std::unordered_multimap<Py_uhash_t, size_t> by_hash;  // shape hash -> index in plans
  size_t last = 0;  // the plan that took the last document: tried first
};

struct JsonLinesWriter {
  FastWriter base;
  int fd;
  long long size;    // bytes of the file once the buffer is written
  PyObject* broken;  // the OSError of a failed write, raised again after it
  PyObject* database;  // strong or nullptr: the text of state->database_member
  int writing_out;   // the buffer is being written, the lock let go
  State* state;
};

// A str as a JSON string; false (no exception) for one with surrogates.
bool AppendStr(std::string& out, PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) {
    return AppendJsonString(out, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
                            PyUnicode_GET_LENGTH(text));
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  return AppendJsonString(out, data, size);
}

bool AppendBytes(std::string& out, PyObject* bytes) {
  return AppendJsonString(out, PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

bool AppendInt(std::string& out, PyObject* number) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0) return false;  // the Python encoder decides what to do with it
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  AppendJsonInt(out, value);
  return true;
}

bool AppendScalar(std::string& out, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyFloat_Type) return AppendJsonFloat(out, PyFloat_AS_DOUBLE(value));
  if (type == &PyBytes_Type) return AppendBytes(out, value);
  if (type == &PyUnicode_Type) return AppendStr(out, value);
  if (type == &PyLong_Type) return AppendInt(out, value);
  if (type == &PyBool_Type) {
    if (value == Py_True)
      out.append("true", 4);
    else
      out.append("false", 5);
    return true;
  }
  return false;
}

// A list or tuple as the plan's entry says: non-empty, every entry of the
// type of its first, and for tuples of str the kind their first entry gives
// (note references are UNID texts, date-times never are).
bool AppendList(std::string& out, PyObject* value, const Entry& entry) {
  Py_ssize_t count = PySequence_Fast_GET_SIZE(value);
  if (count == 0) return false;
  PyObject** items = PySequence_Fast_ITEMS(value);
  if (entry.first == &PyUnicode_Type) {
    bool unid = IsUnidText(items[0]);
    if (entry.kind == Kind::kTexts ? !unid : unid) return false;
  }
  out.push_back('[');
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject* item = items[i];
    if (Py_TYPE(item) != entry.first) return false;
    if (i) out.push_back(',');
    if (!AppendScalar(out, item)) return false;
  }
  out.push_back(']');
  return true;
}

bool AppendValue(std::string& out, PyObject* value, const Entry& entry) {
  switch (entry.kind) {
    case Kind::kHeader:
    case Kind::kNumber:
    case Kind::kText:
    case Kind::kTime:
      return AppendScalar(out, value);
    case Kind::kTexts:
    case Kind::kNumbers:
    case Kind::kTimes:
      return AppendList(out, value, entry);
  }
  return false;
}

// The document as one line after the buffer's end, then `last_member` (may be
// empty), or false with the buffer as it was.
bool AppendDocument(std::string& out, PyObject* document, const Plan& plan,
                    const std::string& last_member) {
  if (PyDict_GET_SIZE(document) != static_cast<Py_ssize_t>(plan.entries.size())) return false;
  size_t start = out.size();
  out.push_back('{');
  Py_ssize_t position = 0;
  PyObject *key, *value;
  for (size_t i = 0; PyDict_Next(document, &position, &key, &value); i++) {
    if (i >= plan.entries.size()) {  // never: the sizes are equal, and nothing runs in between
      out.resize(start);
      return false;
    }
    const Entry& entry = plan.entries[i];
    bool same =
        key == entry.key || (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, entry.key) == 0);
    if (!same || Py_TYPE(value) != entry.type) {
      out.resize(start);
      return false;
    }
    if (i == 0)
      out.append(entry.prefix, 1, std::string::npos);
    else
      out.append(entry.prefix);
    if (!AppendValue(out, value, entry)) {
      out.resize(start);
      return false;
    }
  }
  if (!last_member.empty()) {
    if (!plan.entries.empty()) out.push_back(',');
    out.append(last_member);
  }
  out.append("}\n", 2);
  return true;
}

void ClearPlans(State* state) {
  for (Plan& plan : state->plans) {
    for (Entry& entry : plan.entries) {
      Py_CLEAR(entry.key);
      Py_CLEAR(entry.type);
      Py_CLEAR(entry.first);
    }
  }
  state->plans.clear();
  state->by_hash.clear();
  state->last = 0;
}

JsonLinesWriter* AsWriter(PyObject* self) { return reinterpret_cast<JsonLinesWriter*>(self); }

// Another thread's call while the buffer is out being written.
int Busy() {
  PyErr_SetString(PyExc_RuntimeError, "the writer is writing out its buffer in another thread");
  return -1;
}

int RaiseBroken(JsonLinesWriter* self) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->broken)), self->broken);
  return -1;
}

// Writes out the buffer; on failure the OSError is kept and raised again by
// every later write-out, as the file is then broken.
int WriteOut(JsonLinesWriter* self) {
  if (self->broken != nullptr) return RaiseBroken(self);
  std::string& buffer = self->state->buffer;
  size_t done = 0;
  int error = 0;
  if (self->fd < 0) {
    PyErr_SetString(PyExc_ValueError, "the writer has no file");
    return -1;
  }
  if (self->writing_out) return Busy();
  self->writing_out = 1;
  Py_BEGIN_ALLOW_THREADS
  while (done < buffer.size()) {
    ssize_t written = write(self->fd, buffer.data() + done, buffer.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(written);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // The disk starts on what is written while the export goes on, so that the
  // commit's fsync finds little left to wait for. A descriptor that cannot
  // (a pipe) just says so.
  if (error == 0 && done > 0) sync_file_range(self->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  Py_END_ALLOW_THREADS
  self->writing_out = 0;
  buffer.erase(0, done);
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    self->broken = value;
    Py_INCREF(value);
    PyErr_Restore(type, value, traceback);
    return -1;
  }
  return 0;
}

int AfterLine(JsonLinesWriter* self, size_t length) {
  self->size += static_cast<long long>(length);
  if (self->state->buffer.size() >= kWriteOutBytes) return WriteOut(self);
  return 0;
}

int TakeDocument(FastWriter* base, PyObject* document) {
  JsonLinesWriter* self = reinterpret_cast<JsonLinesWriter*>(base);
  State* state = self->state;
  if (state->plans.empty() || self->broken != nullptr || self->writing_out) return 0;
  size_t before = state->buffer.size();
  // Documents come in runs of one shape: the last plan first, which checks
  // every key and type as it writes.
  if (state->last < state->plans.size() &&
      AppendDocument(state->buffer, document, state->plans[state->last], state->database_member))
    return AfterLine(self, state->buffer.size() - before) < 0 ? -1 : 1;
  Py_uhash_t hash;
  if (!KeysAndTypesHash(document, &hash)) return 0;
  auto found = state->by_hash.equal_range(hash);
  for (auto it = found.first; it != found.second; ++it) {
    if (it->second != state->last &&
        AppendDocument(state->buffer, document, state->plans[it->second],
                       state->database_member)) {
      state->last = it->second;
      return AfterLine(self, state->buffer.size() - before) < 0 ? -1 : 1;
    }
  }
  return 0;
}

PyObject* NewWriter(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  JsonLinesWriter* self = AsWriter(object);
  self->base.take = Guard<TakeDocument>;
  self->fd = -1;
  self->state = new (std::nothrow) State();
  if (self->state == nullptr) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

// The member "__Database":"..." of a database text, or false with an
// exception set; none (empty) for None.
bool DatabaseMember(PyObject* database, std::string* member) {
  member->clear();
  if (database == Py_None) return true;
  if (!PyUnicode_Check(database)) {
    PyErr_Format(PyExc_TypeError, "database must be str or None, not %.100s",
                 Py_TYPE(database)->tp_name);
    return false;
  }
  AppendJsonString(*member, rules::kDatabase, sizeof(rules::kDatabase) - 1);
  member->push_back(':');
  if (!AppendStr(*member, database)) {
    PyErr_SetString(PyExc_ValueError, "a database text that is not valid UTF-8");
    return false;
  }
  return true;
}

int InitWriter(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fd", "size", "database", nullptr};
  int fd;
  long long size = 0;
  PyObject* database = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|LO:JsonLinesWriter",
                                   const_cast<char**>(keywords), &fd, &size, &database))
    return -1;
  if (fd < 0 || size < 0) {
    PyErr_SetString(PyExc_ValueError, "JsonLinesWriter needs a file descriptor and a size >= 0");
    return -1;
  }
  JsonLinesWriter* self = AsWriter(object);
  if (self->writing_out) return Busy();
  std::string member;
  if (!DatabaseMember(database, &member)) return -1;
  self->fd = fd;
  self->size = size;
  self->state->buffer.clear();
  self->state->database_member = std::move(member);
  PyObject* kept = database == Py_None ? nullptr : database;
  Py_XINCREF(kept);
  Py_XSETREF(self->database, kept);
  Py_CLEAR(self->broken);
  return 0;
}

int TraverseWriter(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(AsWriter(object)->broken);
  Py_VISIT(AsWriter(object)->database);
  return 0;
}

int ClearWriter(PyObject* object) {
  Py_CLEAR(AsWriter(object)->broken);
  Py_CLEAR(AsWriter(object)->database);
  return 0;
}

void DeallocWriter(PyObject* object) {
  JsonLinesWriter* self = AsWriter(object);
  PyObject_GC_UnTrack(object);
  ClearWriter(object);
  if (self->state != nullptr) {
    ClearPlans(self->state);
    delete self->state;
    self->state = nullptr;
  }
  Py_TYPE(object)->tp_free(object);
}

bool ParseKind(PyObject* name, Kind* kind) {
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text != nullptr) {
    for (const KindName& known : kKindNames) {
      if (strcmp(known.name, text) == 0) {
        *kind = known.kind;
        return true;
      }
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ValueError, "unknown kind %R", name);
  return false;
}

// One (key, type, kind, first entry type or None) as a plan entry.
bool ParseEntry(PyObject* item, Entry* entry) {
  PyObject *key, *type, *kind_name, *first;
  if (!PyTuple_Check(item) ||
      !PyArg_ParseTuple(item, "UO!OO:add_plan", &key, &PyType_Type, &type, &kind_name, &first)) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "a plan entry is (key, type, kind, first entry type)");
    return false;
  }
  if (!ParseKind(kind_name, &entry->kind)) return false;
  bool list =
      entry->kind == Kind::kTexts || entry->kind == Kind::kNumbers || entry->kind == Kind::kTimes;
  if (list != (first != Py_None) || (list && !PyType_Check(first))) {
    PyErr_SetString(PyExc_ValueError, "lists, and only lists, give the type of their entries");
    return false;
  }
  if (list && type != reinterpret_cast<PyObject*>(&PyList_Type) &&
      type != reinterpret_cast<PyObject*>(&PyTuple_Type)) {
    PyErr_SetString(PyExc_ValueError, "a list kind needs list or tuple values");
    return false;
  }
  Py_ssize_t size;
  const char* name = PyUnicode_AsUTF8AndSize(key, &size);
  if (name == nullptr) return false;
  entry->prefix = ",";
  if (!AppendJsonString(entry->prefix, name, size)) {
    PyErr_SetString(PyExc_ValueError, "a key that is not valid UTF-8");
    return false;
  }
  entry->prefix.push_back(':');
  Py_INCREF(key);
  entry->key = key;
  Py_INCREF(type);
  entry->type = reinterpret_cast<PyTypeObject*>(type);
  entry->first = list ? reinterpret_cast<PyTypeObject*>(first) : nullptr;
  Py_XINCREF(entry->first);
  return true;
}

PyObject* AddPlan(PyObject* object, PyObject* entries) {
  if (!PyTuple_Check(entries)) {
    PyErr_SetString(PyExc_TypeError, "add_plan() needs a tuple of entries");
    return nullptr;
  }
  State* state = AsWriter(object)->state;
  Plan plan;
  Py_uhash_t hash = kShapeHashSeed;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(entries); i++) {
    Entry entry{nullptr, nullptr, nullptr, Kind::kHeader, std::string()};
    ok = ParseEntry(PyTuple_GET_ITEM(entries, i), &entry);
    if (ok) {
      Py_hash_t key_hash = PyObject_Hash(entry.key);
      ok = key_hash != -1;
      hash = MixValueType(MixKeyHash(hash, key_hash), entry.type);
      plan.entries.push_back(std::move(entry));
    }
  }
  if (!ok) {
    for (Entry& entry : plan.entries) {
      Py_CLEAR(entry.key);
      Py_CLEAR(entry.type);
      Py_CLEAR(entry.first);
    }
    return nullptr;
  }
  state->plans.push_back(std::move(plan));
  state->by_hash.emplace(hash, state->plans.size() - 1);
  Py_RETURN_NONE;
}

PyObject* ClearPlansMethod(PyObject* object, PyObject*) {
  if (AsWriter(object)->writing_out) {
    Busy();
    return nullptr;
  }
  ClearPlans(AsWriter(object)->state);
  Py_RETURN_NONE;
}

PyObject* WriteLine(PyObject* object, PyObject* line) {
  JsonLinesWriter* self = AsWriter(object);
  if (self->writing_out) {
    Busy();
    return nullptr;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(line, &view, PyBUF_SIMPLE) < 0) return nullptr;
  self->state->buffer.append(static_cast<const char*>(view.buf), view.len);
  size_t length = static_cast<size_t>(view.len);
  PyBuffer_Release(&view);
  if (AfterLine(self, length) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* WriteOutMethod(PyObject* object, PyObject*) {
  if (WriteOut(AsWriter(object)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* DiscardMethod(PyObject* object, PyObject*) {
  JsonLinesWriter* self = AsWriter(object);
  if (self->writing_out) {
    Busy();
    return nullptr;
  }
  self->state->buffer.clear();
  self->fd = -1;
  Py_RETURN_NONE;
}

PyObject* GetSize(PyObject* object, void*) { return PyLong_FromLongLong(AsWriter(object)->size); }

PyObject* GetBroken(PyObject* object, void*) {
  PyObject* broken = AsWriter(object)->broken;
  if (broken == nullptr) Py_RETURN_NONE;
  Py_INCREF(broken);
  return broken;
}

PyObject* GetPlans(PyObject* object, void*) {
  return PyLong_FromSize_t(AsWriter(object)->state->plans.size());
}

PyObject* GetDatabase(PyObject* object, void*) {
  PyObject* database = AsWriter(object)->database;
  if (database == nullptr) Py_RETURN_NONE;
  Py_INCREF(database);
  return database;
}

PyMethodDef writer_methods[] = {
    {"add_plan", Guard<AddPlan>, METH_O,
     "add_plan($self, plan, /)\n--\n\n"
     "Documents of this shape are written as they stand: a tuple of (key, exact value type, "
     "kind, exact entry type of a list or None), one per key in order."},
    {"clear_plans", Guard<ClearPlansMethod>, METH_NOARGS,
     "clear_plans($self, /)\n--\n\nForgets every plan."},
    {"write_line", Guard<WriteLine>, METH_O,
     "write_line($self, line, /)\n--\n\nAppends one line already encoded."},
    {"flush", Guard<WriteOutMethod>, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Writes out what waits; an OSError is kept and raised again by every later flush."},
    {"discard", Guard<DiscardMethod>, METH_NOARGS,
     "discard($self, /)\n--\n\n"
     "Drops what waits and lets go of the file descriptor (the caller closes it)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef writer_getset[] = {
    {"size", Guard<GetSize>, nullptr, "The file's size once everything written so far is out.",
     nullptr},
    {"broken", Guard<GetBroken>, nullptr, "The OSError of a failed write, or None.", nullptr},
    {"plans", Guard<GetPlans>, nullptr, "How many shapes are planned.", nullptr},
    {"database", Guard<GetDatabase>, nullptr,
     "The __Database text every document line ends with, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject json_lines_writer_type = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quendrilax_tools._speedups.JsonLinesWriter";
  type.tp_basicsize = sizeof(JsonLinesWriter);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc =
      "JsonLinesWriter(fd, size=0, database=None)\n--\n\nThe buffered lines of one JSON Lines "
      "file.";
  type.tp_new = Guard<NewWriter>;
  type.tp_init = Guard<InitWriter>;
  type.tp_dealloc = DeallocWriter;
  type.tp_traverse = TraverseWriter;
  type.tp_clear = ClearWriter;
  type.tp_methods = writer_methods;
  type.tp_getset = writer_getset;
  return type;
}();

}  // namespace

int AddJsonLinesWriter(PyObject* module) {
  json_lines_writer_type.tp_base = &fast_writer_type;
  return AddTypeToModule(module, &json_lines_writer_type, "JsonLinesWriter");
}
