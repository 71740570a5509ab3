// Per-module state: the function type, interned names and shared constants.
//
// Everything an operation needs at call time lives here, so that the module
// namespace binds only its public names and a second load gets its own copy.
#pragma once

#include <Python.h>

#include "operations.hpp"

namespace lumo {

// Names of the collaborators' operations and of payload entries, interned once per
// load. The reader's own operation and field names come from operations.hpp.
#define LUMO_INTERNED_NAMES(X) \
    X(read_lumo_data)          \
    X(parse_lumo_data)         \
    X(get)                     \
    X(meta)                    \
    X(ts)                      \
    X(source)                  \
    X(frame_id)                \
    X(frame)                   \
    X(JPG)

// Owned single fields, in struct order.
#define LUMO_STATE_FIELDS(X) \
    X(function_type)         \
    X(empty_text)            \
    X(subclass_note)         \
    X(read_kwnames)          \
    X(parse_kwnames)         \
    X(version_one)           \
    X(negative_pair)         \
    X(negative_triple)

// What one class answers for the reader's field and operation names, found by
// walking its MRO. The pointers are borrowed from the class dicts: they are only
// used while the class still has the version tag they were found under, since any
// change to a class dict on the MRO gives the class a new tag.
struct ClassAttributes {
    PyTypeObject *type;
    unsigned int version;
    PyObject *fields[kFieldCount];          // nullptr: no class attribute of that name
    PyObject *operations[kOperationCount];  // nullptr: none
};

constexpr int kRememberedClasses = 8;

struct ModuleState {
#define LUMO_DECLARE_FIELD(field) PyObject *field;
    LUMO_STATE_FIELDS(LUMO_DECLARE_FIELD)
#undef LUMO_DECLARE_FIELD
#define LUMO_DECLARE_NAME(name) PyObject *str_##name;
    LUMO_INTERNED_NAMES(LUMO_DECLARE_NAME)
#undef LUMO_DECLARE_NAME
    PyObject *operation_names[kOperationCount];   // interned, owned
    PyObject *field_names[kFieldCount];           // interned, owned
    ClassAttributes classes[kRememberedClasses];  // not owned, see above
};

inline ModuleState *module_state(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

}  // namespace lumo
