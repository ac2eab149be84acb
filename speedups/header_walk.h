// HeaderWalk: an incremental run's comparison of the database's current
// headers with the documents the output folder holds (run/changes.py).
#ifndef SPEEDUPS_HEADER_WALK_H_
#define SPEEDUPS_HEADER_WALK_H_

#include "speedups/speedups.h"

int AddHeaderWalk(PyObject* module);

#endif  // SPEEDUPS_HEADER_WALK_H_
