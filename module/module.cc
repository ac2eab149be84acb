/* Registration: the module "Quendrilax", its two functions and its error
 * class, which is not entered in the module's namespace. */
#include <pthread.h>

#include "module/quendrilax.h"

PyObject *pyError = NULL;
int runActive = 0;
/* The thread of the run in progress, meaningful while runActive is set. */
static pthread_t runThread;

int ClaimRun(void) {
  if (runActive) {
    PyErr_SetString(pyError, BUSY_TEXT);
    return -1;
  }
  runActive = 1;
  runThread = pthread_self();
  return 0;
}

void ReleaseRun(void) { runActive = 0; }

/* In a child forked while another thread runs an export, that run does not
 * exist (only the forking thread goes on) and would keep the module busy
 * for ever: its state is forgotten, not released, as its objects may be in
 * any state. A child forked by the running thread itself (from a callback)
 * goes on with the run, which stays as it is. */
static void ResetRunInChild(void) {
  if (!runActive || pthread_equal(runThread, pthread_self())) return;
  ForgetExportRun();
  runActive = 0;
}

static PyMethodDef PyMethods[] = {
    {"export", (PyCFunction)(void (*)(void))pyExport, METH_VARARGS | METH_KEYWORDS, NULL},
    {"getViewNoteIds", (PyCFunction)pyGetViewIds, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef quendrilaxModule = {
    PyModuleDef_HEAD_INIT, "Quendrilax", NULL, -1, PyMethods, NULL, NULL, NULL, NULL,
};

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_Quendrilax(void) {
  static int forkHandlerSet = 0;
  if (!forkHandlerSet) forkHandlerSet = pthread_atfork(NULL, NULL, ResetRunInChild) == 0;
  PyObject *module = PyModule_Create(&quendrilaxModule);
  pyError = PyErr_NewException("Quendrilax.error", NULL, NULL);
  if (pyError && MakeAttachmentReferenceType() == 0) MakeDocumentType();
  if (PyErr_Occurred()) Py_FatalError("can't initialize module Quendrilax");
  return module;
}
