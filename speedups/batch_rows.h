// BatchRowsWriter: the FastWriter of the Arrow batch builder (formats/arrow_columns.py).
// It takes a document whose keys and value types are those of a shape the
// builder registered, appends the tuple of its values to that shape's rows
// and the row's place in the batch to its index, and keeps the batch's row
// count and size, which the builder's Python code shares.
#ifndef SPEEDUPS_BATCH_ROWS_H_
#define SPEEDUPS_BATCH_ROWS_H_

#include "speedups/speedups.h"

int AddBatchRowsWriter(PyObject* module);

#endif  // SPEEDUPS_BATCH_ROWS_H_
