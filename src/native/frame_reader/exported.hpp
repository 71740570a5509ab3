// A bytes-like object's buffer, exported for as long as the holder lives.
#pragma once

#include <Python.h>

namespace lumo {

// While it is held, no other thread can resize or free the buffer, so its bytes can be read
// without the GIL.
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
    // false with the exception set when obj exports no simple buffer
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

}  // namespace lumo
