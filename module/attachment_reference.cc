/* The attachment reference: a str subclass, equal to the reference text,
 * that also carries the file name as the note stores it (`stored_name`,
 * bytes), the size its file object records (`size`, int) and, when the
 * export was asked for digests, the SHA-256 of the file as written
 * (`sha256`, 64 hex digits; None otherwise). It pickles and
 * copies as a plain str, so nothing that stores it needs this type. The
 * type is made once, at import, and entered in no namespace. */
#include <stddef.h>

#include "module/quendrilax.h"
/* After Python.h, which it needs; the T_ and READONLY names that 3.9 to
 * 3.13 all know. */
#include <structmember.h>

typedef struct {
  PyUnicodeObject text; /* str's own layout: instances of str subclasses
                           keep their characters in a separate block */
  PyObject *storedName;
  PyObject *size;
  PyObject *sha256;
} AttachmentReference;

static PyTypeObject *referenceType = NULL;

/* Drops the attributes, then lets str free the object. Instances of a
 * heap type hold a reference to it, dropped last. */
static void ReferenceDealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  AttachmentReference *reference = (AttachmentReference *)self;
  Py_CLEAR(reference->storedName);
  Py_CLEAR(reference->size);
  Py_CLEAR(reference->sha256);
  PyUnicode_Type.tp_dealloc(self);
  Py_DECREF(type);
}

/* Pickles and copies as the plain str of the same text. */
static PyObject *ReferenceReduce(PyObject *self, PyObject *unused) {
  (void)unused;
  PyObject *text = PyUnicode_FromObject(self);
  if (!text) return NULL;
  return Py_BuildValue("(O(N))", (PyObject *)&PyUnicode_Type, text);
}

static PyMethodDef referenceMethods[] = {
    {"__reduce__", ReferenceReduce, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef referenceMembers[] = {
    {(char *)"stored_name", T_OBJECT_EX, offsetof(AttachmentReference, storedName), READONLY,
     NULL},
    {(char *)"size", T_OBJECT_EX, offsetof(AttachmentReference, size), READONLY, NULL},
    {(char *)"sha256", T_OBJECT_EX, offsetof(AttachmentReference, sha256), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot referenceSlots[] = {
    {Py_tp_dealloc, (void *)ReferenceDealloc},
    {Py_tp_methods, referenceMethods},
    {Py_tp_members, referenceMembers},
    {0, NULL},
};

static PyType_Spec referenceSpec = {
    "Quendrilax.AttachmentReference", sizeof(AttachmentReference), 0, Py_TPFLAGS_DEFAULT,
    referenceSlots,
};

int MakeAttachmentReferenceType(void) {
  if (referenceType) return 0; /* imported again after leaving sys.modules */
  PyObject *bases = PyTuple_Pack(1, (PyObject *)&PyUnicode_Type);
  if (!bases) return -1;
  referenceType = (PyTypeObject *)PyType_FromSpecWithBases(&referenceSpec, bases);
  Py_DECREF(bases);
  return referenceType ? 0 : -1;
}

PyObject *NewAttachmentReference(PyObject *text, const char *storedName, size_t storedLength,
                                 DWORD size, const char *sha256) {
  PyObject *reference = PyObject_CallFunctionObjArgs((PyObject *)referenceType, text, NULL);
  if (!reference) return NULL;
  AttachmentReference *fields = (AttachmentReference *)reference;
  fields->storedName = PyBytes_FromStringAndSize(storedName, (Py_ssize_t)storedLength);
  fields->size = PyLong_FromUnsignedLong(size);
  if (sha256) {
    fields->sha256 = PyUnicode_FromString(sha256);
  } else {
    Py_INCREF(Py_None);
    fields->sha256 = Py_None;
  }
  if (!fields->storedName || !fields->size || !fields->sha256) {
    Py_DECREF(reference);
    return NULL;
  }
  return reference;
}
