// The operations of FrameReader: construction, payload read, duplicate check,
// decode, and the two public retrieval operations.
#pragma once

#include "function.hpp"

namespace lumo {

constexpr int kReaderOperationCount = 6;

// In class order: __init__, _read_raw, _is_new, _decode, get_frame, receive_metadata.
extern const OperationSpec kReaderOperations[kReaderOperationCount];

extern const char kReaderClassDoc[];
extern const char kReaderSourceFile[];

}  // namespace lumo
