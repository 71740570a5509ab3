// One GET on a plain socket: sent, its reply received, and a payload's frame text landed
// straight in the str that holds it.
//
// The reply's first bytes are read into a small buffer: its header, and in a payload the
// members before the frame text. Once the frame's key is found there, the rest of the value
// is received into a new str as long as all of it, checked as plain text in one read-only pass
// and cut at the text's closing quote; the bytes after it (the closing members) are copied out.
// So the long text is copied once, by the kernel. Whatever this does not handle (an error
// reply, an unexpected type, a value over the limit, a header it does not read) is handed
// back with the bytes read so far, for the Python reader to go on from. A lead command may go
// ahead of the GET in the same send (the client cache's PTTL): its one-line reply is read
// from the same buffer and answered beside the GET's.
#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "../frame_reader/refs.hpp"
#include "functions.hpp"
#include "plain_text.hpp"
#include "socket_io.hpp"

namespace lumo {

namespace {

// the header and the members before the frame text: a few hundred bytes in a payload
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr char kFrameKey[] = "\"frame\"";
constexpr std::size_t kFrameKeyLength = sizeof(kFrameKey) - 1;
constexpr int kMaxLengthDigits = 18;

// what get_value answers, as the first item of its tuple
enum Outcome : long {
    kNull = 0,      // (0,): the key holds nothing
    kValue = 1,     // (1, value)
    kSplit = 2,     // (2, before, key_at, text, after): value == before + text + after
    kContinue = 3,  // (3, received, seconds_left): the Python reader goes on from there
    kTimeout = 4,   // (4,): no complete reply within the timeout
    kClosed = 5,    // (5,): the server closed the connection
    kNoCrlf = 6,    // (6,): a bulk string without its CRLF
    kStale = 7,     // (7,): the connection had bytes waiting before the GET was sent
    kBadLead = 8,   // (8,): the lead reply was no integer nor error line
    kLead = 9,      // (9, lead, answer): the lead's int or error text, and the GET's answer
};

PyObject *outcome(Outcome kind) {
    return Py_BuildValue("(l)", static_cast<long>(kind));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the frame text starts in value[0, size), after its key, the colon and the quote, as
// the payload parse reads them; 0 when the bytes there do not show it.
std::size_t text_start(const char *value, std::size_t size, std::size_t &key_at) {
    const void *found = memmem(value, size, kFrameKey, kFrameKeyLength);
    if (found == nullptr) {
        return 0;
    }
    key_at = static_cast<std::size_t>(static_cast<const char *>(found) - value);
    std::size_t at = key_at + kFrameKeyLength;
    for (const char token : {':', '"'}) {
        while (at < size && is_space(value[at])) {
            ++at;
        }
        if (at >= size || value[at] != token) {
            return 0;
        }
        ++at;
    }
    return at;
}

// A bulk string's length from its header line "$<digits>", or -1 for "$-1"; -2 for any
// other line, which the Python reader tells or refuses. The digits are read as hiredis reads
// them: no sign, no space, no leading zero ("$0" aside).
long long bulk_length(const char *line, std::size_t size) {
    if (size == 3 && std::memcmp(line, "$-1", 3) == 0) {
        return -1;
    }
    if (size < 2 || size > kMaxLengthDigits + 1 || line[0] != '$' || (size > 2 && line[1] == '0')) {
        return -2;
    }
    long long length = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return -2;
        }
        length = length * 10 + (line[i] - '0');
    }
    return length;
}

// The socket's own descriptor for the call: a duplicate, made while the GIL is held, so that
// a close() in another thread cannot hand the number to a new socket while this call reads
// it. A shutdown still reaches through (the connection is the same); closing the duplicate
// leaves the caller's socket as it was.
class CallDescriptor {
  public:
    CallDescriptor() noexcept = default;
    CallDescriptor(const CallDescriptor &) = delete;
    CallDescriptor &operator=(const CallDescriptor &) = delete;
    ~CallDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // False with an exception set, or with closed() true for a socket already closed.
    bool take(PyObject *sock) {
        Ref number = Ref::steal(PyObject_CallMethod(sock, "fileno", nullptr));
        if (!number) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "get_value() wants a socket, got %.80s",
                             Py_TYPE(sock)->tp_name);
            }
            return false;
        }
        const long fd = PyLong_AsLong(number.get());
        if (fd == -1 && PyErr_Occurred()) {
            return false;
        }
        if (fd < 0) {
            closed_ = true;  // Python's socket says -1 once closed
            return false;
        }
        if (fd > INT_MAX) {
            PyErr_Format(PyExc_ValueError, "get_value() wants a socket, got descriptor %ld", fd);
            return false;
        }
        fd_ = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            if (errno == EBADF) {
                closed_ = true;
                return false;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        return true;
    }

    int fd() const { return fd_; }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

// A call's I/O, run with the GIL released and resumed after a signal: ``step`` is called
// until it ends otherwise than interrupted, and the signal handlers run between tries.
template <class Step>
bool without_gil(Io &io, Step step) {
    for (;;) {
        Py_BEGIN_ALLOW_THREADS;
        io = step();
        Py_END_ALLOW_THREADS;
        if (io != Io::kInterrupted) {
            return true;
        }
        if (PyErr_CheckSignals() != 0) {
            return false;  // a handler raised (KeyboardInterrupt): the caller drops the link
        }
    }
}

// The Python exception or outcome for an I/O that did not finish.
PyObject *failed_io(Io io, const SocketIo &socket) {
    switch (io) {
        case Io::kTimeout:
            return outcome(kTimeout);
        case Io::kClosed:
            return outcome(kClosed);
        default:
            errno = socket.error();
            return PyErr_SetFromErrno(PyExc_OSError);
    }
}

constexpr long long kUnread = -3;      // the header line is not all here yet
constexpr long long kOther = -2;       // a header that the Python reader tells
constexpr long long kNullLength = -1;  // "$-1" or RESP3's "_"

// The reply's first bytes as they arrive: its header, and what of the value comes before the
// frame text. With a lead, the GET's reply follows one line of another command's (an integer
// or an error), which ``start`` skips once it is all in.
struct Head {
    Head(long long limit, bool lead) : limit(limit), lead(lead) {}

    const long long limit;  // a longer value is refused from its header, unread
    bool lead;              // the lead line is still to come
    char bytes[kFirstRead];
    std::size_t got = 0;
    std::size_t start = 0;   // where the GET's reply starts in bytes
    std::size_t header = 0;  // the header line's length with its CRLF, once it is read
    long long length = kUnread;
    std::size_t key_at = 0;
    std::size_t text_at = 0;  // where the frame text starts in the value, once seen; else 0
    bool bad_lead = false;    // a lead that is no line of an integer or an error

    const char *reply() const { return bytes + start; }
    std::size_t reply_got() const { return got - start; }

    // How many bytes the buffer should hold before the reading goes on elsewhere: no more
    // than it holds when what is here settles the course.
    std::size_t wanted() {
        if (lead && !read_lead()) {
            return bad_lead ? 0 : kFirstRead;
        }
        if (reply_got() == 0) {
            return kFirstRead;
        }
        if (reply()[0] != '$' && reply()[0] != '_') {
            return 0;  // a reply of another kind is the Python reader's from its first byte
        }
        if (length == kUnread && !read_header()) {
            return kFirstRead;
        }
        if (length < 0 || length > limit) {
            return 0;
        }
        const std::size_t total = start + header + static_cast<std::size_t>(length) + 2;
        if (got >= total) {
            return 0;
        }
        text_at = text_start(reply() + header, reply_got() - header, key_at);
        if (text_at != 0) {
            return 0;
        }
        return total < kFirstRead ? total : kFirstRead;
    }

    // Whether the lead line is all in (then ``start`` is past it); ``bad_lead`` when it
    // cannot be one.
    bool read_lead() {
        if (got == 0) {
            return false;
        }
        if (bytes[0] != ':' && bytes[0] != '-') {
            bad_lead = true;
            return false;
        }
        const auto *end = static_cast<const char *>(std::memchr(bytes, '\n', got));
        if (end == nullptr) {
            bad_lead = got >= kFirstRead;
            return false;
        }
        const auto size = static_cast<std::size_t>(end - bytes) + 1;
        if (size < 3 || end[-1] != '\r') {
            bad_lead = true;
            return false;
        }
        start = size;
        lead = false;
        return true;
    }

    bool read_header() {
        const auto *end = static_cast<const char *>(std::memchr(reply(), '\n', reply_got()));
        if (end == nullptr) {
            return false;
        }
        header = static_cast<std::size_t>(end - reply()) + 1;
        if (header < 3 || end[-1] != '\r') {
            length = kOther;
        } else if (header == 3 && reply()[0] == '_') {
            length = kNullLength;
        } else {
            length = bulk_length(reply(), header - 2);
        }
        return true;
    }
};

// The lead line bytes[0, start - 2) as Python sees it: an int, or an error's text as a str;
// None when it is neither (a malformed integer).
PyObject *lead_value(const Head &head) {
    const char *line = head.bytes + 1;
    const std::size_t size = head.start - 3;
    if (head.bytes[0] == '-') {
        return PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(size), "replace");
    }
    const std::size_t digits_at = size > 0 && line[0] == '-' ? 1 : 0;
    if (size == digits_at || size - digits_at > kMaxLengthDigits ||
        (line[digits_at] == '0' && size - digits_at > 1)) {
        Py_RETURN_NONE;
    }
    long long value = 0;
    for (std::size_t i = digits_at; i < size; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            Py_RETURN_NONE;
        }
        value = value * 10 + (line[i] - '0');
    }
    return PyLong_FromLongLong(digits_at ? -value : value);
}

PyObject *continue_in_python(const Head &head, const Deadline &deadline) {
    Ref bytes = Ref::steal(
        PyBytes_FromStringAndSize(head.reply(), static_cast<Py_ssize_t>(head.reply_got())));
    if (!bytes) {
        return nullptr;
    }
    if (deadline.none()) {
        return Py_BuildValue("(lOO)", static_cast<long>(kContinue), bytes.get(), Py_None);
    }
    return Py_BuildValue("(lOd)", static_cast<long>(kContinue), bytes.get(), deadline.left());
}

// The value's bytes: ``head`` (already received) and the rest from the socket.
PyObject *receive_value(SocketIo &socket, const char *head, std::size_t head_size,
                        std::size_t size) {
    Ref value = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!value) {
        return nullptr;
    }
    char *into = PyBytes_AS_STRING(value.get());
    std::memcpy(into, head, head_size);
    char crlf[2];
    std::size_t got = 0;
    Io io;
    if (!without_gil(io, [&] {
            return socket.receive_exact(into + head_size, size - head_size, crlf, 2, got);
        })) {
        return nullptr;
    }
    if (io != Io::kDone) {
        return failed_io(io, socket);
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        return outcome(kNoCrlf);
    }
    return Py_BuildValue("(lO)", static_cast<long>(kValue), value.get());
}

// The value whose frame text starts at value[text_at]: ``head`` holds what was received of
// it; the rest goes straight into the str.
PyObject *receive_split(SocketIo &socket, const char *head, std::size_t head_size, std::size_t size,
                        std::size_t key_at, std::size_t text_at) {
    const std::size_t room = size - text_at;  // the text and whatever follows it
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(room), 127));
    if (!text) {
        return nullptr;
    }
    // nobody else sees this str until it is checked: its bytes are written without the GIL
    char *into = static_cast<char *>(PyUnicode_DATA(text.get()));
    const std::size_t have = head_size - text_at;
    std::memcpy(into, head + text_at, have);
    char crlf[2];
    std::size_t got = 0;
    std::size_t stop = 0;
    Io io;
    if (!without_gil(io, [&] {
            const Io received = socket.receive_exact(into + have, room - have, crlf, 2, got);
            if (received == Io::kDone) {
                stop = static_cast<std::size_t>(first_stop(
                    reinterpret_cast<const unsigned char *>(into), static_cast<Py_ssize_t>(room)));
            }
            return received;
        })) {
        return nullptr;
    }
    if (io != Io::kDone) {
        return failed_io(io, socket);
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        return outcome(kNoCrlf);
    }
    if (stop == room || into[stop] != '"') {
        // not plain text (an escape, a control character, UTF-8) or no closing quote: the
        // whole value goes to the JSON parser
        Ref value = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!value) {
            return nullptr;
        }
        std::memcpy(PyBytes_AS_STRING(value.get()), head, text_at);
        std::memcpy(PyBytes_AS_STRING(value.get()) + text_at, into, room);
        return Py_BuildValue("(lO)", static_cast<long>(kValue), value.get());
    }
    Ref before = Ref::steal(PyBytes_FromStringAndSize(head, static_cast<Py_ssize_t>(text_at)));
    Ref after =
        Ref::steal(PyBytes_FromStringAndSize(into + stop, static_cast<Py_ssize_t>(room - stop)));
    if (!before || !after) {
        return nullptr;
    }
    // a new str held only here: the allocator shrinks its block where it lies
    PyObject *cut = text.release();
    if (PyUnicode_Resize(&cut, static_cast<Py_ssize_t>(stop)) != 0) {
        return nullptr;  // a failed resize released it
    }
    text = Ref::steal(cut);
    return Py_BuildValue("(lOnOO)", static_cast<long>(kSplit), before.get(),
                         static_cast<Py_ssize_t>(key_at), text.get(), after.get());
}

// The GET's outcome once the head is in: the value handed out, received or left to Python.
PyObject *get_outcome(SocketIo &socket, const Head &head, const Deadline &deadline) {
    const std::size_t got = head.reply_got();
    if (head.length == kNullLength) {
        return got == head.header ? outcome(kNull) : continue_in_python(head, deadline);
    }
    if (head.length < 0 || head.length > head.limit) {
        return continue_in_python(head, deadline);  // it tells the kind, or refuses
    }
    const auto size = static_cast<std::size_t>(head.length);
    const char *value = head.reply() + head.header;
    const std::size_t value_in_head = got - head.header;
    if (value_in_head >= size) {
        // all of it is here: the Python reader checks the rest (its CRLF, nothing after it)
        if (value_in_head == size + 2 && value[size] == '\r' && value[size + 1] == '\n') {
            Ref bytes = Ref::steal(PyBytes_FromStringAndSize(value, static_cast<Py_ssize_t>(size)));
            return bytes ? Py_BuildValue("(lO)", static_cast<long>(kValue), bytes.get()) : nullptr;
        }
        return continue_in_python(head, deadline);
    }
    if (head.text_at == 0) {
        return receive_value(socket, value, value_in_head, size);
    }
    return receive_split(socket, value, value_in_head, size, head.key_at, head.text_at);
}

}  // namespace

PyObject *get_value(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 4 && nargs != 5) {
        PyErr_Format(PyExc_TypeError, "get_value() takes 4 or 5 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "get_value() wants the command as bytes");
        return nullptr;
    }
    double timeout = -1;
    if (args[2] != Py_None) {
        timeout = PyFloat_AsDouble(args[2]);
        if (timeout == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (!(timeout >= 0)) {
            PyErr_SetString(PyExc_ValueError, "get_value() wants a timeout >= 0 or None");
            return nullptr;
        }
    }
    const long long limit = PyLong_AsLongLong(args[3]);
    if (limit == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    bool lead = false;
    if (nargs == 5) {
        const int truth = PyObject_IsTrue(args[4]);
        if (truth < 0) {
            return nullptr;
        }
        lead = truth != 0;
    }
    // the caller holds the command for the call: its bytes stay put without the GIL
    const char *command = PyBytes_AS_STRING(args[1]);
    const auto command_size = static_cast<std::size_t>(PyBytes_GET_SIZE(args[1]));

    CallDescriptor descriptor;
    if (!descriptor.take(args[0])) {
        return descriptor.closed() ? outcome(kClosed) : nullptr;
    }
    const int fd = descriptor.fd();

    // bytes already waiting mean a reply that was never read, or the server's goodbye
    pollfd pending{fd, POLLIN, 0};
    if (poll(&pending, 1, 0) > 0) {
        return outcome(kStale);
    }

    const Deadline deadline(timeout);
    SocketIo socket(fd, deadline);
    Head head(limit, lead);
    std::size_t sent = 0;
    Io io;
    if (!without_gil(io, [&] {
            Io step = socket.send_all(command, command_size, sent);
            while (step == Io::kDone) {
                const std::size_t wanted = head.wanted();
                if (head.got >= wanted) {
                    break;
                }
                step = socket.receive_some(head.bytes, wanted, head.got);
            }
            return step;
        })) {
        return nullptr;
    }
    if (io != Io::kDone) {
        return failed_io(io, socket);
    }
    if (!lead) {
        return get_outcome(socket, head, deadline);
    }
    if (head.lead) {
        return outcome(kBadLead);
    }
    Ref first = Ref::steal(lead_value(head));
    if (!first) {
        return nullptr;
    }
    if (first.get() == Py_None) {
        return outcome(kBadLead);
    }
    Ref answer = Ref::steal(get_outcome(socket, head, deadline));
    if (!answer) {
        return nullptr;
    }
    return Py_BuildValue("(lOO)", static_cast<long>(kLead), first.get(), answer.get());
}

}  // namespace lumo
