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

// self.<field>
Ref read_field(ModuleState *state, PyObject *self, Field field);

// self.<field> = value
int write_field(ModuleState *state, PyObject *self, Field field, PyObject *value);

// self.<operation>(*args[1:]); `args[0]` is self, `nargs` counts it.
Ref call_stage(ModuleState *state, Operation operation, PyObject *const *args, size_t nargs);

}  // namespace lumo
