// The client cache's read from memory, without its lock: the GIL makes it one step.
//
// The cache's state changes only under the link's ``lock``. This function runs with the GIL
// held and calls nothing that could release it or run Python code until it has decided, so
// when it finds that lock free, no thread is part-way through a change and what it reads is
// what a read under the lock would read. Whenever any condition of a hit is not plainly met
// (the lock or the listener's ``io`` taken, a message part-read, the link not alive, bytes
// waiting on the listener or the data connection closed, no current payload for the key), it
// answers ``miss`` and the Python read decides under the lock, as always. A build without the
// GIL always answers ``miss``.
#include <poll.h>

#include <climits>
#ifdef __linux__
#include <sys/epoll.h>
#endif

#include "../frame_reader/refs.hpp"
#include "fresh_copy.hpp"
#include "names.hpp"

namespace lumo {

namespace {

// The plain attributes of an object of an ordinary class (the link, its entries), read from
// its instance dict: what attribute lookup finds there, as no class of the cache defines
// properties of these names, at a fraction of its cost.
class Fields {
  public:
    explicit Fields(PyObject *obj) : dict_(Ref::steal(PyObject_GenericGetDict(obj, nullptr))) {}

    bool ok() const { return static_cast<bool>(dict_); }
    // borrowed; NULL with an AttributeError when absent
    PyObject *get(PyObject *name) const {
        PyObject *value = PyDict_GetItemWithError(dict_.get(), name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return value;
    }

  private:
    Ref dict_;
};

// 1 when the lock is held, 0 when free, -1 on an error
int held(PyObject *lock, PyObject *locked) {
    if (lock == nullptr) {
        return -1;
    }
    Ref answer = Ref::steal(PyObject_CallMethodNoArgs(lock, locked));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

bool as_number(PyObject *value, double &into) {
    if (value == nullptr) {
        return false;
    }
    into = PyFloat_AsDouble(value);
    return !(into == -1.0 && PyErr_Occurred());
}

bool as_long(PyObject *value, long &into) {
    if (value == nullptr) {
        return false;
    }
    into = PyLong_AsLong(value);
    return !(into == -1 && PyErr_Occurred());
}

bool long_attribute(PyObject *obj, PyObject *name, long &into) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    return value && as_long(value.get(), into);
}

// 1 when something waits on the listener's socket or the data connection was closed
int inbox_waiting(const Fields &link, PyObject *inbox, const CacheNames &names) {
    long inbox_fd = -1;
    const Fields watched(inbox);
    if (!watched.ok() || !as_long(watched.get(names.fd), inbox_fd)) {
        return -1;
    }
    // a timeout of 0: the GIL is kept, so nothing runs between the checks and these
#ifdef __linux__
    if (inbox_fd >= 0) {  // the epoll set of both sockets
        epoll_event event{};
        return epoll_wait(static_cast<int>(inbox_fd), &event, 1, 0) != 0 ? 1 : 0;
    }
#endif
    long listen_fd = -1;
    long data_fd = -1;
    if (!as_long(link.get(names.listen_fd), listen_fd) ||
        !as_long(link.get(names._data_fd), data_fd)) {
        return -1;
    }
    if (listen_fd < 0) {
        return 1;
    }
    pollfd fds[2] = {{static_cast<int>(listen_fd), POLLIN, 0},
                     {static_cast<int>(data_fd), names.closed_events, 0}};
    const int ready = poll(fds, data_fd >= 0 ? 2 : 1, 0);
    return ready != 0 ? 1 : 0;  // an error counts as waiting: the Python read looks
}

enum class Look { kMiss, kHit, kError };

Look failed_or_miss() {
    return PyErr_Occurred() ? Look::kError : Look::kMiss;
}

// Whether ``key`` may be answered from memory now; its entry (a new reference) when it may.
Look look(PyObject *link_object, PyObject *key, double now, const CacheNames &names, Ref &entry,
          long &kind) {
    const Fields link(link_object);
    if (!link.ok()) {
        return Look::kError;
    }
    if (held(link.get(names.lock), names.locked) != 0 ||
        held(link.get(names.io), names.locked) != 0) {
        return failed_or_miss();
    }
    PyObject *partial = link.get(names.partial);
    if (partial == nullptr || PyObject_IsTrue(partial) != 0) {
        return failed_or_miss();
    }
    PyObject *inbox = link.get(names._inbox);
    double alive_until = 0;
    if (inbox == nullptr || !as_number(link.get(names.alive_until), alive_until)) {
        return Look::kError;
    }
    if (inbox == Py_None || !(now < alive_until)) {
        return Look::kMiss;
    }
    PyObject *entries_object = link.get(names.entries);
    if (entries_object == nullptr) {
        return Look::kError;
    }
    const Fields entries(entries_object);
    PyObject *kept = entries.ok() ? entries.get(names._entries) : nullptr;
    if (kept == nullptr) {
        return Look::kError;
    }
    if (!PyDict_Check(kept)) {
        return Look::kMiss;
    }
    PyObject *found = PyDict_GetItemWithError(kept, key);  // borrowed
    if (found == nullptr) {
        return failed_or_miss();
    }
    entry = Ref::borrow(found);
    double expires = 0;
    Ref expiry = Ref::steal(PyObject_GetAttr(found, names.expires));
    if (!long_attribute(found, names.kind, kind) || !as_number(expiry.get(), expires)) {
        return Look::kError;
    }
    if ((kind != names.kind_payload && kind != names.kind_missing) || !(now < expires)) {
        return Look::kMiss;
    }
    const int waiting = inbox_waiting(link, inbox, names);
    if (waiting != 0) {
        return waiting < 0 ? Look::kError : Look::kMiss;
    }
    // used last: the least recently used go first when the cache is full
    PyObject *newest = entries.get(names._newest);
    if (newest == nullptr) {
        return Look::kError;
    }
    // exact strs compare in C; anything else is taken as another key
    if (newest != key && !(PyUnicode_CheckExact(newest) && PyUnicode_Compare(newest, key) == 0)) {
        Ref moved = Ref::steal(PyObject_CallMethodOneArg(kept, names.move_to_end, key));
        if (!moved || PyObject_SetAttr(entries_object, names._newest, key) != 0) {
            return Look::kError;
        }
    }
    return Look::kHit;
}

}  // namespace

// bind(missing, payload, closed_events) -> None
PyObject *bind_constants(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "bind() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    long values[3] = {0, 0, 0};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (!as_long(args[i], values[i])) {
            return nullptr;
        }
    }
    if (values[2] < 0 || values[2] > SHRT_MAX) {
        PyErr_Format(PyExc_ValueError, "closed_events %ld is not a set of poll events", values[2]);
        return nullptr;
    }
    CacheNames *names = cache_names(module);
    const bool same = names->kind_missing == values[0] && names->kind_payload == values[1] &&
                      names->closed_events == static_cast<short>(values[2]);
    if (names->bound && !same) {
        PyErr_SetString(PyExc_ValueError, "bind(): the constants were told already, other ones");
        return nullptr;
    }
    names->kind_missing = values[0];
    names->kind_payload = values[1];
    names->closed_events = static_cast<short>(values[2]);
    names->bound = true;
    Py_RETURN_NONE;
}

// cached_answer(link, key, miss) -> dict | None | miss
PyObject *cached_answer(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "cached_answer() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *miss = args[2];
#ifdef Py_GIL_DISABLED
    (void)module;
    return Py_NewRef(miss);
#else
    PyObject *link = args[0];
    PyObject *key = args[1];
    if (!PyUnicode_CheckExact(key)) {  // a key's own __eq__ could run anything
        Py_INCREF(miss);
        return miss;
    }
    const CacheNames *names = cache_names(module);
    if (!names->bound) {
        PyErr_SetString(PyExc_RuntimeError,
                        "cached_answer() before bind(): the cache tells its constants first");
        return nullptr;
    }
    // the clock first, as the Python read reads it before its checks
    Ref clock = Ref::steal(PyObject_CallNoArgs(names->monotonic));
    if (!clock) {
        return nullptr;
    }
    const double now = PyFloat_AsDouble(clock.get());
    if (now == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    Ref entry;
    long kind = -1;
    switch (look(link, key, now, *names, entry, kind)) {
        case Look::kError:
            return nullptr;
        case Look::kMiss:
            Py_INCREF(miss);
            return miss;
        case Look::kHit:
            break;
    }
    // an entry never changes once kept: its answer is made outside the one step
    if (kind == names->kind_missing) {
        Py_RETURN_NONE;
    }
    Ref shell = Ref::steal(PyObject_GetAttr(entry.get(), names->shell));
    Ref strings = Ref::steal(PyObject_GetAttr(entry.get(), names->strings));
    if (!shell || !strings) {
        return nullptr;
    }
    return answer_of(shell.get(), strings.get());
#endif
}

}  // namespace lumo
