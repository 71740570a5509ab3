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

// Types that Python code may neither instantiate nor change, like the host's own
// function type. 3.9 has neither flag: the function type clears tp_new instead.
#if PY_VERSION_HEX >= 0x030A0000
#define LUMO_TPFLAGS_BUILTIN_LIKE (Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE)
#else
#define LUMO_TPFLAGS_BUILTIN_LIKE 0
#endif

namespace lumo {

// The type's current version tag, assigned first where the host lets us ask for
// one (3.12+; from 3.12 a tag of 0 means none). Up to 3.11 the host assigns it at
// its own next lookup on the type. False: no tag, so nothing may be remembered.
inline bool type_version(PyTypeObject *type, unsigned int *version) {
#if PY_VERSION_HEX >= 0x030C0000
    if (type->tp_version_tag == 0) {
        PyUnstable_Type_AssignVersionTag(type);
    }
    *version = type->tp_version_tag;
    return *version != 0;
#else
    *version = type->tp_version_tag;
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && *version != 0;
#endif
}

// `key` in `dict`: 1 with a new reference in `*value`, 0 when absent, -1 on error.
// PyDict_GetItemRef (3.13+) says which without asking the thread state.
inline int dict_get(PyObject *dict, PyObject *key, PyObject **value) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    *value = PyDict_GetItemWithError(dict, key);
    if (*value != nullptr) {
        Py_INCREF(*value);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// A new reference to the type's own attribute dict (static builtin types keep it
// outside the type object from 3.12 on).
inline PyObject *type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_NewRef(type->tp_dict);
#endif
}

}  // namespace lumo
