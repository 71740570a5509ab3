// Binding of call arguments to an operation's parameters, with the interpreter's
// own error messages for missing, surplus, unknown and doubled arguments.
#pragma once

#include <Python.h>

#include "function.hpp"

namespace lumo {

// Fills `slots` (nparams entries, borrowed) from a vectorcall and returns it, or
// returns `args` itself when it already matches. NULL with an error set on failure.
PyObject *const *bind_arguments(const Function *func, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, PyObject **slots);

}  // namespace lumo
