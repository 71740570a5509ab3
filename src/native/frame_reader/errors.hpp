// The reader's own errors, and the traceback entries that name its operations.
#pragma once

#include <Python.h>

#include "refs.hpp"
#include "state.hpp"

namespace lumo {

// An argument that is not exactly of `expected`: subclasses get a note saying why.
void raise_argument_type_error(const ModuleState *state, const char *param, PyTypeObject *expected,
                               const char *expected_name, PyObject *value);

// A value (a collaborator's result, a default) that is not of the expected type.
void raise_expected_type_error(const char *expected_name, PyObject *value);

// A code object used only to name an operation in tracebacks.
Ref make_traceback_code(const char *filename, const char *qualified_name, int line);

// Adds an entry for `code` to the traceback of the exception being raised. Keeps the
// original exception if the entry itself cannot be made.
void add_traceback_entry(PyObject *code, PyObject *globals);

}  // namespace lumo
