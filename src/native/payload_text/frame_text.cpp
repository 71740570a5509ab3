// The frame text of a payload as a str: its end found by a read-only scan, then copied once.
//
// The payload parse finds where the frame's JSON string starts and hands the rest of the
// payload here. The text runs to the first byte that JSON would not read as it is: its closing
// quote ends it; an escape, a control character or anything outside ASCII (UTF-8 text is left
// to the JSON parser, which checks it) means the answer is None and the parser reads the whole
// payload.
#include <Python.h>

#include <cstring>

#include "../frame_reader/refs.hpp"
#include "functions.hpp"
#include "plain_text.hpp"

namespace lumo {

namespace {

// Long spans are scanned and copied without the GIL: the buffer is exported for the call, so
// no other thread can resize or free it, and the new str is not visible to anyone yet.
constexpr Py_ssize_t kReleaseGilFrom = 64 * 1024;

class Exported {
  public:
    Exported() noexcept = default;
    Exported(const Exported &) = delete;
    Exported &operator=(const Exported &) = delete;
    ~Exported() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    bool take(PyObject *obj) {
        held_ = PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(view_.buf); }
    Py_ssize_t size() const { return view_.len; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

PyObject *frame_text(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "frame_text() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    Exported data;
    if (!data.take(args[0])) {
        return nullptr;
    }
    const Py_ssize_t start = PyLong_AsSsize_t(args[1]);
    if (start == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    const Py_ssize_t end = PyLong_AsSsize_t(args[2]);
    if (end == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (start < 0 || end < start || end > data.size()) {
        PyErr_Format(PyExc_ValueError, "span %zd:%zd is outside a buffer of %zd bytes", start, end,
                     data.size());
        return nullptr;
    }
    const unsigned char *from = data.bytes() + start;
    const Py_ssize_t span = end - start;
    Py_ssize_t size;
    if (span >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS;
        size = first_stop(from, span);
        Py_END_ALLOW_THREADS;
    } else {
        size = first_stop(from, span);
    }
    if (size == span || from[size] != '"') {
        Py_RETURN_NONE;
    }
    Ref text = Ref::steal(PyUnicode_New(size, 127));
    if (!text) {
        return nullptr;
    }
    auto *into = static_cast<unsigned char *>(PyUnicode_DATA(text.get()));
    if (size >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS;
        std::memcpy(into, from, static_cast<size_t>(size));
        Py_END_ALLOW_THREADS;
    } else {
        std::memcpy(into, from, static_cast<size_t>(size));
    }
    Ref quote_at = Ref::steal(PyLong_FromSsize_t(start + size));
    if (!quote_at) {
        return nullptr;
    }
    return PyTuple_Pack(2, text.get(), quote_at.get());
}

}  // namespace lumo
