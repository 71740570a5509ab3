// Whether a value just received is, byte for byte, a payload kept from an earlier read: its
// bytes before the frame text, the text (kept in its str) and the bytes after it.
//
// A batch read asks this of each value before copying it out of the receive buffer: a repeat
// then costs a comparison instead of a copy and a parse.
#include <Python.h>

#include <cstring>

#include "../frame_reader/refs.hpp"
#include "functions.hpp"
#include "span.hpp"

namespace lumo {

namespace {

// a long comparison runs without the GIL: the buffers are exported for the call, and the
// kept str and bytes are immutable
constexpr Py_ssize_t kReleaseGilFrom = 64 * 1024;

bool same_bytes(const unsigned char *a, const unsigned char *b, Py_ssize_t size) {
    if (size < kReleaseGilFrom) {
        return std::memcmp(a, b, static_cast<size_t>(size)) == 0;
    }
    int differs;
    Py_BEGIN_ALLOW_THREADS;
    differs = std::memcmp(a, b, static_cast<size_t>(size));
    Py_END_ALLOW_THREADS;
    return differs == 0;
}

}  // namespace

PyObject *same_value(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_Format(PyExc_TypeError, "same_value() takes 6 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *prefix = args[3];
    PyObject *text = args[4];
    PyObject *suffix = args[5];
    if (!PyBytes_CheckExact(prefix) || !PyBytes_CheckExact(suffix)) {
        PyErr_SetString(PyExc_TypeError, "same_value() wants the kept ends as bytes");
        return nullptr;
    }
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) {
        PyErr_SetString(PyExc_TypeError, "same_value() wants the kept text as an ASCII str");
        return nullptr;
    }
    Span data;
    if (!data.take(args[0], args[1], args[2])) {
        return nullptr;
    }
    const Py_ssize_t head = PyBytes_GET_SIZE(prefix);
    const Py_ssize_t tail = PyBytes_GET_SIZE(suffix);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    if (data.size() != head + size + tail) {
        Py_RETURN_FALSE;
    }
    const unsigned char *value = data.bytes();
    const auto *kept = static_cast<const unsigned char *>(PyUnicode_DATA(text));
    // the ends first: they hold the stream position, which is what changes
    const bool same =
        std::memcmp(value, PyBytes_AS_STRING(prefix), static_cast<size_t>(head)) == 0 &&
        std::memcmp(value + head + size, PyBytes_AS_STRING(suffix), static_cast<size_t>(tail)) ==
            0 &&
        same_bytes(value + head, kept, size);
    return PyBool_FromLong(same ? 1 : 0);
}

}  // namespace lumo
