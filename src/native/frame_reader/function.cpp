#include "function.hpp"

#include <cstddef>
#include <string>

#include "arguments.hpp"
#include "compat.hpp"
#include "errors.hpp"

namespace lumo {

namespace {

Function *as_function(PyObject *self) {
    return reinterpret_cast<Function *>(self);
}

int function_clear(PyObject *self) {
    Function *func = as_function(self);
    Py_CLEAR(func->module);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->module_name);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->defaults);
    Py_CLEAR(func->code);
    Py_CLEAR(func->traceback_code);
    Py_CLEAR(func->dict);
    return 0;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *func = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(func->module);
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->module_name);
    Py_VISIT(func->doc);
    Py_VISIT(func->annotations);
    Py_VISIT(func->defaults);
    Py_VISIT(func->code);
    Py_VISIT(func->traceback_code);
    Py_VISIT(func->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
    Function *func = as_function(self);
    PyObject *slots[kMaxParams];
    PyObject *const *argv = bind_arguments(func, args, PyVectorcall_NARGS(nargsf), kwnames, slots);
    if (argv == nullptr) {
        return nullptr;
    }
    return function_run(func, argv);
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

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->qualname);
}
PyObject *get_module(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->module_name);
}
PyObject *get_doc(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->doc);
}
PyObject *get_annotations(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->annotations);
}
PyObject *get_defaults(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->defaults);
}
PyObject *get_kwdefaults(PyObject *, void *) {
    Py_RETURN_NONE;
}
PyObject *get_code(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->code);
}
PyObject *get_globals(PyObject *self, void *) {
    return Py_NewRef(PyModule_GetDict(as_function(self)->module));
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", LUMO_T_PYSSIZET, offsetof(Function, vectorcall), LUMO_READONLY,
     nullptr},
    {"__dictoffset__", LUMO_T_PYSSIZET, offsetof(Function, dict), LUMO_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "lumo_sdk.redis.frame_reader.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// A code object whose parameters are the operation's, for inspect.signature.
Ref make_signature_code(const OperationSpec &spec, const char *source_file) {
    Ref empty = make_traceback_code(source_file, spec.name, spec.line);
    if (!empty) {
        return Ref();
    }
    Ref varnames = Ref::steal(PyTuple_New(spec.nparams));
    if (!varnames) {
        return Ref();
    }
    for (int i = 0; i < spec.nparams; ++i) {
        PyObject *name = PyUnicode_InternFromString(spec.params[i]);
        if (name == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{sisisO}", "co_argcount", spec.nparams, "co_nlocals",
                                          spec.nparams, "co_varnames", varnames.get()));
    if (!replace || !no_args || !kwargs) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

Ref make_annotations(const OperationSpec &spec) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return Ref();
    }
    for (int i = 0; i <= spec.nparams; ++i) {
        const char *text = spec.annotations[i];
        if (text == nullptr) {
            continue;
        }
        const char *key = i < spec.nparams ? spec.params[i] : "return";
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value || PyDict_SetItemString(annotations.get(), key, value.get()) < 0) {
            return Ref();
        }
    }
    return annotations;
}

}  // namespace

bool function_runs(PyObject *obj, const OperationSpec &spec) {
    // Every load's function type shares this module's slot functions.
    return Py_TYPE(obj)->tp_descr_get == function_descr_get && as_function(obj)->spec == &spec;
}

PyObject *function_run(Function *func, PyObject *const *argv) {
    // Stages can be replaced by any callable, this function bound included:
    // without the guard such a loop would never reach Python code that checks depth.
    if (Py_EnterRecursiveCall(" while calling a FrameReader operation")) {
        return nullptr;
    }
    bool argument_error = false;
    PyObject *result = func->spec->run(func, argv, &argument_error);
    Py_LeaveRecursiveCall();
    if (result == nullptr && !argument_error) {
        add_traceback_entry(func->traceback_code, PyModule_GetDict(func->module));
    }
    return result;
}

int function_type_init(PyObject *module, ModuleState *state) {
    state->function_type = PyType_FromModuleAndSpec(module, &function_spec, nullptr);
    return state->function_type == nullptr ? -1 : 0;
}

Ref function_new(PyObject *module, const OperationSpec &spec, const char *class_name,
                 PyObject *defaults, const char *source_file) {
    ModuleState *state = module_state(module);
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, spec.name));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::borrow(Py_None);
    Ref annotations = make_annotations(spec);
    Ref code = make_signature_code(spec, source_file);
    if (!module_name || !name || !qualname || !doc || !annotations || !code) {
        return Ref();
    }
    const char *module_text = PyUnicode_AsUTF8(module_name.get());
    if (module_text == nullptr) {
        return Ref();
    }
    const std::string full_name = std::string(module_text) + "." + class_name + "." + spec.name;
    Ref traceback_code = make_traceback_code(source_file, full_name.c_str(), spec.line);
    if (!traceback_code) {
        return Ref();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(state->function_type);
    Function *func = PyObject_GC_New(Function, type);
    if (func == nullptr) {
        return Ref();
    }
    func->vectorcall = function_vectorcall;
    func->spec = &spec;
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
    PyObject_GC_Track(func);
    return Ref::steal(reinterpret_cast<PyObject *>(func));
}

}  // namespace lumo
