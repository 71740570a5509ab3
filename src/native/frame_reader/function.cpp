#include "function.hpp"

#include <cstddef>

#include "arguments.hpp"
#include "compat.hpp"
#include "traceback.hpp"

// No function here is noexcept, and the build turns C++ exceptions off: up to 3.13
// the host ends a daemon thread that wakes up during finalisation with
// pthread_exit, whose forced unwind passes through these frames. A noexcept frame
// would call std::terminate (gh-87135); frames without cleanups let it pass.

namespace lumo {

namespace {

Function *as_function(PyObject *self) {
    return reinterpret_cast<Function *>(self);
}

int function_clear(PyObject *self) {
    Function *func = as_function(self);
#define LUMO_CLEAR_OBJECT(field, ...) Py_CLEAR(func->field);
    LUMO_FUNCTION_OBJECTS(LUMO_CLEAR_OBJECT, LUMO_CLEAR_OBJECT)
#undef LUMO_CLEAR_OBJECT
    return 0;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *func = as_function(self);
    Py_VISIT(Py_TYPE(self));
#define LUMO_VISIT_OBJECT(field, ...) Py_VISIT(func->field);
    LUMO_FUNCTION_OBJECTS(LUMO_VISIT_OBJECT, LUMO_VISIT_OBJECT)
#undef LUMO_VISIT_OBJECT
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *run_with_entry(Function *func, PyObject *const *argv) {
    PyObject *result = func->def->run(func, argv);
    if (result == nullptr) {
        add_traceback_entry(func->traceback_code, PyModule_GetDict(func->module));
    }
    return result;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    Function *func = as_function(self);
    const OperationDef &def = *func->def;
    PyObject *slots[kMaxParams];
    PyObject *const *argv = args;
    // A call that already matches an operation without type rules, such as
    // `reader.get_frame()`, has nothing to bind or check.
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != def.nparams || def.typed) {
        argv = bind_arguments(func, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
        if (argv == nullptr) {
            return nullptr;
        }
    }
    // Stages can be replaced by any callable, this function bound included:
    // without the guard such a loop would never reach Python code that checks depth.
    if (Py_EnterRecursiveCall(" while calling a FrameReader operation")) {
        return nullptr;
    }
    PyObject *result = run_with_entry(func, argv);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference, like a Python function: the name to look up in __module__.
// copy and deepcopy then answer the function itself.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject *get_kwdefaults(PyObject *, void *) {
    Py_RETURN_NONE;
}
PyObject *get_globals(PyObject *self, void *) {
    return Py_NewRef(PyModule_GetDict(as_function(self)->module));
}

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define LUMO_ATTRIBUTE_ROW(field, python_name) \
    {python_name, LUMO_T_OBJECT_EX, offsetof(Function, field), LUMO_READONLY, nullptr},
#define LUMO_NO_ROW(field)
PyMemberDef function_members[] = {
    LUMO_FUNCTION_OBJECTS(LUMO_ATTRIBUTE_ROW, LUMO_NO_ROW){"__vectorcalloffset__", LUMO_T_PYSSIZET,
                                                           offsetof(Function, vectorcall),
                                                           LUMO_READONLY, nullptr},
    {"__dictoffset__", LUMO_T_PYSSIZET, offsetof(Function, dict), LUMO_READONLY, nullptr},
    {"__weaklistoffset__", LUMO_T_PYSSIZET, offsetof(Function, weakrefs), LUMO_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#undef LUMO_ATTRIBUTE_ROW
#undef LUMO_NO_ROW

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slot_rows[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_type_slots = {
    "lumo_sdk.redis.frame_reader.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | LUMO_TPFLAGS_BUILTIN_LIKE,
    function_slot_rows,
};

// A code object whose parameters are the operation's, which signature() reads.
Ref make_signature_code(const OperationDef &def) {
    Ref empty = make_traceback_code(kOperationsFile, def.name, def.line);
    if (!empty) {
        return Ref();
    }
    Ref varnames = Ref::steal(PyTuple_New(def.nparams));
    if (!varnames) {
        return Ref();
    }
    for (int i = 0; i < def.nparams; ++i) {
        PyObject *name = PyUnicode_InternFromString(def.params[i].name);
        if (name == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{sisisO}", "co_argcount", def.nparams, "co_nlocals",
                                          def.nparams, "co_varnames", varnames.get()));
    if (!replace || !no_args || !kwargs) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

// The annotation texts, parameters in order and the result last.
Ref make_annotations(const OperationDef &def) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return Ref();
    }
    for (int i = 0; i <= def.nparams; ++i) {
        const char *text = i < def.nparams ? def.params[i].annotation : def.result;
        if (text == nullptr) {
            continue;
        }
        const char *key = i < def.nparams ? def.params[i].name : "return";
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value || PyDict_SetItemString(annotations.get(), key, value.get()) < 0) {
            return Ref();
        }
    }
    return annotations;
}

}  // namespace

bool is_function(PyObject *obj) {
    // Every load's function type shares this module's slot functions.
    return Py_TYPE(obj)->tp_descr_get == function_descr_get;
}

PyObject *function_call_bound(Function *func, PyObject *const *argv) {
    if (func->def->typed && !check_argument_types(func, argv)) {
        return nullptr;
    }
    return run_with_entry(func, argv);
}

int function_type_init(PyObject *module, ModuleState *state) {
    state->function_type = PyType_FromModuleAndSpec(module, &function_type_slots, nullptr);
    if (state->function_type == nullptr) {
        return -1;
    }
#if PY_VERSION_HEX < 0x030A0000
    // What Py_TPFLAGS_DISALLOW_INSTANTIATION does from 3.10: a bare function would
    // have none of its fields.
    reinterpret_cast<PyTypeObject *>(state->function_type)->tp_new = nullptr;
#endif
    return 0;
}

Ref function_new(PyObject *module, const OperationDef &def, const char *class_name,
                 PyObject *defaults) {
    ModuleState *state = module_state(module);
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def.name));
    Ref doc = def.doc ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    Ref annotations = make_annotations(def);
    Ref code = make_signature_code(def);
    if (!module_name || !name || !qualname || !doc || !annotations || !code) {
        return Ref();
    }
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), qualname.get()));
    if (!full_name) {
        return Ref();
    }
    const char *full_text = PyUnicode_AsUTF8(full_name.get());
    if (full_text == nullptr) {
        return Ref();
    }
    Ref traceback_code = make_traceback_code(kOperationsFile, full_text, def.line);
    if (!traceback_code) {
        return Ref();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(state->function_type);
    Function *func = PyObject_GC_New(Function, type);
    if (func == nullptr) {
        return Ref();
    }
    func->vectorcall = function_vectorcall;
    func->def = &def;
    func->state = state;
    func->module = Py_NewRef(module);
    func->name = name.release();
    func->qualname = qualname.release();
    func->module_name = module_name.release();
    func->doc = doc.release();
    func->annotations = annotations.release();
    func->defaults = Py_NewRef(defaults);
    func->code = code.release();
    func->traceback_code = traceback_code.release();
    func->dict = nullptr;
    func->weakrefs = nullptr;
    PyObject_GC_Track(func);
    return Ref::steal(reinterpret_cast<PyObject *>(func));
}

}  // namespace lumo
