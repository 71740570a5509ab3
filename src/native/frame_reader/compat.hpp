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

// Up to 3.10 every instance keeps its attributes in a dict behind tp_dictoffset, so
// the reader can do the generic lookup's steps itself. From 3.11 on, attributes may
// live inline beside the object and the interpreter's own lookup is the fast one.
#if PY_VERSION_HEX < 0x030B0000
#define LUMO_DIRECT_INSTANCE_LOOKUP 1
#else
#define LUMO_DIRECT_INSTANCE_LOOKUP 0
#endif
