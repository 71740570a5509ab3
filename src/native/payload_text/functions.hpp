// The module's functions, each in a file of its own.
#pragma once

#include <Python.h>

namespace lumo {

// frame_text(data, start, end) -> tuple[str, int] | None
PyObject *frame_text(PyObject *, PyObject *const *args, Py_ssize_t nargs);
// get_value(sock, command, timeout, limit) -> tuple
PyObject *get_value(PyObject *, PyObject *const *args, Py_ssize_t nargs);
// same_value(data, start, end, prefix, text, suffix) -> bool
PyObject *same_value(PyObject *, PyObject *const *args, Py_ssize_t nargs);

}  // namespace lumo
