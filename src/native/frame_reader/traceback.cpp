#include "traceback.hpp"

#include <frameobject.h>

namespace lumo {

Ref make_traceback_code(const char *filename, const char *qualified_name, int line) {
    return Ref::steal(
        reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, qualified_name, line)));
}

namespace {

// The exception being raised, set aside while the frame is made (PyFrame_New must
// not run with one set) and put back when this goes out of scope.
class PendingError {
  public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingError() : exc_(PyErr_GetRaisedException()) {}
    ~PendingError() { PyErr_SetRaisedException(exc_); }
#else
    PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~PendingError() { PyErr_Restore(type_, value_, tb_); }
#endif
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

  private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

Ref new_frame(PyObject *code, PyObject *globals) {
    PendingError pending;
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr)));
    if (!frame) {
        // The caller's error matters more than a missing entry.
        PyErr_Clear();
    }
    return frame;
}

}  // namespace

void add_traceback_entry(PyObject *code, PyObject *globals) {
    Ref frame = new_frame(code, globals);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

}  // namespace lumo
