// The module's "__UNID" text: 32 lower-case hex digits in an exact str. No
// item value has that type and form, since texts arrive as bytes; note
// references (tuples of such str) are told from date-times by it.
#ifndef SPEEDUPS_UNID_TEXT_H_
#define SPEEDUPS_UNID_TEXT_H_

#include "speedups/speedups.h"

static inline bool IsUnidText(PyObject* text) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text) || PyUnicode_GET_LENGTH(text) != 32)
    return false;
  const unsigned char* p = PyUnicode_1BYTE_DATA(text);
  for (int i = 0; i < 32; i++) {
    unsigned char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

#endif  // SPEEDUPS_UNID_TEXT_H_
