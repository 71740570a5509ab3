#include "lookup.hpp"

#include "compat.hpp"
#include "function.hpp"

namespace lumo {

namespace {

// `name` in the dicts of the MRO, as the host's type lookup finds it. False when a
// lookup failed (a key whose comparison raised): nothing is remembered then.
bool find_in_mro(PyTypeObject *type, PyObject *name, PyObject **found) {
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(type_dict(base));
        if (!dict) {
            PyErr_Clear();
            return false;
        }
        PyObject *value;
        const int got = dict_get(dict.get(), name, &value);
        if (got < 0) {
            PyErr_Clear();  // the generic lookup raises it again, to the caller
            return false;
        }
        if (got > 0) {
            // Borrowed from here on: the class dict keeps it while the tag holds.
            Py_DECREF(value);
            *found = value;
            return true;
        }
    }
    *found = nullptr;
    return true;
}

bool find_all(ModuleState *state, PyTypeObject *type, ClassAttributes *found) {
    for (int i = 0; i < kFieldCount; ++i) {
        if (!find_in_mro(type, state->field_names[i], &found->fields[i])) {
            return false;
        }
    }
    for (int i = 0; i < kOperationCount; ++i) {
        if (!find_in_mro(type, state->operation_names[i], &found->operations[i])) {
            return false;
        }
    }
    return true;
}

// An attribute that binds to the instance as a method and cannot be assigned
// through: calling it with self is what looking it up on the instance and calling
// the result does (the contract of Py_TPFLAGS_METHOD_DESCRIPTOR).
bool is_plain_method(PyObject *attr) {
    PyTypeObject *type = Py_TYPE(attr);
    return PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR) && type->tp_descr_set == nullptr;
}

}  // namespace

const ClassAttributes *remember_class(ModuleState *state, PyTypeObject *type,
                                      ClassAttributes &slot) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset == 0) {
        return nullptr;
    }
    unsigned int version;
    if (!type_version(type, &version)) {
        return nullptr;
    }
    // The lookups can run code (a class dict key's __eq__) that changes the class,
    // or even frees it by reassigning the reader's __class__: hold it, and keep the
    // answers only if the class still has the version captured before them.
    Ref held = Ref::borrow(reinterpret_cast<PyObject *>(type));
    ClassAttributes found{};
    unsigned int after;
    if (!find_all(state, type, &found) || !type_version(type, &after) || after != version) {
        return nullptr;
    }
    found.type = type;
    found.version = version;
    slot = found;
    return &slot;
}

Ref instance_dict_generic(PyObject *self) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
        PyErr_Clear();
    }
    return dict;
}

int write_field(ModuleState *state, PyObject *self, Field field, PyObject *value) {
    return PyObject_SetAttr(self, state->field_names[field], value);
}

Ref call_stage(ModuleState *state, Operation operation, PyObject *const *args, size_t nargs) {
    PyObject *self = args[0];
    PyObject *name = state->operation_names[operation];
    const ClassAttributes *attrs = class_attributes(state, Py_TYPE(self));
    if (attrs != nullptr && attrs->operations[operation] != nullptr &&
        is_plain_method(attrs->operations[operation])) {
        // Held for the whole call: the stage may remove itself from the class, and
        // the instance dict lookup below may run code that does.
        Ref stage = Ref::borrow(attrs->operations[operation]);
        Ref dict = instance_dict(self);
        if (dict) {
            PyObject *own;
            const int got = dict_get(dict.get(), name, &own);
            if (got < 0) {
                return Ref();
            }
            if (got > 0) {
                // An attribute of the instance is called as it is, without self.
                Ref held = Ref::steal(own);
                return Ref::steal(PyObject_Vectorcall(
                    held.get(), args + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            }
        }
        // The stage itself, of any load: run it without a new call. Only a stage
        // calls no stage, so such calls cannot recurse without a vectorcall's guard.
        if (is_function(stage.get()) &&
            reinterpret_cast<Function *>(stage.get())->def == &kOperationDefs[operation]) {
            return Ref::steal(function_call_bound(reinterpret_cast<Function *>(stage.get()), args));
        }
        return Ref::steal(PyObject_Vectorcall(stage.get(), args, nargs, nullptr));
    }
    return call_method(name, args, nargs);
}

}  // namespace lumo
