// The reader's own error messages.
#pragma once

#include <Python.h>

#include "state.hpp"

namespace lumo {

// An argument that is not exactly of `expected`: subclasses get a note saying why.
void raise_argument_type_error(const ModuleState *state, const char *param, PyTypeObject *expected,
                               const char *expected_name, PyObject *value);

// A value (a collaborator's result, a default) that is not of the expected type.
void raise_expected_type_error(const char *expected_name, PyObject *value);

}  // namespace lumo
