// The attribute names that the cached-read fast path looks up, interned once per module, and
// the clock that it reads.
#pragma once

#include <Python.h>

namespace lumo {

#define LUMO_CACHE_NAMES(X) \
    X(lock)                 \
    X(io)                   \
    X(locked)               \
    X(partial)              \
    X(_inbox)               \
    X(fd)                   \
    X(listen_fd)            \
    X(_data_fd)             \
    X(alive_until)          \
    X(entries)              \
    X(_entries)             \
    X(_newest)              \
    X(move_to_end)          \
    X(kind)                 \
    X(expires)              \
    X(shell)                \
    X(strings)

struct CacheNames {
#define LUMO_NAME_FIELD(name) PyObject *name;
    LUMO_CACHE_NAMES(LUMO_NAME_FIELD)
#undef LUMO_NAME_FIELD
    PyObject *monotonic;  // time.monotonic: the clock of the cache's deadlines
    // told once by the Python cache (bind()), where they are defined: the entry kinds of a
    // known missing key and of a kept payload, and the poll events of a closed connection
    bool bound;
    long kind_missing;
    long kind_payload;
    short closed_events;
};

CacheNames *cache_names(PyObject *module);

}  // namespace lumo
