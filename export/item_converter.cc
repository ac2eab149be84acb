/* The item converter: NSFItemScan's action routine. Applies the item-name
 * filter, converts the value by its data type and stores it in pyDoc under
 * the item's name. Never reads outside the value that Notes hands over. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "module/quendrilax.h"

/* Keys made for item names during a run (no filter): the interned string of
 * each name, found again by the name's bytes, so that every note after the
 * first one reuses it without decoding or interning again. Only ASCII names
 * are kept, whose bytes are the string's own. Owned references; emptied by
 * ReleaseItemKeys at the end of the run. */
#define KEY_CACHE_SLOTS 1024
#define KEY_CACHE_PROBES 8
static PyObject *keyCache[KEY_CACHE_SLOTS];

static size_t NameHash(const char *name, WORD nameLength) {
  uint32_t hash = 2166136261u; /* FNV-1a */
  for (WORD i = 0; i < nameLength; i++) hash = (hash ^ (unsigned char)name[i]) * 16777619u;
  return hash;
}

/* A new reference to the interned key for an item name, or NULL with an
 * exception set. Lock held. */
static PyObject *ItemKey(const char *name, WORD nameLength) {
  size_t slot = NameHash(name, nameLength);
  for (int probe = 0; probe < KEY_CACHE_PROBES; probe++, slot++) {
    PyObject *cached = keyCache[slot % KEY_CACHE_SLOTS];
    if (!cached) break;
    if (PyUnicode_GET_LENGTH(cached) == nameLength &&
        memcmp(PyUnicode_1BYTE_DATA(cached), name, nameLength) == 0) {
      Py_INCREF(cached);
      return cached;
    }
  }
  PyObject *key = PyUnicode_DecodeUTF8(name, nameLength, "surrogateescape");
  if (!key) return NULL;
  PyUnicode_InternInPlace(&key);
  if (PyUnicode_IS_ASCII(key)) {
    slot = NameHash(name, nameLength);
    for (int probe = 0; probe < KEY_CACHE_PROBES; probe++, slot++) {
      if (!keyCache[slot % KEY_CACHE_SLOTS]) {
        Py_INCREF(key);
        keyCache[slot % KEY_CACHE_SLOTS] = key;
        break;
      }
    }
  }
  return key;
}

/* The rich-text lists of the note being converted, by key: a field too long
 * for one item is stored as several rich-text items of one name, whose runs
 * make one list. Owned; emptied after each note, dropped at the end of the
 * run. */
static PyObject *noteRichText = NULL;

void ReleaseItemKeys(void) {
  for (int i = 0; i < KEY_CACHE_SLOTS; i++) Py_CLEAR(keyCache[i]);
  Py_CLEAR(noteRichText);
}

void ForgetNoteRichText(void) {
  if (noteRichText) PyDict_Clear(noteRichText);
}

void ForgetItemRun(void) { noteRichText = NULL; }

/* The value to store under `key` for a rich-text item whose runs are `runs`
 * (a reference that this steals): `runs` itself for the first rich-text item
 * of that key in the note, else the list of the earlier ones with `runs`
 * appended. A new reference, or NULL (no value, no exception) when memory
 * runs out; the earlier list is then left as it was. Lock held. */
static PyObject *JoinRichText(PyObject *key, PyObject *runs) {
  PyObject *earlier = NULL;
  if (!noteRichText) noteRichText = PyDict_New();
  if (noteRichText) earlier = PyDict_GetItemWithError(noteRichText, key);
  if (earlier) {
    Py_ssize_t end = PyList_GET_SIZE(earlier);
    if (PyList_SetSlice(earlier, end, end, runs) == 0) {
      Py_DECREF(runs);
      Py_INCREF(earlier);
      return earlier;
    }
  } else if (noteRichText && !PyErr_Occurred() &&
             PyDict_SetItem(noteRichText, key, runs) == 0) {
    return runs;
  }
  PyErr_Clear();
  Py_DECREF(runs);
  return NULL;
}

/* The index of the requested name that matches the item's name exactly, or
 * -1. Compares lengths before bytes; the first match wins. No lock needed. */
static int FindRequestedName(const char *name, WORD nameLength) {
  for (int i = 0; i < exportItemNamesCount; i++) {
    if (exportItemNamesLength[i] == (int)nameLength &&
        memcmp(exportItemNames[i], name, nameLength) == 0)
      return i;
  }
  return -1;
}

/* A tuple of bytes, one per entry of the text list at `data`, or NULL when
 * the list does not fit in its `dataLength` bytes or an entry cannot be
 * read. An entry that Notes cannot read writes the item's error lines and
 * sets *reported. Lock held. */
static PyObject *TextListValue(const unsigned char *data, DWORD dataLength, const char *name,
                               WORD nameLength, int *reported) {
  WORD count;
  if (dataLength < 2) return NULL;
  memcpy(&count, data, 2);
  /* The count word and the lengths must lie inside the data, and so must
   * the texts that they add up to. */
  if ((DWORD)count * 2 + 2 > dataLength) return NULL;
  DWORD total = (DWORD)count * 2 + 2;
  for (WORD k = 0; k < count; k++) {
    WORD entryLength;
    memcpy(&entryLength, data + 2 + 2 * (DWORD)k, 2);
    total += entryLength;
    if (total > dataLength) return NULL;
  }
  PyObject *tuple = PyTuple_New(count);
  if (!tuple) return NULL;
  for (WORD k = 0; k < count; k++) {
    char *text = NULL;
    WORD textLength = 0;
    STATUS status = ListGetText(data, 0, k, &text, &textLength);
    if (status != NOERROR) {
      PrintLine("ERROR: Quendrilax: unable to read the text list of item '%.*s'\n",
                (int)nameLength, name);
      PrintAPIError(status);
      *reported = 1;
      Py_DECREF(tuple);
      return NULL;
    }
    if (!text || (const unsigned char *)text < data ||
        (const unsigned char *)text + textLength > data + dataLength) {
      Py_DECREF(tuple);
      return NULL;
    }
    PyObject *entry = PyBytes_FromStringAndSize(text, textLength);
    if (!entry) {
      Py_DECREF(tuple);
      return NULL;
    }
    PyTuple_SET_ITEM(tuple, k, entry);
  }
  return tuple;
}

/* The text of the TIMEDATE at `data` (8 bytes), or NULL. A time that
 * cannot be converted writes the item's error lines and sets *reported.
 * Lock held. */
static PyObject *TimeValue(const unsigned char *data, const char *name, WORD nameLength,
                           int *reported) {
  TIMEDATE time;
  char text[MAXALPHATIMEDATE + 1];
  memcpy(&time, data, 8);
  STATUS status = GetTDString(&time, text);
  if (status != NOERROR) {
    PrintLine("ERROR: Quendrilax: unable to convert the time of item '%.*s'\n", (int)nameLength,
              name);
    PrintAPIError(status);
    *reported = 1;
    return NULL;
  }
  return PyUnicode_FromString(text);
}

/* One 8-byte entry of a number list (a float) or a date-time list (a
 * text), or NULL. Lock held. */
static PyObject *RangeEntry(WORD dataType, const unsigned char *data, const char *name,
                            WORD nameLength, int *reported) {
  if (dataType == TYPE_TIME_RANGE) return TimeValue(data, name, nameLength, reported);
  double number;
  memcpy(&number, data, 8);
  return PyFloat_FromDouble(number);
}

/* A number list or a date-time list: a tuple of its single entries, then a
 * (low, high) tuple for each range pair; NULL when the counts reach past
 * the `dataLength` bytes or an entry cannot be converted. Lock held. */
static PyObject *RangeListValue(WORD dataType, const unsigned char *data, DWORD dataLength,
                                const char *name, WORD nameLength, int *reported) {
  WORD count, pairs;
  if (dataLength < 4) return NULL;
  memcpy(&count, data, 2);
  memcpy(&pairs, data + 2, 2);
  if (4 + (DWORD)count * 8 + (DWORD)pairs * 16 > dataLength) return NULL;
  PyObject *tuple = PyTuple_New((Py_ssize_t)count + pairs);
  if (!tuple) return NULL;
  const unsigned char *entry = data + 4;
  for (DWORD k = 0; k < (DWORD)count + pairs; k++) {
    PyObject *value;
    if (k < count) {
      value = RangeEntry(dataType, entry, name, nameLength, reported);
      entry += 8;
    } else {
      PyObject *low = RangeEntry(dataType, entry, name, nameLength, reported);
      PyObject *high = low ? RangeEntry(dataType, entry + 8, name, nameLength, reported) : NULL;
      value = high ? PyTuple_Pack(2, low, high) : NULL;
      Py_XDECREF(low);
      Py_XDECREF(high);
      entry += 16;
    }
    if (!value) {
      Py_DECREF(tuple);
      return NULL;
    }
    PyTuple_SET_ITEM(tuple, k, value);
  }
  return tuple;
}

/* A note-reference list: a tuple of the UNIDs' texts, or NULL when the
 * count reaches past the `dataLength` bytes. Lock held. */
static PyObject *NoteRefsValue(const unsigned char *data, DWORD dataLength) {
  WORD count;
  if (dataLength < 2) return NULL;
  memcpy(&count, data, 2);
  if (2 + (DWORD)count * 16 > dataLength) return NULL;
  PyObject *tuple = PyTuple_New(count);
  if (!tuple) return NULL;
  for (WORD k = 0; k < count; k++) {
    UNID unid;
    char text[33];
    memcpy(&unid, data + 2 + 16 * (DWORD)k, 16);
    FormatUnid(&unid, text);
    PyObject *value = PyUnicode_FromStringAndSize(text, 32);
    if (!value) {
      Py_DECREF(tuple);
      return NULL;
    }
    PyTuple_SET_ITEM(tuple, k, value);
  }
  return tuple;
}

/* The value of one item, or NULL for none (no exception left set).
 * *reported is set when the item's own error lines were written. */
static PyObject *ItemValue(WORD dataType, char *name, WORD nameLength,
                           const unsigned char *data, DWORD dataLength, int *reported) {
  PyObject *value = NULL;
  switch (dataType) {
    case TYPE_NUMBER:
      if (dataLength >= 8) {
        double number;
        memcpy(&number, data, 8);
        value = PyFloat_FromDouble(number);
      }
      break;
    case TYPE_TIME:
      if (dataLength >= 8) value = TimeValue(data, name, nameLength, reported);
      break;
    case TYPE_NUMBER_RANGE:
    case TYPE_TIME_RANGE:
      value = RangeListValue(dataType, data, dataLength, name, nameLength, reported);
      break;
    case TYPE_NOTEREF_LIST:
      value = NoteRefsValue(data, dataLength);
      break;
    case TYPE_TEXT:
    case TYPE_HTML:
      value = PyBytes_FromStringAndSize((const char *)data, (Py_ssize_t)dataLength);
      break;
    case TYPE_TEXT_LIST:
      value = TextListValue(data, dataLength, name, nameLength, reported);
      break;
    case TYPE_COMPOSITE:
      value = RichTextRuns(data, dataLength);
      break;
    case TYPE_OBJECT:
      value = ExtractAttachment(name, nameLength, data, dataLength);
      break;
    default:
      break;
  }
  if (!value) PyErr_Clear();
  return value;
}

STATUS DumpOneItem(WORD spare, WORD itemFlags, char *name, WORD nameLength, void *value,
                   DWORD valueLength, void *parameter) {
  PyObject *key = NULL;
  int requested = -1;
  WORD dataType;
  (void)spare;
  (void)itemFlags;
  (void)parameter;

  if (cacheDirName) CountLookupName(name, nameLength);
  if (exportItemNamesCount != -1) {
    requested = FindRequestedName(name, nameLength);
    if (requested < 0) return NOERROR;
    key = exportItemNamesPy[requested];
  }
  /* A value too short for its data type word yields nothing. */
  const unsigned char *data = (const unsigned char *)value + 2;
  DWORD dataLength = valueLength >= 2 ? valueLength - 2 : 0;
  if (valueLength >= 2) memcpy(&dataType, value, 2);

  int reported = 0;
  PyEval_RestoreThread(pyThreadState);
  PyObject *converted =
      valueLength >= 2 ? ItemValue(dataType, name, nameLength, data, dataLength, &reported)
                       : NULL;
  if (converted) {
    PyObject *madeKey = NULL;
    if (!key) {
      madeKey = ItemKey(name, nameLength);
      key = madeKey;
    }
    if (key && dataType == TYPE_COMPOSITE) converted = JoinRichText(key, converted);
    if (converted && (!key || PyDict_SetItem(pyDoc, key, converted) < 0)) PyErr_Clear();
    Py_XDECREF(converted);
    Py_XDECREF(madeKey);
  } else if (key && !reported) {
    PrintLine("WARNING: Quendrilax: could not extract item data for item '%s'\n",
              exportItemNames[requested]);
  }
  PyEval_SaveThread();
  return NOERROR;
}
