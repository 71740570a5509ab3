#include "operations.hpp"

namespace lumo {

const char kOperationsFile[] = "src/native/frame_reader/operations.cpp";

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

// In class order; the line of each row is the one its traceback entries show.
constexpr OperationDef kOperationDefs[kOperationCount] = {
    OperationDef(kInit, run_init, __LINE__)
        .param("redis", "RedisWrapper")
        .param("redis_key", "str", Accepts::kExactStr)
        .param("data_manager", "LumoData")
        .param("encoder", "str", Accepts::kExactStr)
        .returns("None"),
    OperationDef(kReadRaw, run_read_raw, __LINE__)
        .returns("Optional[Dict]")
        .documented("Single Redis GET, returns the parsed JSON dict or None."),
    OperationDef(kIsNew, run_is_new, __LINE__)
        .param("raw", "Dict", Accepts::kExactDict)
        .returns("bool"),
    OperationDef(kDecode, run_decode, __LINE__)
        .param("raw", "Dict", Accepts::kExactDict)
        .returns("Optional[np.ndarray]"),
    OperationDef(kGetFrame, run_get_frame, __LINE__)
        .returns("Tuple[bool, Optional[np.ndarray]]")
        .documented(
            "Return (is_new, frame).\n"
            "\n"
            "        is_new=False means the frame in Redis hasn't changed since the last\n"
            "        call \xe2\x80\x94 the decode step is skipped entirely in that case.\n"
            "        frame is None when the key is missing or the producer hasn't started.\n"
            "        "),
    OperationDef(kReceiveMetadata, run_receive_metadata, __LINE__)
        .returns("Tuple[bool, Optional[np.ndarray], Optional[Dict[str, Any]]]")
        .documented(
            "Return (is_new, frame, full_data_dict).\n"
            "\n"
            "        Like get_frame() but also returns the full parsed payload (meta +\n"
            "        result fields) for containers that need inference results from upstream.\n"
            "        "),
};

constexpr bool rows_in_enum_order() {
    for (int i = 0; i < kOperationCount; ++i) {
        if (kOperationDefs[i].operation != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_enum_order(), "kOperationDefs rows must follow LUMO_OPERATIONS");

constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The constructor stores its parameters after self into the fields of the same
// name, in order (run_init), then the stream position.
constexpr bool init_params_are_the_first_fields() {
    const OperationDef &init = kOperationDefs[kInit];
    for (int i = 1; i < init.nparams; ++i) {
        if (!same_text(init.params[i].name, kFieldNames[i - 1] + 1)) {
            return false;
        }
    }
    return init.nparams - 1 == kEncoder + 1;
}
static_assert(init_params_are_the_first_fields(), "__init__ parameters must name LUMO_FIELDS");

}  // namespace lumo
