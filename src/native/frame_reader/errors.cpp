#include "errors.hpp"

namespace lumo {

void raise_argument_type_error(const ModuleState *state, const char *param, PyTypeObject *expected,
                               const char *expected_name, PyObject *value) {
    const bool subclass = PyObject_TypeCheck(value, expected);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", param,
                 expected_name, Py_TYPE(value)->tp_name, subclass ? ". " : "",
                 subclass ? state->subclass_note : state->empty_text);
}

void raise_expected_type_error(const char *expected_name, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected_name,
                 Py_TYPE(value)->tp_name);
}

}  // namespace lumo
