// The function object type of the reader's operations.
//
// A `Function` behaves like a Python function placed in a class: it binds as a
// method through `__get__`, is called by vectorcall (with
// Py_TPFLAGS_METHOD_DESCRIPTOR, so `reader.op()` allocates no bound method), and
// reports the dunders that signature(), help(), weakref, copy and pickle use.
#pragma once

#include <Python.h>

#include "operations.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

// The objects a Function owns, in struct order. ATTRIBUTE rows are also its
// read-only attributes under the given name; HIDDEN rows are not.
#define LUMO_FUNCTION_OBJECTS(ATTRIBUTE, HIDDEN) \
    HIDDEN(module)                               \
    ATTRIBUTE(name, "__name__")                  \
    ATTRIBUTE(qualname, "__qualname__")          \
    ATTRIBUTE(module_name, "__module__")         \
    ATTRIBUTE(doc, "__doc__")                    \
    ATTRIBUTE(annotations, "__annotations__")    \
    ATTRIBUTE(defaults, "__defaults__")          \
    ATTRIBUTE(code, "__code__")                  \
    HIDDEN(traceback_code)                       \
    HIDDEN(dict)

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const OperationDef *def;
    ModuleState *state;  // lives as long as `module`
#define LUMO_DECLARE_OBJECT(field, ...) PyObject *field;
    LUMO_FUNCTION_OBJECTS(LUMO_DECLARE_OBJECT, LUMO_DECLARE_OBJECT)
#undef LUMO_DECLARE_OBJECT
    PyObject *weakrefs;  // managed by the host's weakref machinery, not owned
};

// True when `obj` is a Function of any load of this module.
bool is_function(PyObject *obj);

// Runs `func` on arguments bound by the caller, one per parameter (`argv[0]` is
// self): applies the parameters' type rules, then runs the operation, adding the
// operation's traceback entry to any error it raises.
PyObject *function_call_bound(Function *func, PyObject *const *argv);

// Adds the function type to the module state.
int function_type_init(PyObject *module, ModuleState *state);

// A new function for `def` in class `class_name`; `defaults` is a tuple or None.
Ref function_new(PyObject *module, const OperationDef &def, const char *class_name,
                 PyObject *defaults);

}  // namespace lumo
