/* An export of listed notes: the documents of a note-ID sequence (a view's
 * listing), delivered in the sequence's order, each once at its first place,
 * with that place under "__ViewPosition".
 *
 * The run's search marks which listed notes it finds (the formula and the
 * since time narrow them) without opening any; then the marked notes are
 * opened and delivered in the listed order. A note that is not listed costs
 * the search's look at its header and nothing more. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "module/quendrilax.h"

/* One listed note: its ID, its 1-based place among the listed documents
 * (a repeated ID keeps the place of its first listing), and whether the
 * search found it. */
typedef struct {
  NOTEID id;
  DWORD place;
  int found;
} ListedNote;

int listedNotesGiven = 0;
DWORD currentViewPosition = 0;
PyObject *pyViewPositionString = NULL;

/* The listed notes by ID (for the search's lookups) and, in `listedOrder`,
 * the same entries in the listed order. Owned by the run. */
static ListedNote *listedById = NULL;
static ListedNote **listedOrder = NULL;
static size_t listedCount = 0;

void FreeListedNotes(void) {
  free(listedById);
  free(listedOrder);
  listedById = NULL;
  listedOrder = NULL;
  listedCount = 0;
  listedNotesGiven = 0;
  currentViewPosition = 0;
}

/* The note ID of one element of the sequence: 0, or -1 with an exception
 * set for anything but an int from 0 to the largest NOTEID (a bool is no
 * note ID). Lock held. */
static int ListedNoteId(PyObject *element, NOTEID *id) {
  if (!PyLong_Check(element) || PyBool_Check(element)) {
    PyErr_Format(pyError, "note IDs must be ints, not %.100s", Py_TYPE(element)->tp_name);
    return -1;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(element, &overflow);
  if (value == -1 && PyErr_Occurred()) return -1;
  if (overflow || value < 0 || value > (long long)0xFFFFFFFFu) {
    PyErr_SetString(pyError, "note IDs must be ints from 0 to 4294967295");
    return -1;
  }
  *id = (NOTEID)value;
  return 0;
}

int BuildListedNotes(PyObject *noteIds) {
  FreeListedNotes();
  if (noteIds == Py_None) return 0;
  if (PyUnicode_Check(noteIds) || PyBytes_Check(noteIds) || PyByteArray_Check(noteIds) ||
      !PySequence_Check(noteIds)) {
    PyErr_SetString(pyError, "noteIds must be None or a sequence of note IDs");
    return -1;
  }
  PyObject *fast = PySequence_Fast(noteIds, "noteIds must be None or a sequence of note IDs");
  if (!fast) return -1;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
  ListedNote *entries = (ListedNote *)malloc(sizeof(ListedNote) * (size_t)(count ? count : 1));
  if (!entries) {
    Py_DECREF(fast);
    PyErr_NoMemory();
    return -1;
  }
  /* `place` holds the listing index until the repeats are gone. */
  for (Py_ssize_t i = 0; i < count; i++) {
    if (ListedNoteId(PySequence_Fast_GET_ITEM(fast, i), &entries[i].id) < 0) {
      free(entries);
      Py_DECREF(fast);
      return -1;
    }
    entries[i].place = (DWORD)i;
    entries[i].found = 0;
  }
  Py_DECREF(fast);

  /* By ID, each ID's first listing first; then the repeats go. */
  std::sort(entries, entries + count, [](const ListedNote &a, const ListedNote &b) {
    return a.id != b.id ? a.id < b.id : a.place < b.place;
  });
  size_t unique = 0;
  for (Py_ssize_t i = 0; i < count; i++)
    if (unique == 0 || entries[unique - 1].id != entries[i].id) entries[unique++] = entries[i];

  ListedNote **order = (ListedNote **)malloc(sizeof(ListedNote *) * (unique ? unique : 1));
  if (!order) {
    free(entries);
    PyErr_NoMemory();
    return -1;
  }
  for (size_t i = 0; i < unique; i++) order[i] = &entries[i];
  std::sort(order, order + unique,
            [](const ListedNote *a, const ListedNote *b) { return a->place < b->place; });
  for (size_t i = 0; i < unique; i++) order[i]->place = (DWORD)(i + 1);

  listedById = entries;
  listedOrder = order;
  listedCount = unique;
  listedNotesGiven = 1;
  return 0;
}

STATUS MarkListedNote(void *parameter, SEARCH_MATCH *match, void *summary) {
  SEARCH_MATCH found;
  (void)parameter;
  (void)summary;
  if (NoteStopsTheRun()) return 1;
  memcpy(&found, match, sizeof found);
  if (!(found.SERetFlags & SE_FMATCH)) return NOERROR;
  ListedNote *end = listedById + listedCount;
  ListedNote *at = std::lower_bound(listedById, end, found.ID.NoteID,
                                    [](const ListedNote &e, NOTEID id) { return e.id < id; });
  if (at != end && at->id == found.ID.NoteID) at->found = 1;
  return NOERROR;
}

STATUS DumpListedNotes(void) {
  STATUS status = NOERROR;
  for (size_t i = 0; i < listedCount && status == NOERROR; i++) {
    const ListedNote *note = listedOrder[i];
    if (!note->found) continue;
    if (NoteStopsTheRun()) {
      status = 1;
      break;
    }
    currentViewPosition = note->place;
    status = DumpNoteById(note->id);
  }
  currentViewPosition = 0;
  return status;
}

void ForgetListedNotesRun(void) {
  listedById = NULL;
  listedOrder = NULL;
  listedCount = 0;
  listedNotesGiven = 0;
  currentViewPosition = 0;
  pyViewPositionString = NULL;
}
