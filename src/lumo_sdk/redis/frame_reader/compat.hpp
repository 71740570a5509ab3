// One block per CPython feature whose spelling differs across the supported versions.
#pragma once

#include <Python.h>

// Py_NewRef: 3.10+.
#if PY_VERSION_HEX < 0x030A0000
static inline PyObject *Py_NewRef(PyObject *obj) {
    Py_INCREF(obj);
    return obj;
}
#endif

// Member type and flag names: 3.12 moved them out of structmember.h.
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define LUMO_T_PYSSIZET T_PYSSIZET
#define LUMO_T_OBJECT_EX T_OBJECT_EX
#define LUMO_READONLY READONLY
#else
#define LUMO_T_PYSSIZET Py_T_PYSSIZET
#define LUMO_T_OBJECT_EX Py_T_OBJECT_EX
#define LUMO_READONLY Py_READONLY
#endif

// Argument errors name the function by its qualified name from 3.10 on, as the
// interpreter does for Python functions.
#if PY_VERSION_HEX >= 0x030A0000
#define LUMO_ERRORS_USE_QUALNAME 1
#else
#define LUMO_ERRORS_USE_QUALNAME 0
#endif
