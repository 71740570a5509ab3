#include "errors.hpp"

#include <frameobject.h>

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

Ref make_traceback_code(const char *filename, const char *qualified_name, int line) {
    return Ref::steal(
        reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, qualified_name, line)));
}

namespace {

// The pending exception, taken out while the frame is made and put back after.
class PendingError {
  public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingError() : exc_(PyErr_GetRaisedException()) {}
    void restore() { PyErr_SetRaisedException(exc_); }

  private:
    PyObject *exc_;
#else
    PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
    void restore() { PyErr_Restore(type_, value_, tb_); }

  private:
    PyObject *type_, *value_, *tb_;
#endif
};

}  // namespace

void add_traceback_entry(PyObject *code, PyObject *globals) {
    PendingError pending;
    PyFrameObject *frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
    if (frame == nullptr) {
        // The caller's error matters more than a missing entry.
        PyErr_Clear();
        pending.restore();
        return;
    }
    pending.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace lumo
