// The store client's native helpers for payloads: the frame text as a str in one checked
// copy, and a GET whose frame text the kernel lands straight in its str.
#include <Python.h>

#include "../frame_reader/fastcall.hpp"
#include "../frame_reader/functions_module.hpp"
#include "functions.hpp"

namespace lumo {

namespace {

// METH_FASTCALL without METH_KEYWORDS hands each function a bare argument array and its count, so
// each one checks nargs itself and callers must pass lead by position, as a fifth argument. The
// function objects Python builds point into this table rather than copying it, hence its static
// storage. The all-null row ends it.
PyMethodDef methods[] = {
    {"frame_text", fastcall(frame_text), METH_FASTCALL,
     "frame_text(data, start, end) -> tuple[str, int] | None\n--\n\n"
     "The JSON string text that starts at data[start] and its closing quote's index, searched "
     "up to end, when JSON reads those bytes as they are (printable ASCII, no backslash); else "
     "None."},
    {"get_value", fastcall(get_value), METH_FASTCALL,
     "get_value(sock, command, timeout, limit, lead=False) -> tuple\n--\n\n"
     "Send command (one GET) on the socket sock (on a duplicate of its descriptor, so that "
     "a close in another thread cannot hand the call another socket) and receive its reply within "
     "timeout seconds "
     "(None: no limit). Answers (0,) for a null; (1, value); (2, before, key_at, text, after) "
     "for a value whose frame text is plain, where value == before + text + after and the "
     "frame's key starts at before[key_at]; (3, received, seconds_left) for the Python reader "
     "to go on from; (4,) on a timeout; (5,) when the server or a close() closed the connection; "
     "(6,) for "
     "a bulk string without its CRLF; (7,) when bytes were waiting before the send. With lead, "
     "command is another command and then the GET: (9, first, answer) where first is that "
     "command's integer or its error's text and answer one of the above; (8,) when its reply "
     "was neither. Raises OSError for a failed system call."},
    {"same_value", fastcall(same_value), METH_FASTCALL,
     "same_value(data, start, end, prefix, text, suffix) -> bool\n--\n\n"
     "Whether data[start:end] is prefix + text + suffix byte for byte (text an ASCII str)."},
    {nullptr, nullptr, 0, nullptr},
};

// Static because the import machinery keeps using the definition after the init function has
// returned.
PyModuleDef module_def =
    functions_module("_payload_text", "The store client's native helpers for payloads.", methods);

}  // namespace

}  // namespace lumo

// The import system looks up PyInit_ followed by the module's name, so the leading underscore of
// _payload_text makes the double one here; renaming the module means renaming this symbol too.
extern "C" PyMODINIT_FUNC PyInit__payload_text(void) {
    // Multi-phase initialisation: this returns the definition, not a module, and the import
    // machinery then creates the module object from it.
    return PyModuleDef_Init(&lumo::module_def);
}
