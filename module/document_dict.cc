/* The document dictionary's type: a dict subclass that also carries
 * `own_header`, the note's own header values (note ID, UNID, modified time)
 * when items of the note replaced any of them in the dictionary (an item
 * named "__UNID" stores its value under that key, as designed), and None
 * otherwise. The dictionary itself is exactly the designed one; the attribute
 * only keeps what the replacement would lose, so that a caller can record a
 * document under its own identity. It pickles and copies as a plain dict, so
 * nothing that stores a document needs this type. Made once, at import, and
 * entered in no namespace. */
#include <stddef.h>

#include "module/quendrilax.h"
/* After Python.h, which it needs; the T_ and READONLY names that 3.9 to
 * 3.13 all know. */
#include <structmember.h>

typedef struct {
  PyDictObject dict;
  PyObject *ownHeader; /* a tuple of three, or NULL (reads as None) */
} DocumentDict;

static PyTypeObject *documentType = NULL;

/* Drops the attribute, then lets dict free the object. Instances of a heap
 * type hold a reference to it, dropped last. The attribute holds a tuple of
 * an int and two str, which can be part of no cycle, so the collector need
 * not see it: dict's own traversal is kept. */
static void DocumentDealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  Py_CLEAR(((DocumentDict *)self)->ownHeader);
  PyDict_Type.tp_dealloc(self);
  Py_DECREF(type);
}

/* Pickles and copies as a plain dict of the same items. */
static PyObject *DocumentReduce(PyObject *self, PyObject *unused) {
  (void)unused;
  PyObject *items = PyDict_Copy(self);
  if (!items) return NULL;
  return Py_BuildValue("(O(N))", (PyObject *)&PyDict_Type, items);
}

static PyMethodDef documentMethods[] = {
    {"__reduce__", DocumentReduce, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef documentMembers[] = {
    {(char *)"own_header", T_OBJECT, offsetof(DocumentDict, ownHeader), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot documentSlots[] = {
    {Py_tp_dealloc, (void *)DocumentDealloc},
    {Py_tp_methods, documentMethods},
    {Py_tp_members, documentMembers},
    {0, NULL},
};

static PyType_Spec documentTypeDefinition = {
    "Quendrilax.document", sizeof(DocumentDict), 0, Py_TPFLAGS_DEFAULT, documentSlots,
};

int MakeDocumentType(void) {
  if (documentType) return 0; /* imported again after leaving sys.modules */
  PyObject *bases = PyTuple_Pack(1, (PyObject *)&PyDict_Type);
  if (!bases) return -1;
  documentType = (PyTypeObject *)PyType_FromSpecWithBases(&documentTypeDefinition, bases);
  Py_DECREF(bases);
  return documentType ? 0 : -1;
}

PyObject *NewDocumentDict(void) {
  return PyObject_CallNoArgs((PyObject *)documentType);
}

void SetOwnHeader(PyObject *document, PyObject *header) {
  DocumentDict *fields = (DocumentDict *)document;
  PyObject *old = fields->ownHeader;
  fields->ownHeader = header;
  Py_XDECREF(old);
}
