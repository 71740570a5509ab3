// The definition of a module of functions alone, with no state: multi-phase initialisation
// (PEP 489), as the reader's module, with no exec step.
#pragma once

#include <Python.h>

namespace lumo {

// ``methods`` must outlive the module (a static array); so must the answer.
inline PyModuleDef functions_module(const char *name, const char *doc, PyMethodDef *methods) {
    static PyModuleDef_Slot no_slots[] = {{0, nullptr}};
    return {
        PyModuleDef_HEAD_INIT,
        name,      // m_name
        doc,       // m_doc
        0,         // m_size
        methods,   // m_methods
        no_slots,  // m_slots
        nullptr,   // m_traverse
        nullptr,   // m_clear
        nullptr,   // m_free
    };
}

}  // namespace lumo
