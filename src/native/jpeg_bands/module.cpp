// A JPEG with a restart marker at its MCU rows cut into bands that decode on their own: each band
// is a standalone JPEG (the header copied, the frame height patched, the markers renumbered) of
// its own intervals, decoded straight into its rows of the frame. Chroma upsampling makes the
// pixel row at each side of a band edge depend on the other band; a seam, the two intervals
// around the edge decoded on their own, gives those rows as the whole frame has them.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../frame_reader/exported.hpp"
#include "../frame_reader/fastcall.hpp"
#include "../frame_reader/functions_module.hpp"
#include "../frame_reader/refs.hpp"
#include "scan_layout.hpp"

namespace lumo {

namespace {

constexpr long kMaxBands = 64;

struct Band {
    size_t first;  // first interval decoded
    size_t last;   // one past the last interval decoded
    size_t size;
    char *out = nullptr;
};

size_t band_size(const ScanLayout &layout, const Band &band) {
    size_t n = layout.header_end + (layout.sos_end - layout.sos_begin) + 2;
    for (size_t s = band.first; s < band.last; ++s) {
        n += layout.segments[s].end - layout.segments[s].begin;
    }
    return n + 2 * (band.last - band.first - 1);
}

unsigned rows_of(const ScanLayout &layout, size_t intervals) {
    const size_t rows = intervals * layout.interval_rows;
    return rows < layout.height ? static_cast<unsigned>(rows) : layout.height;
}

void write_band(const uint8_t *data, const ScanLayout &layout, const Band &band) {
    char *o = band.out;
    std::memcpy(o, data, layout.header_end);
    const unsigned height = rows_of(layout, band.last) - rows_of(layout, band.first);
    o[layout.sof_height_at] = static_cast<char>(height >> 8);
    o[layout.sof_height_at + 1] = static_cast<char>(height & 0xFF);
    o += layout.header_end;
    std::memcpy(o, data + layout.sos_begin, layout.sos_end - layout.sos_begin);
    o += layout.sos_end - layout.sos_begin;
    for (size_t s = band.first; s < band.last; ++s) {
        if (s != band.first) {
            *o++ = static_cast<char>(0xFF);
            *o++ = static_cast<char>(0xD0 + (s - band.first - 1) % 8);
        }
        const Segment &seg = layout.segments[s];
        std::memcpy(o, data + seg.begin, seg.end - seg.begin);
        o += seg.end - seg.begin;
    }
    *o++ = static_cast<char>(0xFF);
    *o++ = static_cast<char>(0xD9);
}

PyObject *split(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "split() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    Exported data;
    if (!data.take(args[0])) {
        return nullptr;
    }
    const long wanted = PyLong_AsLong(args[1]);
    const long min_intervals = PyLong_AsLong(args[2]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    if (wanted < 1 || wanted > kMaxBands || min_intervals < 1) {
        PyErr_Format(PyExc_ValueError, "split(): bands must be within 1..%ld, got %ld", kMaxBands,
                     wanted);
        return nullptr;
    }
    ScanLayout layout;
    bool found;
    Py_BEGIN_ALLOW_THREADS;
    found = find_scan_layout(data.bytes(), static_cast<size_t>(data.size()), layout);
    Py_END_ALLOW_THREADS;
    const size_t intervals = layout.segments.size();
    const size_t count = found ? std::min<size_t>(wanted, intervals / min_intervals) : 0;
    if (count < 2) {
        Py_RETURN_NONE;
    }
    // the bands without context, then one seam of two intervals across each band edge
    std::vector<Band> bands;
    for (size_t k = 0; k < count; ++k) {
        bands.push_back({k * intervals / count, (k + 1) * intervals / count, 0});
    }
    for (size_t k = 1; k < count; ++k) {
        bands.push_back({bands[k].first - 1, bands[k].first + 1, 0});
    }
    Ref lists[2] = {Ref::steal(PyList_New(0)), Ref::steal(PyList_New(0))};
    if (!lists[0] || !lists[1]) {
        return nullptr;
    }
    for (size_t k = 0; k < bands.size(); ++k) {
        Band &band = bands[k];
        band.size = band_size(layout, band);
        Ref bytes =
            Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(band.size)));
        if (!bytes) {
            return nullptr;
        }
        band.out = PyBytes_AS_STRING(bytes.get());
        Ref item = Ref::steal(Py_BuildValue("(OII)", bytes.get(), rows_of(layout, band.first),
                                            rows_of(layout, band.last)));
        if (!item || PyList_Append(lists[k < count ? 0 : 1].get(), item.get()) != 0) {
            return nullptr;
        }
    }
    // the new bytes objects are seen by no one else until this returns
    Py_BEGIN_ALLOW_THREADS;
    for (const Band &band : bands) {
        write_band(data.bytes(), layout, band);
    }
    Py_END_ALLOW_THREADS;
    return Py_BuildValue("(IIIOO)", layout.height, layout.width, layout.interval_rows,
                         lists[0].get(), lists[1].get());
}

PyMethodDef methods[] = {
    {"split", fastcall(split), METH_FASTCALL,
     "split(data, bands, min_intervals) -> tuple[int, int, int, list, list] | None\n--\n\n"
     "Cut a baseline JPEG whose restart interval is whole MCU rows into at most bands standalone "
     "JPEGs of at least min_intervals intervals each: (height, width, interval_rows, bands, "
     "seams), each a list of (jpeg, first_row, end_row), where jpeg decodes rows "
     "first_row..end_row of the frame; a seam spans the interval on each side of a band edge. "
     "None when the frame cannot be cut into two bands or more."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def =
    functions_module("_jpeg_bands", "A JPEG cut at its restart markers into bands.", methods);

}  // namespace

}  // namespace lumo

extern "C" PyMODINIT_FUNC PyInit__jpeg_bands(void) {
    return PyModuleDef_Init(&lumo::module_def);
}
