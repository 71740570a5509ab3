// Where a baseline JPEG's restart intervals lie, found without decoding anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

// One entropy-coded segment: the bytes between two restart markers (or the scan's start and end).
struct Segment {
    size_t begin;
    size_t end;
};

struct ScanLayout {
    unsigned height = 0;
    unsigned width = 0;
    unsigned components = 0;
    // pixel rows that one restart interval covers (whole MCU rows)
    unsigned interval_rows = 0;
    // everything before the SOS marker, with the frame height at sof_height_at
    size_t header_end = 0;
    size_t sof_height_at = 0;
    size_t sos_begin = 0;
    size_t sos_end = 0;
    std::vector<Segment> segments;
};

// Fills layout when data is one baseline Huffman-coded 8-bit scan of 1 or 3 components whose
// restart interval is a whole number of MCU rows and whose every interval is present; answers
// false for anything else (the caller decodes such a frame whole).
bool find_scan_layout(const uint8_t *data, size_t size, ScanLayout &layout);

}  // namespace lumo
