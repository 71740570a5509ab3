// The marker walk behind the band split. Everything it does not know for sure leads to false:
// the whole-frame decode then sees the bytes and reports what is wrong with them.
#include "scan_layout.hpp"

#include <cstring>

namespace lumo {

namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDRI = 0xDD, kDHT = 0xC4;
constexpr uint8_t kRST0 = 0xD0;

unsigned be16(const uint8_t *p) {
    return (unsigned{p[0]} << 8) | p[1];
}

struct Frame {
    bool seen = false;
    unsigned max_h = 0;
    unsigned max_v = 0;
    unsigned restart_interval = 0;
};

// A start-of-frame segment (payload p of n bytes); only SOF0 and SOF1 with 8-bit samples.
bool read_frame(const uint8_t *p, size_t n, size_t at, Frame &frame, ScanLayout &layout) {
    if (frame.seen || n < 6 || p[0] != 8) {
        return false;
    }
    layout.height = be16(p + 1);
    layout.width = be16(p + 3);
    layout.components = p[5];
    layout.sof_height_at = at + 1;
    if (layout.height == 0 || layout.width == 0 ||
        (layout.components != 1 && layout.components != 3) || n != 6 + 3 * size_t{p[5]}) {
        return false;
    }
    for (unsigned c = 0; c < layout.components; ++c) {
        const unsigned h = p[7 + 3 * c] >> 4, v = p[7 + 3 * c] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) {
            return false;
        }
        frame.max_h = h > frame.max_h ? h : frame.max_h;
        frame.max_v = v > frame.max_v ? v : frame.max_v;
    }
    frame.seen = true;
    return true;
}

// The scan header: all the frame's components in one sequential scan of every coefficient
// (Ss 0, Se 63, no successive approximation).
bool read_scan(const uint8_t *p, size_t n, const ScanLayout &layout) {
    if (n < 1 || p[0] != layout.components || n != 4 + 2 * size_t{p[0]}) {
        return false;
    }
    const uint8_t *tail = p + 1 + 2 * p[0];
    return tail[0] == 0 && tail[1] == 63 && tail[2] == 0;
}

// The entropy-coded data from start: segments split at RST0..7 in order, up to EOI.
bool read_segments(const uint8_t *data, size_t size, size_t start, ScanLayout &layout) {
    size_t begin = start;
    size_t i = start;
    while (true) {
        const void *hit = std::memchr(data + i, 0xFF, size - i);
        if (hit == nullptr) {
            return false;
        }
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - data);
        if (i + 1 >= size) {
            return false;
        }
        const uint8_t m = data[i + 1];
        if (m == 0x00) {
            i += 2;
            continue;
        }
        if (m == kEOI) {
            layout.segments.push_back({begin, i});
            return true;
        }
        const uint8_t expected = static_cast<uint8_t>(kRST0 + layout.segments.size() % 8);
        if (m != expected) {
            return false;
        }
        layout.segments.push_back({begin, i});
        i += 2;
        begin = i;
    }
}

}  // namespace

bool find_scan_layout(const uint8_t *data, size_t size, ScanLayout &layout) {
    if (size < 4 || data[0] != 0xFF || data[1] != kSOI) {
        return false;
    }
    Frame frame;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) {
            return false;
        }
        const uint8_t m = data[pos + 1];
        const size_t length = be16(data + pos + 2);
        if (length < 2 || pos + 2 + length > size) {
            return false;
        }
        const uint8_t *p = data + pos + 4;
        const size_t n = length - 2;
        if (m == 0xC0 || m == 0xC1) {
            if (!read_frame(p, n, pos + 4, frame, layout)) {
                return false;
            }
        } else if (m == kDRI) {
            if (n != 2) {
                return false;
            }
            frame.restart_interval = be16(p);
        } else if (m == kSOS) {
            if (!frame.seen || frame.restart_interval == 0 || !read_scan(p, n, layout)) {
                return false;
            }
            // one block per MCU in a single-component scan, whatever its sampling factors
            const unsigned mcu_w = layout.components == 1 ? 8 : 8 * frame.max_h;
            const unsigned mcu_h = layout.components == 1 ? 8 : 8 * frame.max_v;
            const unsigned per_row = (layout.width + mcu_w - 1) / mcu_w;
            if (frame.restart_interval % per_row != 0) {
                return false;
            }
            const unsigned rows = frame.restart_interval / per_row;
            layout.interval_rows = rows * mcu_h;
            layout.header_end = pos;
            layout.sos_begin = pos;
            layout.sos_end = pos + 2 + length;
            if (!read_segments(data, size, layout.sos_end, layout)) {
                return false;
            }
            const size_t intervals =
                (layout.height + layout.interval_rows - 1) / layout.interval_rows;
            return layout.segments.size() == intervals;
        } else if ((m >= 0xC2 && m <= 0xCF && m != kDHT) || m == 0xDC || m < 0xC0 ||
                   (m >= kRST0 && m <= kEOI) || m == 0xFF) {
            // progressive, lossless, hierarchical, arithmetic-coded, DNL, or a stray marker
            return false;
        }
        pos += 2 + length;
    }
    return false;
}

}  // namespace lumo
