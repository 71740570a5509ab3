// Per-module state: the function type, interned names and shared constants.
//
// Everything an operation needs at call time lives here, so that the module
// namespace binds only its public names and a second load gets its own copy.
#pragma once

#include <Python.h>

#include <cstdint>

namespace lumo {

// Attribute, method and payload key names, interned once per load.
#define LUMO_INTERNED_NAMES(X) \
    X(_redis)                  \
    X(_redis_key)              \
    X(_data_manager)           \
    X(_encoder)                \
    X(_last_ts)                \
    X(_last_frame_id)          \
    X(_read_raw)               \
    X(_is_new)                 \
    X(_decode)                 \
    X(read_lumo_data)          \
    X(parse_lumo_data)         \
    X(get)                     \
    X(meta)                    \
    X(ts)                      \
    X(source)                  \
    X(frame_id)                \
    X(frame)                   \
    X(JPG)

// Every owned field, in struct order, for traverse and clear.
#define LUMO_STATE_FIELDS(X) \
    X(function_type)         \
    X(empty_text)            \
    X(subclass_note)         \
    X(read_kwnames)          \
    X(parse_kwnames)         \
    X(version_one)           \
    X(negative_pair)         \
    X(negative_triple)

struct Function;
struct OperationSpec;

// The reader's fields read on the repeat path, and its stages, by index.
enum ReaderField {
    kFieldRedis,
    kFieldRedisKey,
    kFieldLastTs,
    kFieldLastFrameId,
    kReaderFieldCount
};
enum ReaderStage { kStageReadRaw, kStageIsNew, kStageDecode, kReaderStageCount };

// What the generic lookup answered on one reader (see lookup.hpp). Borrowed
// pointers, trusted only while both versions still match.
struct PlainReader {
    const void *dict;
    uint64_t dict_version;
    const void *type;
    unsigned int type_version;
    PyObject *fields[kReaderFieldCount];
    Function *stages[kReaderStageCount];
};

constexpr int kPlainReaderSlots = 64;

struct ModuleState {
#define LUMO_DECLARE_FIELD(field) PyObject *field;
    LUMO_STATE_FIELDS(LUMO_DECLARE_FIELD)
#undef LUMO_DECLARE_FIELD
#define LUMO_DECLARE_NAME(name) PyObject *str_##name;
    LUMO_INTERNED_NAMES(LUMO_DECLARE_NAME)
#undef LUMO_DECLARE_NAME
    // Aliases of the names above (not owned), indexed by ReaderField / ReaderStage.
    PyObject *field_names[kReaderFieldCount];
    PyObject *stage_names[kReaderStageCount];
    const OperationSpec *stage_specs[kReaderStageCount];
    PlainReader plain_readers[kPlainReaderSlots];
};

inline ModuleState *module_state(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

}  // namespace lumo
