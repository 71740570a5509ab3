// Binding of call arguments to an operation's parameters, with the interpreter's
// own error messages for missing, surplus, unknown and doubled arguments, and the
// parameters' type rules.
#pragma once

#include <Python.h>

#include "function.hpp"

namespace lumo {

// Fills `slots` (one borrowed entry per parameter) from a vectorcall, or uses
// `args` itself when it already matches, then applies the type rules. Returns the
// bound arguments, or NULL with an error set.
PyObject *const *bind_arguments(const Function *func, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, PyObject **slots);

// The type rules of `func`'s parameters, in parameter order, on bound arguments.
// False with the type error set for the first argument refused.
bool check_argument_types(const Function *func, PyObject *const *argv);

}  // namespace lumo
