// The reader's operations and fields, each declared once.
//
// LUMO_OPERATIONS and LUMO_FIELDS make the enums, the Python names and the
// declarations of the functions that run the operations (reader.cpp). Each
// operation's row in kOperationDefs (operations.cpp) gives its parameters, their
// type rules and annotations, its result annotation and its documentation.
#pragma once

#include <Python.h>

namespace lumo {

// (enum id, Python name, run function), in the order the class defines them.
#define LUMO_OPERATIONS(X)                   \
    X(kInit, "__init__", run_init)           \
    X(kReadRaw, "_read_raw", run_read_raw)   \
    X(kIsNew, "_is_new", run_is_new)         \
    X(kDecode, "_decode", run_decode)        \
    X(kGetFrame, "get_frame", run_get_frame) \
    X(kReceiveMetadata, "receive_metadata", run_receive_metadata)

// (enum id, Python name), in the order the constructor stores them.
#define LUMO_FIELDS(X)               \
    X(kRedis, "_redis")              \
    X(kRedisKey, "_redis_key")       \
    X(kDataManager, "_data_manager") \
    X(kEncoder, "_encoder")          \
    X(kLastTs, "_last_ts")           \
    X(kLastFrameId, "_last_frame_id")

#define LUMO_ENUM_ID(id, ...) id,
enum Operation { LUMO_OPERATIONS(LUMO_ENUM_ID) kOperationCount };
enum Field { LUMO_FIELDS(LUMO_ENUM_ID) kFieldCount };
#undef LUMO_ENUM_ID

#define LUMO_PYTHON_NAME(id, name, ...) name,
constexpr const char *kOperationNames[] = {LUMO_OPERATIONS(LUMO_PYTHON_NAME)};
constexpr const char *kFieldNames[] = {LUMO_FIELDS(LUMO_PYTHON_NAME)};
#undef LUMO_PYTHON_NAME

struct Function;

// Runs an operation on arguments already bound and checked (`argv[0]` is self).
using RunOperation = PyObject *(*)(Function *func, PyObject *const *argv);

#define LUMO_DECLARE_RUN(id, name, run) PyObject *run(Function *func, PyObject *const *argv);
LUMO_OPERATIONS(LUMO_DECLARE_RUN)
#undef LUMO_DECLARE_RUN

// What a parameter accepts. Only annotations that name a built-in type are
// enforced, and then exactly: no subclass, no None.
enum class Accepts { kAnything, kExactStr, kExactDict };

struct ParamDef {
    const char *name;
    const char *annotation;  // nullptr: not annotated
    Accepts accepts;
};

constexpr int kMaxParams = 5;

// One operation, built row by row with named steps:
//   OperationDef(kIsNew, run_is_new, __LINE__).param("raw", "Dict", Accepts::kExactDict)
struct OperationDef {
    Operation operation;
    const char *name;
    RunOperation run;
    int line;                      // of the row: where tracebacks point
    const char *doc = nullptr;     // nullptr: no documentation text
    const char *result = nullptr;  // annotation of the result
    int nparams = 1;               // self included
    bool typed = false;            // some parameter has a type rule
    ParamDef params[kMaxParams] = {{"self", nullptr, Accepts::kAnything}};

    constexpr OperationDef(Operation operation_, RunOperation run_, int line_)
        : operation(operation_), name(kOperationNames[operation_]), run(run_), line(line_) {}

    constexpr OperationDef param(const char *param_name, const char *annotation,
                                 Accepts accepts = Accepts::kAnything) const {
        OperationDef def = *this;
        def.params[def.nparams++] = ParamDef{param_name, annotation, accepts};
        def.typed = def.typed || accepts != Accepts::kAnything;
        return def;
    }
    constexpr OperationDef returns(const char *annotation) const {
        OperationDef def = *this;
        def.result = annotation;
        return def;
    }
    constexpr OperationDef documented(const char *text) const {
        OperationDef def = *this;
        def.doc = text;
        return def;
    }
};

// Indexed by Operation.
extern const OperationDef kOperationDefs[kOperationCount];

// The file that tracebacks name for the reader's operations: the one with the rows.
extern const char kOperationsFile[];

extern const char kReaderClassDoc[];

}  // namespace lumo
