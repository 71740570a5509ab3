// The frame text of a payload as a str, in one pass over its bytes.
//
// The payload parse finds the span between the quotes of the frame's JSON string and hands it
// here. The span becomes a str only when JSON reads its bytes as they are: no escape, no
// control character, nothing outside ASCII (UTF-8 text is left to the JSON parser, which
// checks it). Otherwise the answer is None and the parser reads the whole payload.
#include <Python.h>

#include "../frame_reader/refs.hpp"

namespace lumo {

namespace {

// Long spans are scanned and copied without the GIL: the buffer is exported for the call, so
// no other thread can resize or free it, and the new str is not visible to anyone yet.
constexpr Py_ssize_t kReleaseGilFrom = 64 * 1024;
constexpr Py_ssize_t kBlock = 4096;

// Copies ``size`` bytes to ``into`` and answers whether every one is printable ASCII or DEL
// (0x20..0x7f) and none is a backslash: one pass, branch-free within a block so that the
// compiler vectorises it.
bool copy_plain_text(const unsigned char *from, unsigned char *into, Py_ssize_t size) {
    for (Py_ssize_t at = 0; at < size; at += kBlock) {
        const Py_ssize_t end = size - at < kBlock ? size : at + kBlock;
        unsigned char bad = 0;
        for (Py_ssize_t i = at; i < end; ++i) {
            const unsigned char c = from[i];
            into[i] = c;
            bad |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) >= 0x60) |
                   static_cast<unsigned char>(c == '\\');
        }
        if (bad) {
            return false;
        }
    }
    return true;
}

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
    const Py_ssize_t size = end - start;
    Ref text = Ref::steal(PyUnicode_New(size, 127));
    if (!text) {
        return nullptr;
    }
    const unsigned char *from = data.bytes() + start;
    auto *into = static_cast<unsigned char *>(PyUnicode_DATA(text.get()));
    bool plain;
    if (size >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS;
        plain = copy_plain_text(from, into, size);
        Py_END_ALLOW_THREADS;
    } else {
        plain = copy_plain_text(from, into, size);
    }
    if (!plain) {
        Py_RETURN_NONE;
    }
    return text.release();
}

PyMethodDef methods[] = {
    {"frame_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_text)),
     METH_FASTCALL,
     "frame_text(data, start, end) -> str | None\n--\n\n"
     "data[start:end] as a str when JSON would read those bytes as they are (printable ASCII, "
     "no backslash), else None."},
    {nullptr, nullptr, 0, nullptr},
};

// multi-phase initialisation (PEP 489), as the reader's module; no state, so no exec step
PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_payload_text",                                               // m_name
    "The frame text of a payload as a str, in one checked copy.",  // m_doc
    0,                                                             // m_size
    methods,                                                       // m_methods
    slots,                                                         // m_slots
    nullptr,                                                       // m_traverse
    nullptr,                                                       // m_clear
    nullptr,                                                       // m_free
};

}  // namespace

}  // namespace lumo

extern "C" PyMODINIT_FUNC PyInit__payload_text(void) {
    return PyModuleDef_Init(&lumo::module_def);
}
