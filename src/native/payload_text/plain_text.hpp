// Where plain JSON string text ends: the first byte that JSON would not read as it is.
//
// A quote ends the text; a backslash (an escape), a control character (below 0x20) or a byte
// outside ASCII (0x80 and up: UTF-8 text is left to the JSON parser, which checks it) means
// that the text is not plain. The scan only reads, 64 bytes a step with SSE2 or AVX2.
#pragma once

#include <Python.h>

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMO_X86_SCAN 1
#endif

namespace lumo {

inline bool stops_text(unsigned char c) {
    return static_cast<signed char>(c) < 0x20 || c == '"' || c == '\\';
}

namespace scan_detail {

inline Py_ssize_t first_stop_from(const unsigned char *data, Py_ssize_t at, Py_ssize_t size) {
    while (at < size && !stops_text(data[at])) {
        ++at;
    }
    return at;
}

// Blocks checked branch-free, so that the compiler vectorises the loop where it can.
inline Py_ssize_t first_stop_blocks(const unsigned char *data, Py_ssize_t size) {
    constexpr Py_ssize_t kBlock = 1024;
    Py_ssize_t at = 0;
    for (; size - at >= kBlock; at += kBlock) {
        unsigned char any = 0;
        for (Py_ssize_t i = at; i < at + kBlock; ++i) {
            const unsigned char c = data[i];
            any |= static_cast<unsigned char>(static_cast<signed char>(c) < 0x20) |
                   static_cast<unsigned char>(c == '"') | static_cast<unsigned char>(c == '\\');
        }
        if (any) {
            break;
        }
    }
    return first_stop_from(data, at, size);
}

#ifdef LUMO_X86_SCAN
// One 16-byte lane: its stop bytes as a byte mask (0xff where a byte stops the text).
inline __m128i stop_lanes(__m128i v) {
    const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: 0x80 and up too
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_or_si128(below, _mm_or_si128(quote, slash));
}

inline Py_ssize_t first_stop_sse2(const unsigned char *data, Py_ssize_t size) {
    Py_ssize_t at = 0;
    for (; size - at >= 64; at += 64) {
        const auto *p = reinterpret_cast<const __m128i *>(data + at);
        const __m128i any = _mm_or_si128(
            _mm_or_si128(stop_lanes(_mm_loadu_si128(p)), stop_lanes(_mm_loadu_si128(p + 1))),
            _mm_or_si128(stop_lanes(_mm_loadu_si128(p + 2)), stop_lanes(_mm_loadu_si128(p + 3))));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
    }
    return first_stop_from(data, at, size);
}

__attribute__((target("avx2"))) inline __m256i stop_lanes_avx2(__m256i v) {
    const __m256i below = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    return _mm256_or_si256(below, _mm256_or_si256(quote, slash));
}

__attribute__((target("avx2"))) inline Py_ssize_t first_stop_avx2(const unsigned char *data,
                                                                  Py_ssize_t size) {
    Py_ssize_t at = 0;
    for (; size - at >= 128; at += 128) {
        const auto *p = reinterpret_cast<const __m256i *>(data + at);
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(stop_lanes_avx2(_mm256_loadu_si256(p)),
                                            stop_lanes_avx2(_mm256_loadu_si256(p + 1))),
                            _mm256_or_si256(stop_lanes_avx2(_mm256_loadu_si256(p + 2)),
                                            stop_lanes_avx2(_mm256_loadu_si256(p + 3))));
        if (_mm256_movemask_epi8(any) != 0) {
            break;
        }
    }
    return first_stop_from(data, at, size);
}
#endif

}  // namespace scan_detail

// The index of the first byte of data[0, size) that stops plain text; size if none does.
inline Py_ssize_t first_stop(const unsigned char *data, Py_ssize_t size) {
#ifdef LUMO_X86_SCAN
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2 ? scan_detail::first_stop_avx2(data, size)
                    : scan_detail::first_stop_sse2(data, size);
#else
    return scan_detail::first_stop_blocks(data, size);
#endif
}

}  // namespace lumo
