#include "reader.hpp"

#include "compat.hpp"
#include "errors.hpp"
#include "lookup.hpp"
#include "refs.hpp"
#include "state.hpp"

namespace lumo {

const char kReaderSourceFile[] = "lumo_sdk/redis/frame_reader/reader.cpp";

const char kReaderClassDoc[] =
    "Stateful per-stream frame consumer backed by Redis.\n"
    "\n"
    "    One instance per (redis_key, stream) \xe2\x80\x94 holds the last-seen ts/frame_id\n"
    "    so duplicate frames are detected before any expensive decode work.\n"
    "\n"
    "    Args:\n"
    "        redis:        Shared RedisWrapper instance.\n"
    "        redis_key:    The Redis key to read from (output of gen_redis_key_local).\n"
    "        data_manager: LumoData instance for this stream (carries src/module meta).\n"
    "        encoder:      Image encoder used by the producer. Default: JPEG.\n"
    "    ";

namespace {

// The truth of a stage's answer: true and false without a call, anything else by
// the general truth test.
inline int truth(PyObject *value) {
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
        PyObject *value = PyDict_GetItemWithError(mapping, key);
        if (value != nullptr) {
            return Ref::borrow(value);
        }
        return PyErr_Occurred() ? Ref() : Ref::borrow(fallback);
    }
    PyObject *args[3] = {mapping, key, fallback};
    // With no default given, `get` answers None by itself.
    return call_method(state->str_get, args, fallback == Py_None ? 2 : 3);
}

// Host equality, new value on the left. No identity shortcut: NaN equals nothing.
int values_equal(PyObject *new_value, PyObject *last_value) {
    if (new_value == Py_None && last_value == Py_None) {
        return 1;
    }
    Ref result = Ref::steal(PyObject_RichCompare(new_value, last_value, Py_EQ));
    if (!result) {
        return -1;
    }
    return truth(result.get());
}

bool check_raw(const ModuleState *state, PyObject *raw, bool *argument_error) {
    if (PyDict_CheckExact(raw)) {
        return true;
    }
    raise_argument_type_error(state, "raw", &PyDict_Type, "dict", raw);
    *argument_error = true;
    return false;
}

// data_manager.parse_lumo_data(data=raw, version=1, encoder=encoder, with_base64=True)
Ref parse_payload(ModuleState *state, PyObject *self, PyObject *raw) {
    Ref data_manager = Ref::steal(PyObject_GetAttr(self, state->str__data_manager));
    if (!data_manager) {
        return Ref();
    }
    Ref encoder = Ref::steal(PyObject_GetAttr(self, state->str__encoder));
    if (!encoder) {
        return Ref();
    }
    PyObject *args[5] = {data_manager.get(), raw, state->version_one, encoder.get(), Py_True};
    return call_method(state->str_parse_lumo_data, args, 1, state->parse_kwnames);
}

Ref frame_of(ModuleState *state, PyObject *record) {
    PyObject *args[2] = {record, state->str_frame};
    return call_method(state->str_get, args, 2);
}

// Runs _read_raw and _is_new: 1 with the new payload in `*raw`, 0 for a missing
// key or a repeat, -1 on error.
int read_new_payload(ModuleState *state, PyObject *self, Ref *raw) {
    PyObject *self_only[1] = {self};
    refresh_plain_reader(state, self);
    *raw = call_stage(state, kStageReadRaw, self_only, 1);
    if (!*raw) {
        return -1;
    }
    if (raw->get() == Py_None) {
        return 0;
    }
    PyObject *args[2] = {self, raw->get()};
    Ref answer = call_stage(state, kStageIsNew, args, 2);
    if (!answer) {
        return -1;
    }
    return truth(answer.get());
}

PyObject *reader_init(Function *func, PyObject *const *argv, bool *argument_error) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    PyObject *redis_key = argv[2];
    PyObject *encoder = argv[4];
    if (!PyUnicode_CheckExact(redis_key)) {
        raise_argument_type_error(state, "redis_key", &PyUnicode_Type, "str", redis_key);
        *argument_error = true;
        return nullptr;
    }
    if (!PyUnicode_CheckExact(encoder)) {
        raise_argument_type_error(state, "encoder", &PyUnicode_Type, "str", encoder);
        *argument_error = true;
        return nullptr;
    }
    if (PyObject_SetAttr(self, state->str__redis, argv[1]) < 0 ||
        PyObject_SetAttr(self, state->str__redis_key, redis_key) < 0 ||
        PyObject_SetAttr(self, state->str__data_manager, argv[3]) < 0 ||
        PyObject_SetAttr(self, state->str__encoder, encoder) < 0 ||
        PyObject_SetAttr(self, state->str__last_ts, Py_None) < 0 ||
        PyObject_SetAttr(self, state->str__last_frame_id, Py_None) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *reader_read_raw(Function *func, PyObject *const *argv, bool *) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    Ref redis = read_field(state, self, kFieldRedis);
    if (!redis) {
        return nullptr;
    }
    Ref key = read_field(state, self, kFieldRedisKey);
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

PyObject *reader_is_new(Function *func, PyObject *const *argv, bool *argument_error) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    PyObject *raw = argv[1];
    if (!check_raw(state, raw, argument_error)) {
        return nullptr;
    }
    // Strong references throughout: a lookup can run code (a key's __eq__, a
    // mapping's get) that drops entries of the payload.
    Ref ts = Ref::borrow(Py_None);
    Ref frame_id = Ref::borrow(Py_None);
    PyObject *meta_entry = PyDict_GetItemWithError(raw, state->str_meta);
    if (meta_entry != nullptr) {
        Ref meta = Ref::borrow(meta_entry);
        ts = mapping_get(state, meta.get(), state->str_ts, Py_None);
        if (!ts) {
            return nullptr;
        }
        Ref source;
        if (PyDict_CheckExact(meta.get())) {
            // An absent "source" stands for an empty mapping: frame_id stays None.
            PyObject *entry = PyDict_GetItemWithError(meta.get(), state->str_source);
            if (entry == nullptr && PyErr_Occurred()) {
                return nullptr;
            }
            source = Ref::borrow(entry);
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
    } else if (PyErr_Occurred()) {
        return nullptr;
    }

    Ref last_ts = read_field(state, self, kFieldLastTs);
    if (!last_ts) {
        return nullptr;
    }
    int same = values_equal(ts.get(), last_ts.get());
    if (same < 0) {
        return nullptr;
    }
    if (same) {
        Ref last_frame_id = read_field(state, self, kFieldLastFrameId);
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
    if (PyObject_SetAttr(self, state->str__last_ts, ts.get()) < 0 ||
        PyObject_SetAttr(self, state->str__last_frame_id, frame_id.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject *reader_decode(Function *func, PyObject *const *argv, bool *argument_error) {
    ModuleState *state = func->state;
    PyObject *raw = argv[1];
    if (!check_raw(state, raw, argument_error)) {
        return nullptr;
    }
    Ref record = parse_payload(state, argv[0], raw);
    if (!record) {
        return nullptr;
    }
    return frame_of(state, record.get()).release();
}

PyObject *reader_get_frame(Function *func, PyObject *const *argv, bool *) {
    ModuleState *state = func->state;
    PyObject *self = argv[0];
    Ref raw;
    const int is_new = read_new_payload(state, self, &raw);
    if (is_new <= 0) {
        return is_new < 0 ? nullptr : Py_NewRef(state->negative_pair);
    }
    PyObject *args[2] = {self, raw.get()};
    Ref frame = call_stage(state, kStageDecode, args, 2);
    if (!frame) {
        return nullptr;
    }
    return PyTuple_Pack(2, Py_True, frame.get());
}

PyObject *reader_receive_metadata(Function *func, PyObject *const *argv, bool *) {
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

}  // namespace

// The line of each entry is the one its traceback entries show.
const OperationSpec kReaderOperations[kReaderOperationCount] = {
    {"__init__",
     nullptr,
     5,
     {"self", "redis", "redis_key", "data_manager", "encoder"},
     {nullptr, "RedisWrapper", "str", "LumoData", "str", "None"},
     __LINE__,
     reader_init},
    {"_read_raw",
     "Single Redis GET, returns the parsed JSON dict or None.",
     1,
     {"self"},
     {nullptr, "Optional[Dict]"},
     __LINE__,
     reader_read_raw},
    {"_is_new", nullptr, 2, {"self", "raw"}, {nullptr, "Dict", "bool"}, __LINE__, reader_is_new},
    {"_decode",
     nullptr,
     2,
     {"self", "raw"},
     {nullptr, "Dict", "Optional[np.ndarray]"},
     __LINE__,
     reader_decode},
    {"get_frame",
     "Return (is_new, frame).\n"
     "\n"
     "        is_new=False means the frame in Redis hasn't changed since the last\n"
     "        call \xe2\x80\x94 the decode step is skipped entirely in that case.\n"
     "        frame is None when the key is missing or the producer hasn't started.\n"
     "        ",
     1,
     {"self"},
     {nullptr, "Tuple[bool, Optional[np.ndarray]]"},
     __LINE__,
     reader_get_frame},
    {"receive_metadata",
     "Return (is_new, frame, full_data_dict).\n"
     "\n"
     "        Like get_frame() but also returns the full parsed payload (meta +\n"
     "        result fields) for containers that need inference results from upstream.\n"
     "        ",
     1,
     {"self"},
     {nullptr, "Tuple[bool, Optional[np.ndarray], Optional[Dict[str, Any]]]"},
     __LINE__,
     reader_receive_metadata},
};

}  // namespace lumo
