// The client cache's native helpers: fresh answers from kept payloads, and the read from
// memory in one step under the GIL.
#include <Python.h>

#include "../frame_reader/fastcall.hpp"
#include "../frame_reader/refs.hpp"
#include "fresh_copy.hpp"
#include "names.hpp"

namespace lumo {

PyObject *cached_answer(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *bind_constants(PyObject *module, PyObject *const *args, Py_ssize_t nargs);

namespace {

// Calls ``each`` with every reference the state owns, for traverse and clear alike.
template <typename Each>
void owned_references(CacheNames *names, Each &&each) {
#define LUMO_EACH_NAME(name) each(names->name);
    LUMO_CACHE_NAMES(LUMO_EACH_NAME)
#undef LUMO_EACH_NAME
    each(names->monotonic);
}

int names_traverse(PyObject *module, visitproc visit, void *arg) {
    int found = 0;
    owned_references(cache_names(module), [&](PyObject *ref) {
        if (found == 0 && ref != nullptr) {
            found = visit(ref, arg);
        }
    });
    return found;
}

int names_clear(PyObject *module) {
    owned_references(cache_names(module), [](PyObject *&ref) { Py_CLEAR(ref); });
    return 0;
}

void names_free(void *module) {
    names_clear(static_cast<PyObject *>(module));
}

int exec_module(PyObject *module) {
    CacheNames *names = cache_names(module);
#define LUMO_INTERN_NAME(name)                       \
    names->name = PyUnicode_InternFromString(#name); \
    if (names->name == nullptr) {                    \
        return -1;                                   \
    }
    LUMO_CACHE_NAMES(LUMO_INTERN_NAME)
#undef LUMO_INTERN_NAME
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    if (!time) {
        return -1;
    }
    names->monotonic = PyObject_GetAttrString(time.get(), "monotonic");
    return names->monotonic == nullptr ? -1 : 0;
}

PyMethodDef methods[] = {
    {"fresh_copy", fastcall(fresh_copy), METH_FASTCALL,
     "fresh_copy(shell, strings) -> dict\n--\n\n"
     "A copy of the dict shell with fresh dicts and lists throughout (other values shared), "
     "and each (name, text) pair of the tuple strings set in it."},
    {"bind", fastcall(bind_constants), METH_FASTCALL,
     "bind(missing, payload, closed_events) -> None\n--\n\n"
     "Tell the module, once, the entry kinds of a known missing key and of a kept payload, and "
     "the poll events of a connection the server closed, as the Python cache defines them; "
     "other ones later raise ValueError."},
    {"cached_answer", fastcall(cached_answer), METH_FASTCALL,
     "cached_answer(link, key, miss) -> dict | None | miss\n--\n\n"
     "The client cache's answer for key from memory, looked up in one step under the GIL: a "
     "fresh payload, None for a key known missing, or miss wherever the read must decide "
     "under the cache's lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_cache_hit",                          // m_name
    "The client cache's native helpers.",  // m_doc
    sizeof(CacheNames),                    // m_size
    methods,                               // m_methods
    slots,                                 // m_slots
    names_traverse,                        // m_traverse
    names_clear,                           // m_clear
    names_free,                            // m_free
};

}  // namespace

CacheNames *cache_names(PyObject *module) {
    return static_cast<CacheNames *>(PyModule_GetState(module));
}

}  // namespace lumo

extern "C" PyMODINIT_FUNC PyInit__cache_hit(void) {
    return PyModuleDef_Init(&lumo::module_def);
}
