// The contract between the document sink and the writers it hands documents
// to (JSON Lines, Arrow rows): a writer is an object of a subtype of
// fast_writer_type whose `take` writes one document as it stands or declines it.
#ifndef SPEEDUPS_FAST_WRITER_H_
#define SPEEDUPS_FAST_WRITER_H_

#include "speedups/speedups.h"

struct FastWriter;

// 1: the document is written; 0: declined, nothing written (the Python code
// writes it); -1: failed, with an exception set (the run stops on it). The
// document is borrowed; a writer keeps a reference to whatever it holds on to,
// since the module hands the same dictionary to every call.
typedef int (*TakeFunction)(FastWriter* writer, PyObject* document);

struct FastWriter {
  PyObject_HEAD
  TakeFunction take;
};

// The base type; subtypes set tp_base to it and `take` in their tp_init or tp_new.
extern PyTypeObject fast_writer_type;

static inline int IsFastWriter(PyObject* object) {
  return PyObject_TypeCheck(object, &fast_writer_type);
}

#endif  // SPEEDUPS_FAST_WRITER_H_
