// Traceback entries that name the reader's operations.
#pragma once

#include <Python.h>

#include "refs.hpp"

namespace lumo {

// A code object used only to name an operation in tracebacks.
Ref make_traceback_code(const char *filename, const char *qualified_name, int line);

// Adds an entry for `code` to the traceback of the exception being raised. Keeps the
// original exception if the entry itself cannot be made.
void add_traceback_entry(PyObject *code, PyObject *globals);

}  // namespace lumo
