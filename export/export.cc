/* export(server, database, cacheDir, callback, itemNames, since
 *        [, formula[, viewTitle[, limit[, noteIds]]]], *, digests=False)
 *
 * Checks the arguments, sets up the export state, gives up the interpreter
 * lock, searches the database's documents with DumpOneNote as the action
 * routine, and releases everything on one way out. With noteIds (a sequence
 * of note IDs, a view's listing) the search only marks the listed notes it
 * finds, and those are delivered afterwards in the listed order
 * (export/listed_notes.cc). */
#include <stdlib.h>
#include <string.h>

#include "module/quendrilax.h"

/* The longest formula text that NSFFormulaCompile's 16-bit length can carry. */
#define MAX_FORMULA_LENGTH 0xFFFF
/* The longest since text that ConvertTextToTIMEDATE's 16-bit length can carry. */
#define MAX_NOTES_TEXT_LENGTH 0xFFFF
/* Any non-zero status: the run fails before the search with the error set. */
#define ERR_FORMULA_TOO_LONG 1

/* The export state: one set per process, meaningful during one run. */
DBHANDLE hDB = NULLHANDLE;
NOTEHANDLE hNote = NULLHANDLE;
DWORD OFlags = 0;
PyObject *pyCallback = NULL;
PyObject *pyDoc = NULL;
PyObject *pyCallbackArgs = NULL;
PyObject *pyIdString = NULL;
PyObject *pyModifiedString = NULL;
PyObject *pyUNIDString = NULL;
PyThreadState *pyThreadState = NULL;
int exportItemNamesCount = 0;
int exportScanItems = 1;
PyObject **exportItemNamesPy = NULL;
const char **exportItemNames = NULL;
int *exportItemNamesLength = NULL;
const char *cacheDirName = NULL;
int exportDigests = 0;
int globalDocLimit = 0;
int globalNoteCount = 0;
int stoppedByLimit = 0;
int netAttachmentCount = 0;
int fileAttachmentCount = 0;
PyObject *pyStopType = NULL, *pyStopValue = NULL, *pyStopTraceback = NULL;

/* For each requested name that is not valid UTF-8 (a key that export
 * decoded with surrogateescape), the bytes object that holds its encoding;
 * NULL for the others, whose UTF-8 the string itself keeps. Owned. */
static PyObject **exportItemNamesEncoded = NULL;

/* Frees the filter arrays and drops the references they hold. Lock held. */
static void FreeItemNames(void) {
  if (exportItemNamesCount > 0 && exportItemNamesPy) {
    for (int i = 0; i < exportItemNamesCount; i++) Py_XDECREF(exportItemNamesPy[i]);
  }
  if (exportItemNamesCount > 0 && exportItemNamesEncoded) {
    for (int i = 0; i < exportItemNamesCount; i++) Py_XDECREF(exportItemNamesEncoded[i]);
  }
  free(exportItemNamesEncoded);
  exportItemNamesEncoded = NULL;
  free(exportItemNamesPy);
  free(exportItemNamesLength);
  free(exportItemNames);
  exportItemNamesPy = NULL;
  exportItemNamesLength = NULL;
  exportItemNames = NULL;
}

/* The bytes by which a requested name matches item names: its UTF-8, or,
 * for a name holding the surrogates that stand for bytes that are not UTF-8,
 * its encoding with surrogateescape, the mirror of how keys are decoded; the
 * bytes object is then stored in *encoded (a new reference). A name that no
 * item name can decode to (another lone surrogate) gets length -1 and matches
 * nothing. Returns NULL with an exception set only when memory runs out.
 * Lock held. */
static const char *ItemNameBytes(PyObject *name, PyObject **encoded, Py_ssize_t *size) {
  const char *bytes = PyUnicode_AsUTF8AndSize(name, size);
  if (bytes || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return bytes;
  PyErr_Clear();
  *encoded = PyUnicode_AsEncodedString(name, "utf-8", "surrogateescape");
  if (*encoded) {
    *size = PyBytes_GET_SIZE(*encoded);
    return PyBytes_AS_STRING(*encoded);
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return NULL;
  PyErr_Clear();
  *size = -1;
  return "";
}

/* Builds the filter arrays from the item-name list, holding a reference to
 * each name for the run. Returns 0, or -1 with an exception set and nothing
 * left allocated. Lock held. */
static int BuildItemNames(PyObject *itemNames) {
  exportScanItems = 1;
  if (itemNames == Py_None) {
    exportItemNamesCount = -1;
    return 0;
  }
  if (!PyList_Check(itemNames)) {
    PyErr_SetString(pyError, "3rd argument must be a list");
    return -1;
  }
  Py_ssize_t count = PyList_GET_SIZE(itemNames);
  if (count == 0) {
    PyErr_SetString(pyError, "3rd argument must be a list of at least one item");
    return -1;
  }
  if (count > INT_MAX) {
    PyErr_SetString(pyError, "3rd argument must be a list");
    return -1;
  }
  exportItemNamesCount = (int)count;
  exportItemNamesPy = (PyObject **)calloc((size_t)count, sizeof(PyObject *));
  exportItemNamesLength = (int *)calloc((size_t)count, sizeof(int));
  exportItemNames = (const char **)calloc((size_t)count, sizeof(char *));
  exportItemNamesEncoded = (PyObject **)calloc((size_t)count, sizeof(PyObject *));
  if (!exportItemNamesPy || !exportItemNamesLength || !exportItemNames ||
      !exportItemNamesEncoded) {
    FreeItemNames();
    PyErr_NoMemory();
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *name = PyList_GET_ITEM(itemNames, i);
    if (!PyUnicode_Check(name)) {
      FreeItemNames();
      PyErr_SetString(pyError, "item names must be strings");
      return -1;
    }
    Py_ssize_t size;
    const char *bytes = ItemNameBytes(name, &exportItemNamesEncoded[i], &size);
    if (!bytes) {
      FreeItemNames();
      return -1;
    }
    Py_INCREF(name);
    exportItemNamesPy[i] = name;
    exportItemNames[i] = bytes;
    exportItemNamesLength[i] = size > INT_MAX ? INT_MAX : (int)size;
  }
  exportScanItems = 0;
  for (Py_ssize_t i = 0; i < count; i++)
    if (exportItemNamesLength[i] >= 0) exportScanItems = 1;
  return 0;
}

/* Reads the keyword arguments: `digests` alone, taken for its truth. Returns
 * 0, or -1 with the interpreter's own argument error set. Lock held. */
static int ParseExportKeywords(PyObject *kwargs) {
  exportDigests = 0;
  if (!kwargs) return 0;
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "digests") != 0) {
      PyErr_Format(PyExc_TypeError, "export() got an unexpected keyword argument '%S'", key);
      return -1;
    }
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    exportDigests = truth;
  }
  return 0;
}

/* Drops the run's objects, in the order they were made. Lock held. */
static void ReleaseRunObjects(void) {
  ReleaseItemKeys();
  Py_CLEAR(pyIdString);
  Py_CLEAR(pyModifiedString);
  Py_CLEAR(pyUNIDString);
  Py_CLEAR(pyViewPositionString);
  Py_CLEAR(pyCallback);
  Py_CLEAR(pyCallbackArgs);
  Py_CLEAR(pyDoc);
}

/* One export run. Every way out after the item names are built goes through
 * `done`, which releases what the run holds in one order: the formula and
 * the database (lock given up), then the lock taken back, the error text
 * set, the run's objects dropped, Notes terminated and the filter freed.
 * Returns None, or NULL with an exception set. Lock held on entry and exit. */
static PyObject *RunExport(PyObject *args, PyObject *kwargs) {
  STATUS status = NOERROR;
  const char *serverName, *dbPath, *formulaText = NULL, *viewTitle = NULL;
  const char *sinceText = NULL;
  PyObject *callback, *itemNames, *since, *noteIds = Py_None;
  int limit = -1;
  char pathName[MAXPATH];
  TIMEDATE sinceTime;
  FORMULAHANDLE hFormula = NULLHANDLE;
  WORD formulaLength, errorLine, errorColumn, errorOffset, errorLength;
  STATUS compileError = NOERROR;
  /* What `done` must undo, and the text it raises (NULL: the exception
   * already set, or none when the run succeeded). */
  int failed = 0, lockGivenUp = 0, notesStarted = 0;
  const char *errorText = NULL;

  cacheDirName = NULL;
  if (!PyArg_ParseTuple(args, "sszOOO|zziO", &serverName, &dbPath, &cacheDirName, &callback,
                        &itemNames, &since, &formulaText, &viewTitle, &limit, &noteIds))
    return NULL;
  if (ParseExportKeywords(kwargs) < 0) return NULL;
  if (BuildItemNames(itemNames) < 0) return NULL;
  if (BuildListedNotes(noteIds) < 0) {
    FreeItemNames();
    return NULL;
  }
  hDB = NULLHANDLE;
  if (since != Py_None) {
    if (PyUnicode_Check(since)) sinceText = PyUnicode_AsUTF8(since);
    if (!sinceText) {
      PyErr_Clear();
      failed = 1;
      errorText = "4th argument must be None or a valid DateTime string";
      goto done;
    }
  }

  pyIdString = PyUnicode_InternFromString("__NoteId");
  pyModifiedString = PyUnicode_InternFromString("__ModifyDate");
  pyUNIDString = PyUnicode_InternFromString("__UNID");
  if (listedNotesGiven) {
    pyViewPositionString = PyUnicode_InternFromString("__ViewPosition");
    if (!pyViewPositionString) {
      failed = 1;
      goto done;
    }
  }
  Py_INCREF(callback);
  pyCallback = callback;
  pyDoc = NewDocumentDict();
  pyCallbackArgs = pyDoc ? PyTuple_Pack(1, pyDoc) : NULL;
  if (!pyIdString || !pyModifiedString || !pyUNIDString || !pyCallbackArgs) {
    failed = 1;
    goto done;
  }

  pyThreadState = PyEval_SaveThread();
  lockGivenUp = 1;

  if (NotesInitExtended(0, NULL) != NOERROR) {
    failed = 1;
    errorText = "could not initialize Notes";
    goto done;
  }
  notesStarted = 1;

  status = OSPathNetConstruct(NULL, serverName, dbPath, pathName);
  if (status != NOERROR) {
    PrintLine("ERROR: Quendrilax: could not build path to DB\n");
    PrintAPIError(status);
    failed = 1;
    errorText = "unable to build path to DB";
    goto done;
  }

  status = NSFDbOpen(pathName, &hDB);
  if (status != NOERROR) {
    hDB = NULLHANDLE;
    PrintLine("ERROR: Quendrilax: unable to open DB '%s'\n", pathName);
    PrintAPIError(status);
    failed = 1;
    errorText = "unable to open DB";
    goto done;
  }

  sinceTime.Innards[0] = sinceTime.Innards[1] = TIMEDATE_NONE;
  if (sinceText) {
    char *copy = strdup(sinceText);
    if (copy) {
      char *text = copy;
      /* Notes takes the text's length in 16 bits. A longer text is no time,
       * and cut to a WORD its start could pass for one: Notes is handed none
       * of it, so that it refuses the text with its own reason. */
      size_t length = strlen(copy);
      STATUS timeStatus = ConvertTextToTIMEDATE(
          NULL, NULL, &text, length > MAX_NOTES_TEXT_LENGTH ? 0 : (WORD)length, &sinceTime);
      if (timeStatus != NOERROR) {
        PrintLine("ERROR: Quendrilax: unable to convert time '%s' to TIMEDATE\n", text);
        PrintAPIError(timeStatus);
        sinceTime.Innards[0] = sinceTime.Innards[1] = TIMEDATE_NONE;
      }
      free(copy);
    }
  }

  if (formulaText && strlen(formulaText) > MAX_FORMULA_LENGTH) {
    /* Notes takes a formula's length in 16 bits: a longer one would be
     * compiled cut short and select the wrong documents. */
    PrintLine("ERROR: Quendrilax: unable to compile formula: it is %zu bytes long, more than "
              "the %d that Notes takes\n",
              strlen(formulaText), MAX_FORMULA_LENGTH);
    failed = 1;
    errorText = "unable to compile formula";
    goto done;
  }
  if (formulaText) {
    status = NSFFormulaCompile(NULL, 0, formulaText, (WORD)strlen(formulaText), &hFormula,
                               &formulaLength, &compileError, &errorLine, &errorColumn,
                               &errorOffset, &errorLength);
    if (status != NOERROR) {
      PrintLine("ERROR: Quendrilax: unable to compile formula \"%s\": NSFFormulaCompile failed\n",
                formulaText);
      PrintAPIError(status);
      hFormula = NULLHANDLE;
      failed = 1;
      errorText = "unable to compile formula";
      goto done;
    }
    if (compileError != NOERROR) {
      PrintLine("ERROR: Quendrilax: unable to compile formula \"%s\": got compile error\n",
                formulaText);
      PrintAPIError(compileError);
      /* A handle that came with the error is not used; `done` frees it. */
      failed = 1;
      errorText = "unable to compile formula: received Notes compilation error";
      goto done;
    }
  }

  BeginRunAttachments();
  globalDocLimit = limit;
  globalNoteCount = 0;
  stoppedByLimit = 0;
  notesSinceSignalCheck = 0;
  /* With the since wildcard Notes visits only the notes that satisfy the
   * formula, so a formula that matches nothing would never let the visitor
   * look at pending signals. The earliest time restricts nothing, and with
   * it every note comes to the visitor, those that do not match with the
   * match flag clear, which it skips. */
  if (hFormula != NULLHANDLE && sinceTime.Innards[0] == TIMEDATE_NONE &&
      sinceTime.Innards[1] == TIMEDATE_NONE)
    sinceTime.Innards[0] = sinceTime.Innards[1] = 0;

  status = NSFSearch(hDB, hFormula, viewTitle, 0, NOTE_CLASS_DOCUMENT, &sinceTime,
                     listedNotesGiven ? MarkListedNote : DumpOneNote, NULL, NULL);
  if (listedNotesGiven && status == NOERROR && !pyStopType) status = DumpListedNotes();

  /* pyStopType is set on this thread only, by the action routine. */
  if (pyStopType) {
    failed = 1; /* raised again once the run is released */
  } else if (status != NOERROR && !stoppedByLimit) {
    PrintLine("ERROR: Quendrilax: when searching for data notes\n");
    PrintAPIError(status);
    failed = 1;
    errorText = "error when searching for data notes";
  }

done:
  if (hFormula != NULLHANDLE) OSMemFree(hFormula);
  if (hDB != NULLHANDLE) NSFDbClose(hDB);
  hDB = NULLHANDLE;
  if (lockGivenUp) PyEval_RestoreThread(pyThreadState);
  if (errorText) PyErr_SetString(pyError, errorText);
  EndRunAttachments();
  ReleaseRunObjects();
  if (notesStarted) NotesTerm();
  FreeItemNames();
  FreeListedNotes();
  if (pyStopType) {
    PyErr_Restore(pyStopType, pyStopValue, pyStopTraceback);
    pyStopType = pyStopValue = pyStopTraceback = NULL;
  }
  if (failed) return NULL;
  Py_RETURN_NONE;
}

PyObject *pyExport(PyObject *self, PyObject *args, PyObject *kwargs) {
  (void)self;
  if (ClaimRun() < 0) return NULL;
  PyObject *result = RunExport(args, kwargs);
  ReleaseRun();
  return result;
}

void ForgetExportRun(void) {
  hDB = NULLHANDLE;
  hNote = NULLHANDLE;
  pyCallback = pyDoc = pyCallbackArgs = NULL;
  pyIdString = pyModifiedString = pyUNIDString = NULL;
  pyThreadState = NULL;
  exportItemNamesCount = 0;
  exportScanItems = 1;
  exportItemNamesPy = NULL;
  exportItemNames = NULL;
  exportItemNamesLength = NULL;
  exportItemNamesEncoded = NULL;
  cacheDirName = NULL;
  exportDigests = 0;
  pyStopType = pyStopValue = pyStopTraceback = NULL;
  ForgetAttachmentRun();
  ForgetItemRun();
  ForgetNoteHeader();
  ForgetListedNotesRun();
}
