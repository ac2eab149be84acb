/* Quendrilax: the state and helpers that the module's files share.
 *
 * The module is plain functions over module-level variables. One export runs
 * at a time; `runActive` turns away a second call while one runs. */
#ifndef QUENDRILAX_H
#define QUENDRILAX_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "notes/notes.h"

/* The module's error class, "Quendrilax.error"; held for the process's life. */
extern PyObject *pyError;

/* Non-zero while export or getViewNoteIds runs (changed with the lock held). */
extern int runActive;
#define BUSY_TEXT "another export is running"

/* Marks the calling thread's run as the one in progress: 0, or -1 with
 * BUSY_TEXT raised when a run is in progress. ReleaseRun ends it. Lock held. */
int ClaimRun(void);
void ReleaseRun(void);

/* Forgets the export state of a run that no thread carries on (in a forked
 * child), without releasing anything it holds (export/export.cc). */
void ForgetExportRun(void);
void ForgetAttachmentRun(void);
void ForgetItemRun(void);

/* The export state: see export/export.cc. */
extern DBHANDLE hDB;
extern NOTEHANDLE hNote;
extern DWORD OFlags;
extern PyObject *pyCallback;
extern PyObject *pyDoc;
extern PyObject *pyCallbackArgs;
extern PyObject *pyIdString;
extern PyObject *pyModifiedString;
extern PyObject *pyUNIDString;
extern PyThreadState *pyThreadState;
extern int exportItemNamesCount;
/* 0 when no requested name can be the name of any item (each holds a lone
 * surrogate that no decoded name has): notes are then not scanned. */
extern int exportScanItems;
extern PyObject **exportItemNamesPy;
extern const char **exportItemNames;
extern int *exportItemNamesLength;
extern const char *cacheDirName;
/* Non-zero when export was called with digests=True: each attachment file
 * is read back as it is written and its reference carries the SHA-256. */
extern int exportDigests;
extern int globalDocLimit;
extern int globalNoteCount;
/* Set by DumpOneNote when it ends the search because the limit is reached:
 * only that stop counts as a run stopped by the limit. */
extern int stoppedByLimit;
/* Notes that DumpOneNote has seen since it last looked at pending signals. */
extern int notesSinceSignalCheck;
extern int netAttachmentCount;
extern int fileAttachmentCount;
/* A KeyboardInterrupt or SystemExit raised by the callback, held (owned)
 * until the run has closed everything, then raised again. */
extern PyObject *pyStopType, *pyStopValue, *pyStopTraceback;

/* Diagnostics (module/diagnostics.cc). Lines go to standard error, each
 * flushed at once. Safe with or without the interpreter lock. */
void PrintAPIError(STATUS status);
void PrintLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Leaves `time` as a terminated text of at most 80 characters in `text`,
 * which holds at least MAXALPHATIMEDATE + 1 bytes, and returns the status of
 * the conversion (on failure the text is what it wrote, often empty). Safe
 * without the lock. */
STATUS GetTDString(const TIMEDATE *time, char *text);

/* The "__UNID" text of a UNID: 32 lowercase hex digits, the Note part
 * first, and in each part its second word first. Safe without the lock. */
void FormatUnid(const UNID *unid, char text[33]);

/* The attachment reference type (module/attachment_reference.cc). Made
 * once at import: 0, or -1 with an exception set. */
int MakeAttachmentReferenceType(void);
/* A new reference equal to `text` (a str) carrying `stored_name` (the
 * `storedLength` bytes at `storedName`), `size` and `sha256` (the hex text
 * `sha256`, or None when it is NULL), or NULL with an exception set. Lock
 * held. */
PyObject *NewAttachmentReference(PyObject *text, const char *storedName, size_t storedLength,
                                 DWORD size, const char *sha256);

/* The document dictionary's type (module/document_dict.cc), a dict subclass
 * with the attribute `own_header`. Made once at import: 0, or -1 with an
 * exception set. */
int MakeDocumentType(void);
/* A new empty document dictionary, or NULL with an exception set. Lock held. */
PyObject *NewDocumentDict(void);
/* Sets a document dictionary's `own_header` to `header` (a reference it
 * takes over; NULL: None), dropping the one before. Lock held. */
void SetOwnHeader(PyObject *document, PyObject *header);
/* Forgets the header values the visit of a note holds, without releasing
 * them (in a forked child; export/note_visitor.cc). */
void ForgetNoteHeader(void);

/* The entry points (export/export.cc, view/view_ids.cc). Lock held. */
PyObject *pyExport(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *pyGetViewIds(PyObject *self, PyObject *args);

/* Notes visited between two looks at pending signals: a Ctrl-C must stop
 * the run within a second even when no Python code runs for each note (a
 * callback written in C, a formula that matches nothing), and taking the
 * lock once per this many notes costs nothing measurable. */
#define NOTES_PER_SIGNAL_CHECK 1024

/* Runs the Python handlers of signals that arrived while Notes worked. When
 * one raises (Ctrl-C: KeyboardInterrupt), the exception is held for
 * RunExport to raise once the run is closed, and 1 is returned. Takes the
 * lock briefly; not held on entry or return. */
int SignalStopsTheRun(void);

/* Counts one more note visited and, every NOTES_PER_SIGNAL_CHECK notes, asks
 * SignalStopsTheRun; 1 when the run is to stop. */
int NoteStopsTheRun(void);

/* Notes action routines of an export (export/). Called by Notes on the
 * exporting thread without the interpreter lock; they take it with
 * pyThreadState for their Python work and give it up before returning. */
STATUS DumpOneNote(void *parameter, SEARCH_MATCH *match, void *summary);
STATUS DumpNoteHeaderData(NOTEHANDLE note);
/* Opens one note, delivers it as DumpOneNote does a found one, and closes
 * it. Lock not held. */
STATUS DumpNoteById(NOTEID noteId);

/* An export of listed notes (export/listed_notes.cc). BuildListedNotes
 * takes the export's note-ID sequence (None: no list): 0, or -1 with the
 * error set and nothing kept; lock held. While `listedNotesGiven`, the
 * search runs with MarkListedNote as its action routine, which only marks
 * the listed notes it finds, and DumpListedNotes then delivers those in the
 * listed order (lock not held; returns the first failure, or 1 when the
 * limit or the callback stopped the run). Each delivered document gets
 * `currentViewPosition` (1-based; 0: none) under pyViewPositionString
 * ("__ViewPosition", owned by the run). FreeListedNotes on every way out. */
extern int listedNotesGiven;
extern DWORD currentViewPosition;
extern PyObject *pyViewPositionString;
int BuildListedNotes(PyObject *noteIds);
void FreeListedNotes(void);
void ForgetListedNotesRun(void);
STATUS MarkListedNote(void *parameter, SEARCH_MATCH *match, void *summary);
STATUS DumpListedNotes(void);
STATUS DumpOneItem(WORD spare, WORD itemFlags, char *name, WORD nameLength, void *value,
                   DWORD valueLength, void *parameter);

/* Drops the item-name keys and the rich-text lists that DumpOneItem kept
 * for the run. Lock held. */
void ReleaseItemKeys(void);
/* Forgets the rich-text lists of the note just converted, so that the next
 * note's items start lists of their own. Lock held. */
void ForgetNoteRichText(void);

/* Item branches, called by DumpOneItem with the lock held. Each returns a
 * new reference or NULL (no value), and leaves no exception set. `data` and
 * `dataLength` are the value after its data type word. */
PyObject *RichTextRuns(const unsigned char *data, DWORD dataLength);
PyObject *ExtractAttachment(const char *name, WORD nameLength, const unsigned char *data,
                            DWORD dataLength);

/* The attachment branch's run and note state (export/attachments.cc); no
 * Python calls, so the lock need not be held. BeginRunAttachments before a
 * search, EndRunAttachments on every way out of a run (frees its memory),
 * BeginNoteAttachments before each note's item scan. */
void BeginRunAttachments(void);
void EndRunAttachments(void);
void BeginNoteAttachments(void);
/* Counts every item of the note by its name as the Notes item lookup
 * matches names, before any filter, so that ExtractAttachment can find the
 * very item it converts. Called by DumpOneItem for each item. */
void CountLookupName(const char *name, WORD nameLength);

#endif /* QUENDRILAX_H */
