/* The Notes C API from plain C: every header of notes/ compiles as C, and
 * the stand-in's functions link and run from a C program. Exits non-zero
 * with a line on the first check that fails. */
#include <stdio.h>
#include <string.h>

#include "notes/api.h"
#include "notes/notes.h"
#include "notes/types.h"

static int failures = 0;

static void Check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: %s\n", what);
    failures++;
  }
}

int main(void) {
  char path[MAXPATH];
  char text[128];
  TIMEDATE time;
  WORD length = 0;
  char *cursor;
  char date[] = "2026-01-02T03:04:05.06Z";
  DBHANDLE db = NULLHANDLE;
  STATUS status;

  Check(NotesInitExtended(0, NULL) == NOERROR, "NotesInitExtended failed");
  Check(OSPathNetConstruct(NULL, "srv", "db.nsf", path) == NOERROR && strcmp(path, "srv!!db.nsf") == 0,
        "OSPathNetConstruct did not join server and file");
  cursor = date;
  Check(ConvertTextToTIMEDATE(NULL, NULL, &cursor, (WORD)strlen(date), &time) == NOERROR,
        "ConvertTextToTIMEDATE failed");
  Check(ConvertTIMEDATEToText(NULL, NULL, &time, text, sizeof text - 1, &length) == NOERROR &&
            length == strlen(date) && memcmp(text, date, length) == 0,
        "a time text did not come back as it went in");
  status = NSFDbOpen("/nonexistent/q.nsf", &db);
  Check(status != NOERROR && OSLoadString(NULLHANDLE, ERR(status), text, sizeof text) > 0,
        "a database that is not there opened, or its failure has no text");
  Check(sizeof(TIMEDATE) == 8 && sizeof(UNID) == 16, "TIMEDATE or UNID has the wrong size");
  NotesTerm();
  return failures ? 1 : 0;
}
