// The bytes data[start:end] of a call's arguments (data, start, end), checked once for every
// function of the module that takes a span of a received buffer.
#pragma once

#include <Python.h>

#include "../frame_reader/exported.hpp"

namespace lumo {

// The buffer stays exported while the span is held: its bytes may be read without the GIL.
class Span {
  public:
    // false with the exception set: no buffer, a bound not an int, or a span outside it
    bool take(PyObject *data, PyObject *start, PyObject *end) {
        if (!data_.take(data)) {
            return false;
        }
        start_ = PyLong_AsSsize_t(start);
        if (start_ == -1 && PyErr_Occurred()) {
            return false;
        }
        end_ = PyLong_AsSsize_t(end);
        if (end_ == -1 && PyErr_Occurred()) {
            return false;
        }
        if (start_ < 0 || end_ < start_ || end_ > data_.size()) {
            PyErr_Format(PyExc_ValueError, "span %zd:%zd is outside a buffer of %zd bytes", start_,
                         end_, data_.size());
            return false;
        }
        return true;
    }
    const unsigned char *bytes() const { return data_.bytes() + start_; }
    Py_ssize_t start() const { return start_; }
    Py_ssize_t size() const { return end_ - start_; }

  private:
    Exported data_;
    Py_ssize_t start_ = 0;
    Py_ssize_t end_ = 0;
};

}  // namespace lumo
