#include "arguments.hpp"

#include "compat.hpp"
#include "errors.hpp"

namespace lumo {

namespace {

PyObject *error_name(const Function *func) {
#if LUMO_ERRORS_USE_QUALNAME
    return func->qualname;
#else
    return func->name;
#endif
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of names.
Ref join_names(const OperationDef &def, const int *missing, int count) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return Ref();
    }
    for (int i = 0; i < count; ++i) {
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%s'", def.params[missing[i]].name));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) {
            return Ref();
        }
    }
    if (count == 1) {
        return Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    }
    if (count == 2) {
        return Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                               PyList_GET_ITEM(names.get(), 1)));
    }
    Ref tail =
        Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                        PyList_GET_ITEM(names.get(), count - 1)));
    if (!tail || PyList_SetSlice(names.get(), count - 2, count, nullptr) < 0) {
        return Ref();
    }
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) {
        return Ref();
    }
    Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
    if (!head) {
        return Ref();
    }
    return Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
}

void raise_missing(const Function *func, const int *missing, int count) {
    Ref names = join_names(*func->def, missing, count);
    if (!names) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U",
                 error_name(func), count, count == 1 ? "" : "s", names.get());
}

void raise_too_many(const Function *func, Py_ssize_t given, Py_ssize_t ndefaults) {
    const int nparams = func->def->nparams;
    Ref takes;
    bool plural;
    if (ndefaults > 0) {
        plural = true;
        takes = Ref::steal(PyUnicode_FromFormat("from %zd to %d", nparams - ndefaults, nparams));
    } else {
        plural = nparams != 1;
        takes = Ref::steal(PyUnicode_FromFormat("%d", nparams));
    }
    if (!takes) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 error_name(func), takes.get(), plural ? "s" : "", given,
                 given == 1 ? "was" : "were");
}

int find_param(const OperationDef &def, PyObject *keyword) {
    for (int i = 0; i < def.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, def.params[i].name) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

PyObject *const *bind_arguments(const Function *func, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, PyObject **slots) {
    const OperationDef &def = *func->def;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0 && nargs == def.nparams) {
        return check_argument_types(func, args) ? args : nullptr;
    }
    for (int i = 0; i < def.nparams; ++i) {
        slots[i] = nullptr;
    }
    // Same order of checks as the interpreter: keywords, then the positional count,
    // then what is still missing.
    const Py_ssize_t npositional = nargs < def.nparams ? nargs : def.nparams;
    for (Py_ssize_t i = 0; i < npositional; ++i) {
        slots[i] = args[i];
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", error_name(func));
            return nullptr;
        }
        const int index = find_param(def, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         error_name(func), keyword);
            return nullptr;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         error_name(func), keyword);
            return nullptr;
        }
        slots[index] = args[nargs + k];
    }
    const Py_ssize_t ndefaults =
        PyTuple_Check(func->defaults) ? PyTuple_GET_SIZE(func->defaults) : 0;
    if (nargs > def.nparams) {
        raise_too_many(func, nargs, ndefaults);
        return nullptr;
    }
    const Py_ssize_t first_default = def.nparams - ndefaults;
    int missing[kMaxParams];
    int nmissing = 0;
    for (int i = 0; i < first_default; ++i) {
        if (slots[i] == nullptr) {
            missing[nmissing++] = i;
        }
    }
    if (nmissing > 0) {
        raise_missing(func, missing, nmissing);
        return nullptr;
    }
    for (Py_ssize_t i = first_default; i < def.nparams; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = PyTuple_GET_ITEM(func->defaults, i - first_default);
        }
    }
    return check_argument_types(func, slots) ? slots : nullptr;
}

bool check_argument_types(const Function *func, PyObject *const *argv) {
    const OperationDef &def = *func->def;
    if (!def.typed) {
        return true;
    }
    for (int i = 0; i < def.nparams; ++i) {
        const ParamDef &param = def.params[i];
        PyObject *value = argv[i];
        switch (param.accepts) {
            case Accepts::kAnything:
                break;
            case Accepts::kExactStr:
                if (!PyUnicode_CheckExact(value)) {
                    raise_argument_type_error(func->state, param.name, &PyUnicode_Type, "str",
                                              value);
                    return false;
                }
                break;
            case Accepts::kExactDict:
                if (!PyDict_CheckExact(value)) {
                    raise_argument_type_error(func->state, param.name, &PyDict_Type, "dict", value);
                    return false;
                }
                break;
        }
    }
    return true;
}

}  // namespace lumo
