// Attribute reads and stage calls on a reader, by name at every use.
//
// Both answer exactly what the generic attribute lookup answers: a class attribute
// that is a data descriptor wins, then the instance's own attribute, then the
// class's. What a class answers for the reader's names is remembered under the
// class's version tag (see ClassAttributes), so a lookup on a plain reader costs a
// check of the tag and one lookup in the instance dict. Anything else (a class
// with __getattribute__ or __getattr__, a descriptor that is not a plain method,
// a class without a tag) takes the generic lookup.
#pragma once

#include <Python.h>

#include <cstdint>

#include "compat.hpp"
#include "operations.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

// `name` looked up on `args[0]` and called with the rest. `args` may be written
// to by the callee (PY_VECTORCALL_ARGUMENTS_OFFSET): callers pass their own arrays.
inline Ref call_method(PyObject *name, PyObject *const *args, size_t nargs,
                       PyObject *kwnames = nullptr) {
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Out of line: what a field read or stage call does the first time it meets a
// class or a class's new tag, and managed instance dicts.
const ClassAttributes *remember_class(ModuleState *state, PyTypeObject *type,
                                      ClassAttributes &slot);
Ref instance_dict_generic(PyObject *self);

// The class's tag while it has one, else 0, which no remembered class has.
inline unsigned int current_version(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// What the reader's class answers for every name, or nullptr when its lookups are
// not the generic ones or cannot be remembered. A class is remembered only once
// remember_class has checked it, and its answers hold while it keeps that tag:
// any change to the class or its bases, its lookup slots included, gives it a new one.
inline const ClassAttributes *class_attributes(ModuleState *state, PyTypeObject *type) {
    ClassAttributes &slot =
        state->classes[(reinterpret_cast<std::uintptr_t>(type) >> 6) % kRememberedClasses];
    if (slot.type == type && slot.version == current_version(type)) {
        return &slot;
    }
    return remember_class(state, type, slot);
}

// A new reference to the reader's own attribute dict, or nullptr (no error set)
// when it has none that the generic lookup would read. Managed dicts (3.11+) and
// negative offsets are made if there is none yet, as the host makes it for `__dict__`.
inline Ref instance_dict(PyObject *self) {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    if (offset > 0) {
        return Ref::borrow(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset));
    }
    return instance_dict_generic(self);
}

// self.<field>. Inline: the readers' own fields are read several times a poll.
inline Ref read_field(ModuleState *state, PyObject *self, Field field) {
    PyObject *name = state->field_names[field];
    const ClassAttributes *attrs = class_attributes(state, Py_TYPE(self));
    if (attrs != nullptr && attrs->fields[field] == nullptr) {
        // No class attribute of that name: only the instance dict can answer.
        Ref dict = instance_dict(self);
        if (dict) {
            PyObject *value;
            const int got = dict_get(dict.get(), name, &value);
            if (got != 0) {
                return Ref::steal(got > 0 ? value : nullptr);
            }
        }
    }
    return Ref::steal(PyObject_GetAttr(self, name));
}

// self.<field> = value
int write_field(ModuleState *state, PyObject *self, Field field, PyObject *value);

// self.<operation>(*args[1:]); `args[0]` is self, `nargs` counts it.
Ref call_stage(ModuleState *state, Operation operation, PyObject *const *args, size_t nargs);

}  // namespace lumo
