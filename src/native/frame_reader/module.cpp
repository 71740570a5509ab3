// Module initialisation: state, the load steps, and PyInit.
//
// Multi-phase initialisation (PEP 489): PyInit only hands over the definition,
// and every load runs the exec slot with fresh state, so importing the module
// again after removing it from sys.modules repeats the whole load.
#include <Python.h>

#include <initializer_list>

#include "compat.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "operations.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

namespace {

const char kModuleDoc[] =
    "\n"
    "FrameReader \xe2\x80\x94 single source of truth for consuming frames from Redis.\n"
    "\n"
    "Centralises the read \xe2\x86\x92 dedup-check \xe2\x86\x92 decode pipeline so every "
    "container\n"
    "gets the correct order for free:\n"
    "  1. GET from Redis  (always)\n"
    "  2. Check ts/frame_id from raw dict  (cheap, no decode)\n"
    "  3. base64 decode + JPEG decompress  (only when the frame is actually new)\n"
    "\n"
    "Previously this logic was duplicated in ~30 container-level get_frame()\n"
    "implementations, all of which decoded the frame before checking for duplicates.\n";

const char kSubclassNote[] = "Subclasses of built-in types are not accepted";

// Calls ``each`` with every reference the state owns, for traverse and clear alike.
template <typename Each>
void owned_references(ModuleState *state, Each &&each) {
#define LUMO_EACH_FIELD(field) each(state->field);
    LUMO_STATE_FIELDS(LUMO_EACH_FIELD)
#undef LUMO_EACH_FIELD
#define LUMO_EACH_NAME(name) each(state->str_##name);
    LUMO_INTERNED_NAMES(LUMO_EACH_NAME)
#undef LUMO_EACH_NAME
    for (PyObject *&name : state->operation_names) {
        each(name);
    }
    for (PyObject *&name : state->field_names) {
        each(name);
    }
}

int state_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = module_state(module);
    int found = 0;
    if (state != nullptr) {
        owned_references(state, [&](PyObject *ref) {
            if (found == 0 && ref != nullptr) {
                found = visit(ref, arg);
            }
        });
    }
    return found;
}

int state_clear(PyObject *module) {
    ModuleState *state = module_state(module);
    if (state == nullptr) {
        return 0;
    }
    owned_references(state, [](PyObject *&ref) { Py_CLEAR(ref); });
    // The remembered classes are borrowed and may outlive nothing they point to.
    for (ClassAttributes &remembered : state->classes) {
        remembered = ClassAttributes{};
    }
    return 0;
}

void state_free(void *module) {
    state_clear(static_cast<PyObject *>(module));
}

Ref tuple_of_names(std::initializer_list<const char *> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) {
        return Ref();
    }
    Py_ssize_t i = 0;
    for (const char *name : names) {
        PyObject *text = PyUnicode_InternFromString(name);
        if (text == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(tuple.get(), i++, text);
    }
    return tuple;
}

int state_init(PyObject *module, ModuleState *state) {
#define LUMO_INTERN_NAME(name)                                                \
    if ((state->str_##name = PyUnicode_InternFromString(#name)) == nullptr) { \
        return -1;                                                            \
    }
    LUMO_INTERNED_NAMES(LUMO_INTERN_NAME)
#undef LUMO_INTERN_NAME
    state->empty_text = PyUnicode_FromString("");
    state->subclass_note = PyUnicode_FromString(kSubclassNote);
    state->read_kwnames = tuple_of_names({"redis_key"}).release();
    state->parse_kwnames = tuple_of_names({"data", "version", "encoder", "with_base64"}).release();
    state->version_one = PyLong_FromLong(1);
    state->negative_pair = PyTuple_Pack(2, Py_False, Py_None);
    state->negative_triple = PyTuple_Pack(3, Py_False, Py_None, Py_None);
    for (int i = 0; i < kOperationCount; ++i) {
        if ((state->operation_names[i] = PyUnicode_InternFromString(kOperationNames[i])) ==
            nullptr) {
            return -1;
        }
    }
    for (int i = 0; i < kFieldCount; ++i) {
        if ((state->field_names[i] = PyUnicode_InternFromString(kFieldNames[i])) == nullptr) {
            return -1;
        }
    }
    if (state->empty_text == nullptr || state->subclass_note == nullptr ||
        state->read_kwnames == nullptr || state->parse_kwnames == nullptr ||
        state->version_one == nullptr || state->negative_pair == nullptr ||
        state->negative_triple == nullptr) {
        return -1;
    }
    return function_type_init(module, state);
}

// `from <module> import <name>`, with the interpreter's error for a missing name.
Ref import_name(PyObject *from, const char *name) {
    Ref value = Ref::steal(PyObject_GetAttrString(from, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref text = Ref::steal(PyUnicode_FromString(name));
        if (text) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
        }
    }
    return value;
}

// Imports `names` from `module_name` (relative to this package when `level` is 1)
// and binds them in the module namespace, in order.
int import_and_bind(PyObject *globals, const char *module_name, int level,
                    std::initializer_list<const char *> names) {
    Ref fromlist = tuple_of_names(names);
    if (!fromlist) {
        return -1;
    }
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!name) {
        return -1;
    }
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, fromlist.get(), level));
    if (!imported) {
        return -1;
    }
    for (const char *each : names) {
        Ref value = import_name(imported.get(), each);
        if (!value || PyDict_SetItemString(globals, each, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int bind_operation(PyObject *module, PyObject *namespace_, const OperationDef &def,
                   PyObject *defaults) {
    Ref func = function_new(module, def, "FrameReader", defaults);
    if (!func) {
        return -1;
    }
    return PyDict_SetItemString(namespace_, def.name, func.get());
}

// The constructor's default encoder: Encoder.JPG as it is now, text or None.
Ref default_encoder(const ModuleState *state, PyObject *globals) {
    PyObject *encoder_names = PyDict_GetItemString(globals, "Encoder");
    if (encoder_names == nullptr) {
        PyErr_SetString(PyExc_ImportError, "cannot import name Encoder");
        return Ref();
    }
    Ref value = Ref::steal(PyObject_GetAttr(encoder_names, state->str_JPG));
    if (!value) {
        return Ref();
    }
    if (value.get() != Py_None && !PyUnicode_CheckExact(value.get())) {
        raise_expected_type_error("str", value.get());
        return Ref();
    }
    return value;
}

Ref make_reader_class(PyObject *module, ModuleState *state, PyObject *globals) {
    Ref namespace_ = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref qualname = Ref::steal(PyUnicode_FromString("FrameReader"));
    Ref doc = Ref::steal(PyUnicode_FromString(kReaderClassDoc));
    if (!namespace_ || !module_name || !qualname || !doc ||
        PyDict_SetItemString(namespace_.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__doc__", doc.get()) < 0) {
        return Ref();
    }
    Ref encoder = default_encoder(state, globals);
    if (!encoder) {
        return Ref();
    }
    Ref init_defaults = Ref::steal(PyTuple_Pack(1, encoder.get()));
    if (!init_defaults) {
        return Ref();
    }
    for (const OperationDef &def : kOperationDefs) {
        PyObject *defaults = def.operation == kInit ? init_defaults.get() : Py_None;
        if (bind_operation(module, namespace_.get(), def, defaults) < 0) {
            return Ref();
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return Ref();
    }
    PyObject *type_args[3] = {qualname.get(), bases.get(), namespace_.get()};
    return Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), type_args, 3, nullptr));
}

int module_exec(PyObject *module) {
    ModuleState *state = module_state(module);
    if (state_init(module, state) < 0) {
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);
    if (import_and_bind(globals, "typing", 0, {"Optional", "Tuple", "Any", "Dict"}) < 0) {
        return -1;
    }
    Ref numpy = Ref::steal(PyImport_ImportModuleLevel("numpy", globals, nullptr, nullptr, 0));
    if (!numpy || PyDict_SetItemString(globals, "np", numpy.get()) < 0) {
        return -1;
    }
    if (import_and_bind(globals, "redis_wrapper", 1, {"RedisWrapper"}) < 0 ||
        import_and_bind(globals, "lumo_data", 1, {"LumoData"}) < 0 ||
        import_and_bind(globals, "utils", 1, {"Encoder"}) < 0) {
        return -1;
    }
    Ref reader_class = make_reader_class(module, state, globals);
    if (!reader_class) {
        return -1;
    }
    return PyDict_SetItemString(globals, "FrameReader", reader_class.get());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "frame_reader",       // m_name
    kModuleDoc,           // m_doc
    sizeof(ModuleState),  // m_size
    nullptr,              // m_methods
    module_slots,         // m_slots
    state_traverse,       // m_traverse
    state_clear,          // m_clear
    state_free,           // m_free
};

}  // namespace

}  // namespace lumo

extern "C" PyMODINIT_FUNC PyInit_frame_reader(void) {
    return PyModuleDef_Init(&lumo::module_def);
}
