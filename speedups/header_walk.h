/* HeaderWalk: an incremental run's comparison of the database's current
 * headers with the documents the output folder holds (run/changes.py). */
#ifndef QUENDRILAX_HEADER_WALK_H
#define QUENDRILAX_HEADER_WALK_H

#include "speedups/speedups.h"

int AddHeaderWalk(PyObject *module);

#endif
