// A cached payload's answer: a fresh copy of its kept shell with its long strings put back.
#pragma once

#include <Python.h>

namespace lumo {

// A deep copy of ``value``'s dicts and lists (as orjson.loads makes them); every other value,
// immutable as JSON's are, is shared. NULL with an exception set on failure.
PyObject *fresh_containers(PyObject *value, int depth = 0);

// fresh_copy(shell, strings) -> dict: the shell copied, and each (name, text) of strings set.
PyObject *fresh_copy(PyObject *, PyObject *const *args, Py_ssize_t nargs);

// The answer from a shell and its strings (borrowed); a new reference, or NULL.
PyObject *answer_of(PyObject *shell, PyObject *strings);

}  // namespace lumo
