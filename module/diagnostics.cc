/* Diagnostic lines, the Notes error line, and the texts of times and UNIDs. */
#include <stdarg.h>
#include <stdio.h>

#include "module/quendrilax.h"

void PrintLine(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

void PrintAPIError(STATUS status) {
  char text[200];
  text[0] = '\0';
  OSLoadString(NULLHANDLE, ERR(status), text, sizeof text);
  text[sizeof text - 1] = '\0';
  PrintLine("ERROR: Quandrilax API: %s\n", text);
}

STATUS GetTDString(const TIMEDATE *time, char *text) {
  WORD length = 0;
  /* A failed conversion reports the length it wrote, 0 when it wrote
   * nothing, so the text is always terminated; the caller decides what a
   * failure means. */
  STATUS status = ConvertTIMEDATEToText(NULL, NULL, time, text, MAXALPHATIMEDATE, &length);
  if (length > MAXALPHATIMEDATE) length = MAXALPHATIMEDATE;
  text[length] = '\0';
  return status;
}

/* Without printf's cost: "%08x" four times. */
void FormatUnid(const UNID *unid, char text[33]) {
  static const char digits[] = "0123456789abcdef";
  const DWORD words[4] = {unid->Note.Innards[1], unid->Note.Innards[0], unid->File.Innards[1],
                          unid->File.Innards[0]};
  for (int w = 0; w < 4; w++)
    for (int k = 0; k < 8; k++) text[8 * w + k] = digits[(words[w] >> (28 - 4 * k)) & 0xF];
  text[32] = '\0';
}
