/* The note visitor: NSFSearch's action routine. Opens each matching note,
 * writes the header keys, converts its items, closes it, hands the document
 * dictionary to the callback, empties it and counts it against the limit. */
#include <stdio.h>
#include <string.h>

#include "module/quendrilax.h"

/* The header values stored in pyDoc for the note being visited (note ID,
 * UNID, modified time), each held until the visit ends: an item of the same
 * name replaces the value in pyDoc, as designed, and the visit then hands
 * them to the callback as the dictionary's `own_header`. */
static PyObject *headerValues[3] = {NULL, NULL, NULL};

/* Stores `value` under `key` in pyDoc and keeps the reference to it in
 * headerValues[index] (index -1: a key that is no part of the note's own
 * header, whose reference is dropped); a value that could not be made or
 * stored is not kept and its error is cleared. Lock held. */
static void StoreHeader(int index, PyObject *key, PyObject *value) {
  if (!value) {
    PyErr_Clear();
    return;
  }
  if (PyDict_SetItem(pyDoc, key, value) < 0 || index < 0) {
    PyErr_Clear();
    Py_DECREF(value);
    return;
  }
  Py_XSETREF(headerValues[index], value);
}

/* Before the callback: when an item replaced any header value in pyDoc,
 * the note's own values become its `own_header`. Lock held. */
static void KeepOwnHeader(void) {
  PyObject *keys[3] = {pyIdString, pyUNIDString, pyModifiedString};
  int replaced = 0;
  for (int i = 0; i < 3; i++) {
    if (headerValues[i] && PyDict_GetItemWithError(pyDoc, keys[i]) != headerValues[i])
      replaced = 1;
  }
  PyErr_Clear();
  if (!replaced) return;
  PyObject *header = PyTuple_New(3);
  if (!header) {
    PyErr_Clear(); /* the document goes as designed, without it */
    return;
  }
  for (int i = 0; i < 3; i++) {
    PyObject *value = headerValues[i] ? headerValues[i] : Py_None;
    Py_INCREF(value);
    PyTuple_SET_ITEM(header, i, value);
  }
  SetOwnHeader(pyDoc, header);
}

/* At the end of a visit, with pyDoc emptied: the header values go. Lock held. */
static void DropHeaderValues(void) {
  SetOwnHeader(pyDoc, NULL);
  for (int i = 0; i < 3; i++) Py_CLEAR(headerValues[i]);
}

void ForgetNoteHeader(void) {
  for (int i = 0; i < 3; i++) headerValues[i] = NULL;
}

/* The header keys of a note, read without the lock. */
typedef struct {
  NOTEID noteId;
  char unid[33];
  char modifiedText[MAXALPHATIMEDATE + 1];
  STATUS modifiedStatus; /* of the modified time's conversion */
} NoteHeaderText;

static void ReadNoteHeader(NOTEHANDLE note, NoteHeaderText *header) {
  ORIGINATORID oid;
  UNID unidParts;
  TIMEDATE modified;

  memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  unidParts.File = oid.File;
  unidParts.Note = oid.Note;
  FormatUnid(&unidParts, header->unid);
  header->noteId = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &header->noteId);
  memset(&modified, 0xff, sizeof modified);
  NSFNoteGetInfo(note, _NOTE_MODIFIED, &modified);
  header->modifiedStatus = GetTDString(&modified, header->modifiedText);
}

/* Stores the header keys in pyDoc. Lock held. */
static void StoreNoteHeader(const NoteHeaderText *header) {
  StoreHeader(0, pyIdString, PyLong_FromLong((long)header->noteId));
  StoreHeader(1, pyUNIDString, PyUnicode_FromStringAndSize(header->unid, 32));
  if (header->modifiedStatus == NOERROR)
    StoreHeader(2, pyModifiedString, PyUnicode_FromString(header->modifiedText));
  if (currentViewPosition)
    StoreHeader(-1, pyViewPositionString,
                PyLong_FromUnsignedLong((unsigned long)currentViewPosition));
}

STATUS DumpNoteHeaderData(NOTEHANDLE note) {
  NoteHeaderText header = {0, {0}, {0}, NOERROR};
  ReadNoteHeader(note, &header);
  PyEval_RestoreThread(pyThreadState);
  StoreNoteHeader(&header);
  PyEval_SaveThread();
  return header.modifiedStatus;
}

int notesSinceSignalCheck = 0;

int SignalStopsTheRun(void) {
  PyEval_RestoreThread(pyThreadState);
  int raised = PyErr_CheckSignals() < 0;
  if (raised) PyErr_Fetch(&pyStopType, &pyStopValue, &pyStopTraceback);
  PyEval_SaveThread();
  return raised;
}

int NoteStopsTheRun(void) {
  if (++notesSinceSignalCheck < NOTES_PER_SIGNAL_CHECK) return 0;
  notesSinceSignalCheck = 0;
  return SignalStopsTheRun();
}

STATUS DumpOneNote(void *parameter, SEARCH_MATCH *match, void *summary) {
  SEARCH_MATCH found;
  (void)parameter;
  (void)summary;

  if (NoteStopsTheRun()) return 1;
  memcpy(&found, match, sizeof found);
  if (!(found.SERetFlags & SE_FMATCH)) return NOERROR;
  return DumpNoteById(found.ID.NoteID);
}

STATUS DumpNoteById(NOTEID noteId) {
  STATUS status, result = NOERROR;

  status = NSFNoteOpenExt(hDB, noteId, OFlags, &hNote);
  if (status != NOERROR) {
    PrintLine("ERROR: Quendrilax: unable to open NoteID %u note\n", (unsigned)noteId);
    PrintAPIError(status);
    return status;
  }
  /* A note whose modified time or items cannot be read fails like a note
   * that cannot be opened: delivering its header alone would pass a failure
   * off as a document. When no requested name can be the name of any item
   * the items are not read at all (none would match): the header is all
   * there is to deliver, and it is stored with the lock taken once, for the
   * callback too. */
  NoteHeaderText header = {0, {0}, {0}, NOERROR};
  STATUS readStatus;
  if (exportScanItems) {
    readStatus = DumpNoteHeaderData(hNote);
  } else {
    ReadNoteHeader(hNote, &header);
    readStatus = header.modifiedStatus;
  }
  if (readStatus != NOERROR) {
    PrintLine("ERROR: Quendrilax: unable to read the modified time of NoteID %u note\n",
              (unsigned)noteId);
    PrintAPIError(readStatus);
  } else if (exportScanItems) {
    BeginNoteAttachments();
    readStatus = NSFItemScan(hNote, DumpOneItem, NULL);
    if (readStatus != NOERROR) {
      PrintLine("ERROR: Quendrilax: unable to read the items of NoteID %u note\n",
                (unsigned)noteId);
      PrintAPIError(readStatus);
    }
  }
  status = NSFNoteClose(hNote);
  if (status != NOERROR) {
    PrintLine("ERROR: Quendrilax: unable to close note\n");
    result = status;
  } else {
    hNote = NULLHANDLE;
  }
  if (readStatus != NOERROR) {
    PyEval_RestoreThread(pyThreadState);
    PyDict_Clear(pyDoc);
    DropHeaderValues();
    ForgetNoteRichText();
    PyEval_SaveThread();
    return readStatus;
  }

  PyEval_RestoreThread(pyThreadState);
  if (!exportScanItems) StoreNoteHeader(&header);
  KeepOwnHeader();
  if (pyCallback) {
    PyObject *returned = PyObject_Call(pyCallback, pyCallbackArgs, NULL);
    if (returned) {
      Py_DECREF(returned);
    } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
               PyErr_ExceptionMatches(PyExc_SystemExit)) {
      /* Ctrl-C or sys.exit(): the run stops, and the exception is raised
       * again once the database is closed and Notes terminated (printing a
       * SystemExit would end the process here, inside the search). */
      PyErr_Fetch(&pyStopType, &pyStopValue, &pyStopTraceback);
      result = 1;
    } else {
      PrintLine("ERROR: Quendrilax: exception during callback:\n");
      /* Without setting sys.last_*, which would keep the callback's frame
       * (and the document) alive after the run. */
      PyErr_PrintEx(0);
      PyErr_Clear();
      result = 1;
    }
  }
  PyDict_Clear(pyDoc);
  DropHeaderValues();
  ForgetNoteRichText();
  PyEval_SaveThread();

  if (globalDocLimit != -1) {
    globalNoteCount++;
    if (globalNoteCount >= globalDocLimit) {
      stoppedByLimit = 1;
      return 1;
    }
  }
  return result;
}
