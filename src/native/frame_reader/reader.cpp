// What each operation of FrameReader does, once its arguments are bound and
// checked (arguments.cpp). Errors get their traceback entries in function.cpp.
#include "compat.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "lookup.hpp"
#include "operations.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

namespace {

// The truth of a stage's answer: true and false without a call, anything else by
// the general truth test.
int truth(PyObject *value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// `mapping.get(key)`: a plain lookup for an exact dict, the object's own `get`
// otherwise. Absent entries give `fallback` (a borrowed default).
Ref mapping_get(ModuleState *state, PyObject *mapping, PyObject *key, PyObject *fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject *value;
        const int got = dict_get(mapping, key, &value);
        if (got != 0) {
            return Ref::steal(got > 0 ? value : nullptr);
        }
        return Ref::borrow(fallback);
    }
    PyObject *args[3] = {mapping, key, fallback};
    // With no default given, `get` answers None by itself.
    return call_method(state->str_get, args, fallback == Py_None ? 2 : 3);
}

// Host equality, new value on the left. No identity shortcut in general: NaN
// equals nothing. For exact ints and texts identity does mean equality.
int values_equal(PyObject *new_value, PyObject *last_value) {
    if (PyFloat_CheckExact(new_value) && PyFloat_CheckExact(last_value)) {
        return PyFloat_AS_DOUBLE(new_value) == PyFloat_AS_DOUBLE(last_value);
    }
    if (new_value == last_value &&
        (new_value == Py_None || PyLong_CheckExact(new_value) || PyUnicode_CheckExact(new_value))) {
        return 1;
    }
    Ref result = Ref::steal(PyObject_RichCompare(new_value, last_value, Py_EQ));
    if (!result) {
        return -1;
    }
    return truth(result.get());
}

// data_manager.parse_lumo_data(data=raw, version=1, encoder=encoder, with_base64=True)
Ref parse_payload(ModuleState *state, PyObject *self, PyObject *raw) {
    Ref data_manager = read_field(state, self, kDataManager);
    if (!data_manager) {
        return Ref();
    }
    Ref encoder = read_field(state, self, kEncoder);
    if (!encoder) {
        return Ref();
    }
    PyObject *args[5] = {data_manager.get(), raw, state->version_one, encoder.get(), Py_True};
    return call_method(state->str_parse_lumo_data, args, 1, state->parse_kwnames);
}

// record.get("frame"); an exact dict's `get` cannot be replaced, so it is the lookup.
Ref frame_of(ModuleState *state, PyObject *record) {
    if (PyDict_CheckExact(record)) {
        return mapping_get(state, record, state->str_frame, Py_None);
    }
    PyObject *args[2] = {record, state->str_frame};
    return call_method(state->str_get, args, 2);
}

// Runs _read_raw and _is_new: 1 with the new payload in `*raw`, 0 for a missing
// key or a repeat, -1 on error.
int read_new_payload(ModuleState *state, PyObject *self, Ref *raw) {
    PyObject *self_only[1] = {self};
    *raw = call_stage(state, kReadRaw, self_only, 1);
    if (!*raw) {
        return -1;
    }
    if (raw->get() == Py_None) {
        return 0;
    }
    PyObject *args[2] = {self, raw->get()};
    Ref answer = call_stage(state, kIsNew, args, 2);
    if (!answer) {
        return -1;
    }
    return truth(answer.get());
}

}  // namespace

PyObject *run_init(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    // The parameters after self are the first fields, in order (checked in
    // operations.cpp); the stream position starts at (None, None).
    for (int field = 0; field < kFieldCount; ++field) {
        PyObject *value = field <= kEncoder ? argv[1 + field] : Py_None;
        if (write_field(state, self, static_cast<Field>(field), value) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *run_read_raw(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    Ref redis = read_field(state, self, kRedis);
    if (!redis) {
        return nullptr;
    }
    Ref key = read_field(state, self, kRedisKey);
    if (!key) {
        return nullptr;
    }
    PyObject *args[2] = {redis.get(), key.get()};
    Ref raw = call_method(state->str_read_lumo_data, args, 1, state->read_kwnames);
    if (!raw) {
        return nullptr;
    }
    if (raw.get() != Py_None && !PyDict_CheckExact(raw.get())) {
        raise_expected_type_error("dict", raw.get());
        return nullptr;
    }
    return raw.release();
}

PyObject *run_is_new(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    PyObject *raw = argv[1];
    // Strong references throughout: a lookup can run code (a key's __eq__, a
    // mapping's get) that drops entries of the payload.
    Ref ts = Ref::borrow(Py_None);
    Ref frame_id = Ref::borrow(Py_None);
    PyObject *meta_entry;
    const int has_meta = dict_get(raw, state->str_meta, &meta_entry);
    if (has_meta < 0) {
        return nullptr;
    }
    if (has_meta > 0) {
        Ref meta = Ref::steal(meta_entry);
        ts = mapping_get(state, meta.get(), state->str_ts, Py_None);
        if (!ts) {
            return nullptr;
        }
        Ref source;
        if (PyDict_CheckExact(meta.get())) {
            // An absent "source" stands for an empty mapping: frame_id stays None.
            PyObject *entry;
            if (dict_get(meta.get(), state->str_source, &entry) < 0) {
                return nullptr;
            }
            source = Ref::steal(entry);  // nullptr when absent
        } else {
            Ref empty = Ref::steal(PyDict_New());
            if (!empty) {
                return nullptr;
            }
            source = mapping_get(state, meta.get(), state->str_source, empty.get());
            if (!source) {
                return nullptr;
            }
        }
        if (source) {
            frame_id = mapping_get(state, source.get(), state->str_frame_id, Py_None);
            if (!frame_id) {
                return nullptr;
            }
        }
    }

    Ref last_ts = read_field(state, self, kLastTs);
    if (!last_ts) {
        return nullptr;
    }
    int same = values_equal(ts.get(), last_ts.get());
    if (same < 0) {
        return nullptr;
    }
    if (same) {
        Ref last_frame_id = read_field(state, self, kLastFrameId);
        if (!last_frame_id) {
            return nullptr;
        }
        same = values_equal(frame_id.get(), last_frame_id.get());
        if (same < 0) {
            return nullptr;
        }
        if (same) {
            Py_RETURN_FALSE;
        }
    }
    if (write_field(state, self, kLastTs, ts.get()) < 0 ||
        write_field(state, self, kLastFrameId, frame_id.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject *run_decode(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    Ref record = parse_payload(state, argv[0], argv[1]);
    if (!record) {
        return nullptr;
    }
    return frame_of(state, record.get()).release();
}

PyObject *run_get_frame(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    Ref raw;
    const int is_new = read_new_payload(state, self, &raw);
    if (is_new <= 0) {
        return is_new < 0 ? nullptr : Py_NewRef(state->negative_pair);
    }
    PyObject *args[2] = {self, raw.get()};
    Ref frame = call_stage(state, kDecode, args, 2);
    if (!frame) {
        return nullptr;
    }
    return PyTuple_Pack(2, Py_True, frame.get());
}

PyObject *run_receive_metadata(Function *func, PyObject *const *argv) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    Ref raw;
    const int is_new = read_new_payload(state, self, &raw);
    if (is_new <= 0) {
        return is_new < 0 ? nullptr : Py_NewRef(state->negative_triple);
    }
    Ref record = parse_payload(state, self, raw.get());
    if (!record) {
        return nullptr;
    }
    Ref frame = frame_of(state, record.get());
    if (!frame) {
        return nullptr;
    }
    return PyTuple_Pack(3, Py_True, frame.get(), record.get());
}

}  // namespace lumo
