// Attribute reads and stage calls on a reader, by name at every use.
//
// Both give exactly what the generic attribute lookup gives: a class attribute that
// is a data descriptor wins, then the instance's own attribute, then the class's.
// Up to 3.10 a poll also remembers, per instance, what that lookup found for the
// reader's fields and stages, keyed by the type's version tag and the instance
// dict's version (PEP 509): any change to either is seen at the next use, so a
// remembered answer is never stale. From 3.11 on the interpreter's own lookup
// caches are used instead.
#pragma once

#include <Python.h>

#include "compat.hpp"
#include "function.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

constexpr size_t kMethodCall = PY_VECTORCALL_ARGUMENTS_OFFSET;

// `name` looked up on `args[0]` and called with the rest.
inline Ref call_method(PyObject *name, PyObject *const *args, size_t nargs,
                       PyObject *kwnames = nullptr) {
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs | kMethodCall, kwnames));
}

// What a plain reader's instance dict and class answered, while both are unchanged.
// All pointers are borrowed and only used after the versions have been compared.
const PlainReader *plain_reader(ModuleState *state, PyObject *self);

// Looks the reader up afresh when `plain_reader` has nothing for it; start of a poll.
const PlainReader *refresh_plain_reader(ModuleState *state, PyObject *self);

// self.<field>
inline Ref read_field(ModuleState *state, PyObject *self, ReaderField field) {
    if (const PlainReader *plain = plain_reader(state, self)) {
        return Ref::borrow(plain->fields[field]);
    }
    return Ref::steal(PyObject_GetAttr(self, state->field_names[field]));
}

// self.<stage>(args[1:]); `args[0]` is self.
inline Ref call_stage(ModuleState *state, ReaderStage stage, PyObject *const *args, size_t nargs) {
    if (const PlainReader *plain = plain_reader(state, args[0])) {
        return Ref::steal(function_run(plain->stages[stage], args));
    }
    return call_method(state->stage_names[stage], args, nargs);
}

}  // namespace lumo
