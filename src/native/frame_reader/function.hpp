// The function object type of the reader's operations.
//
// A `Function` behaves like a Python function placed in a class: it binds as a
// method through `__get__`, is called by vectorcall (with
// Py_TPFLAGS_METHOD_DESCRIPTOR, so `reader.op()` allocates no bound method), and
// reports the dunders that `inspect` and `help` read.
#pragma once

#include <Python.h>

#include "refs.hpp"
#include "state.hpp"

namespace lumo {

constexpr int kMaxParams = 5;

struct Function;

// Runs an operation on bound arguments (`argv[0]` is self). Sets `*argument_error`
// when it refuses an argument, so that no traceback entry is added for it.
using Operation = PyObject *(*)(Function *func, PyObject *const *argv, bool *argument_error);

struct OperationSpec {
    const char *name;
    const char *doc;  // nullptr: no documentation text
    int nparams;      // self included
    const char *params[kMaxParams];
    // Annotation texts: one per parameter (nullptr for none), then the return.
    const char *annotations[kMaxParams + 1];
    int line;  // where the operation is defined, for its traceback entry
    Operation run;
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const OperationSpec *spec;
    ModuleState *state;  // lives as long as `module`
    PyObject *module;
    PyObject *name;
    PyObject *qualname;
    PyObject *module_name;
    PyObject *doc;
    PyObject *annotations;
    PyObject *defaults;  // a tuple, or None
    PyObject *code;      // for inspect.signature
    PyObject *traceback_code;
    PyObject *dict;
};

// True when `obj` is one of our functions running `spec`.
bool function_runs(PyObject *obj, const OperationSpec &spec);

// Runs `func` on exactly its parameters (`argv[0]` is self), as a call would.
PyObject *function_run(Function *func, PyObject *const *argv);

// Adds the function type to the module state.
int function_type_init(PyObject *module, ModuleState *state);

// A new function for `spec` in class `class_name`; `defaults` is a tuple or None.
Ref function_new(PyObject *module, const OperationSpec &spec, const char *class_name,
                 PyObject *defaults, const char *source_file);

}  // namespace lumo
