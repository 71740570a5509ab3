// A METH_FASTCALL function as the PyCFunction that a PyMethodDef holds.
#pragma once

#include <Python.h>

namespace lumo {

// through a plain function pointer: the cast that the C API expects of a fast call
template <class F>
PyCFunction fastcall(F *function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace lumo
