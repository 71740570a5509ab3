// Owned references to Python objects.
//
// The one rule: a function that returns a new reference returns `Ref`; a function
// that returns a raw `PyObject *` lends it (borrowed).  A `Ref` never converts to a
// raw pointer implicitly: `get()` lends, `release()` hands the reference back to
// CPython (for a return value or a stealing API).
#pragma once

#include <Python.h>

#include <utility>

namespace lumo {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference, which may be NULL (an error is then set).
    static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    // Makes a new reference to a borrowed object.
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace lumo
