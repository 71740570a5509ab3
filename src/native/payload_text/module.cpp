// The frame text of a payload as a str: its end found and its bytes checked as they are copied,
// in one pass.
//
// The payload parse finds where the frame's JSON string starts and hands the rest of the
// payload here. The text runs to the first byte that JSON would not read as it is: its closing
// quote ends it; an escape, a control character or anything outside ASCII (UTF-8 text is left
// to the JSON parser, which checks it) means the answer is None and the parser reads the whole
// payload.
#include <Python.h>

#include "../frame_reader/refs.hpp"

namespace lumo {

namespace {

// Long spans are scanned and copied without the GIL: the buffer is exported for the call, so
// no other thread can resize or free it, and the new str is not visible to anyone yet.
constexpr Py_ssize_t kReleaseGilFrom = 64 * 1024;
constexpr Py_ssize_t kBlock = 1024;

// A byte that ends plain JSON text: a quote, a backslash, a control character (below 0x20) or
// one outside ASCII (0x80 and up, negative as a signed char). One signed compare and two
// equalities, so that the block loop below vectorises.
inline unsigned char stops(unsigned char c) {
    return static_cast<unsigned char>(static_cast<signed char>(c) < 0x20) |
           static_cast<unsigned char>(c == '"') | static_cast<unsigned char>(c == '\\');
}

// Copies [from, from + size) to ``into`` up to the first byte that stops plain text, and
// answers where that byte lies (size if none does). Whole blocks are copied and checked
// branch-free, so that the loop vectorises; bytes past the stop may be copied too.
Py_ssize_t copy_plain_run(const unsigned char *from, unsigned char *into, Py_ssize_t size) {
    Py_ssize_t at = 0;
    for (; size - at >= kBlock; at += kBlock) {
        unsigned char any = 0;
        for (Py_ssize_t i = at; i < at + kBlock; ++i) {
            const unsigned char c = from[i];
            into[i] = c;
            any |= stops(c);
        }
        if (any) {
            break;
        }
    }
    for (; at < size && !stops(from[at]); ++at) {
        into[at] = from[at];
    }
    return at;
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
    const unsigned char *from = data.bytes() + start;
    const Py_ssize_t span = end - start;
    // the text is copied as it is found: room for all of the span, cut to the text's length
    Ref text = Ref::steal(PyUnicode_New(span, 127));
    if (!text) {
        return nullptr;
    }
    auto *into = static_cast<unsigned char *>(PyUnicode_DATA(text.get()));
    Py_ssize_t size;
    if (span >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS;
        size = copy_plain_run(from, into, span);
        Py_END_ALLOW_THREADS;
    } else {
        size = copy_plain_run(from, into, span);
    }
    if (size == span || from[size] != '"') {
        Py_RETURN_NONE;
    }
    // a new str that only this call holds, so it may be resized: the allocator shrinks its
    // block where it lies
    PyObject *resized = text.release();
    if (PyUnicode_Resize(&resized, size) != 0) {
        return nullptr;  // a failed resize released it
    }
    text = Ref::steal(resized);
    Ref quote_at = Ref::steal(PyLong_FromSsize_t(start + size));
    if (!quote_at) {
        return nullptr;
    }
    return PyTuple_Pack(2, text.get(), quote_at.get());
}

PyMethodDef methods[] = {
    {"frame_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_text)),
     METH_FASTCALL,
     "frame_text(data, start, end) -> tuple[str, int] | None\n--\n\n"
     "The JSON string text that starts at data[start] and its closing quote's index, searched "
     "up to end, when JSON reads those bytes as they are (printable ASCII, no backslash); else "
     "None."},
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
