// The frame text of a payload as a str: its end found by a read-only scan, then copied once
// (from bytes; any other buffer may change under the scan, so it is copied first and the copy
// scanned).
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
#include "span.hpp"

namespace lumo {

namespace {

// Long spans are scanned and copied without the GIL: the buffer is exported for the call, so
// no other thread can resize or free it, and the new str is not visible to anyone yet.
constexpr Py_ssize_t kReleaseGilFrom = 64 * 1024;

// (text, quote_at), the answer for a text that ends at its closing quote, at quote_at
PyObject *answer(const Ref &text, Py_ssize_t quote_at) {
    Ref at = Ref::steal(PyLong_FromSsize_t(quote_at));
    if (!at) {
        return nullptr;
    }
    return PyTuple_Pack(2, text.get(), at.get());
}

// A buffer that another thread may write while it is read (a bytearray, a shared mapping):
// the span is copied first and the copy is scanned, so the str holds exactly the bytes that
// were checked as plain ASCII, whatever the writer does meanwhile.
PyObject *from_copy(const unsigned char *from, Py_ssize_t span, Py_ssize_t start) {
    Ref text = Ref::steal(PyUnicode_New(span, 127));
    if (!text) {
        return nullptr;
    }
    auto *into = static_cast<unsigned char *>(PyUnicode_DATA(text.get()));
    Py_ssize_t size;
    if (span >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS;
        std::memcpy(into, from, static_cast<size_t>(span));
        size = first_stop(into, span);
        Py_END_ALLOW_THREADS;
    } else {
        std::memcpy(into, from, static_cast<size_t>(span));
        size = first_stop(into, span);
    }
    if (size == span || into[size] != '"') {
        Py_RETURN_NONE;
    }
    // a new str held only here: the allocator shrinks its block where it lies
    PyObject *cut = text.release();
    if (PyUnicode_Resize(&cut, size) != 0) {
        return nullptr;  // a failed resize released it
    }
    text = Ref::steal(cut);
    return answer(text, start + size);
}

}  // namespace

PyObject *frame_text(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "frame_text() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    Span data;
    if (!data.take(args[0], args[1], args[2])) {
        return nullptr;
    }
    const unsigned char *from = data.bytes();
    const Py_ssize_t start = data.start();
    const Py_ssize_t span = data.size();
    if (!PyBytes_CheckExact(args[0])) {
        return from_copy(from, span, start);
    }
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
    return answer(text, start + size);
}
}  // namespace lumo
