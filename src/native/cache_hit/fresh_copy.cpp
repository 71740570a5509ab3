// Fresh answers for the client cache: each read gets containers of its own, so that no kept
// object is ever handed out, without parsing JSON again.
#include "fresh_copy.hpp"

#include "../frame_reader/refs.hpp"

namespace lumo {

namespace {

// orjson refuses deeper documents; this bounds the recursion for anything else
constexpr int kMaxDepth = 1024;

PyObject *fresh_dict(PyObject *dict, int depth) {
    // a shallow copy keeps the order and the shared values; containers are then replaced
    Ref copy = Ref::steal(PyDict_Copy(dict));
    if (!copy) {
        return nullptr;
    }
    Py_ssize_t at = 0;
    PyObject *key;
    PyObject *item;
    while (PyDict_Next(dict, &at, &key, &item)) {
        if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) {
            continue;
        }
        Ref fresh = Ref::steal(fresh_containers(item, depth + 1));
        if (!fresh || PyDict_SetItem(copy.get(), key, fresh.get()) != 0) {
            return nullptr;
        }
    }
    return copy.release();
}

PyObject *fresh_list(PyObject *list, int depth) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    Ref copy = Ref::steal(PyList_New(size));
    if (!copy) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *fresh = fresh_containers(PyList_GET_ITEM(list, i), depth + 1);
        if (fresh == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(copy.get(), i, fresh);  // steals
    }
    return copy.release();
}

}  // namespace

PyObject *fresh_containers(PyObject *value, int depth) {
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_RecursionError, "a cached payload nested too deeply");
        return nullptr;
    }
    if (PyDict_CheckExact(value)) {
        return fresh_dict(value, depth);
    }
    if (PyList_CheckExact(value)) {
        return fresh_list(value, depth);
    }
    Py_INCREF(value);
    return value;
}

PyObject *answer_of(PyObject *shell, PyObject *strings) {
    if (!PyDict_CheckExact(shell) || !PyTuple_CheckExact(strings)) {
        PyErr_SetString(PyExc_TypeError, "a cached payload is a dict and a tuple of strings");
        return nullptr;
    }
    Ref answer = Ref::steal(fresh_dict(shell, 0));
    if (!answer) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(strings); ++i) {
        PyObject *pair = PyTuple_GET_ITEM(strings, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "a cached string is a (name, text) pair");
            return nullptr;
        }
        if (PyDict_SetItem(answer.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) !=
            0) {
            return nullptr;
        }
    }
    return answer.release();
}

PyObject *fresh_copy(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "fresh_copy() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return answer_of(args[0], args[1]);
}

}  // namespace lumo
