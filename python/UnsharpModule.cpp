// The Python module's core: numpy arrays in and out of the C library, the
// GIL released while it filters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unsharp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

std::string ShapeText(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// The library's sample type for an array's dtype: uint8, uint16 or float32
// in the machine's byte order. By kind and size, not identity: an array
// that came through pickle (multiprocessing, dask) has an equal dtype of its own.
unsharp_sample SampleType(const py::array& a, const char* name)
{
    const py::dtype d = a.dtype();
    const bool native = d.attr("isnative").cast<bool>();
    if (native && d.kind() == 'u' && d.itemsize() == 1)
        return UNSHARP_UINT8;
    if (native && d.kind() == 'u' && d.itemsize() == 2)
        return UNSHARP_UINT16;
    if (native && d.kind() == 'f' && d.itemsize() == 4)
        return UNSHARP_FLOAT32;
    throw py::value_error(std::string(name) + ": expected an array of dtype uint8, uint16 or float32" +
                          (native ? "" : " in the machine's byte order") + ", got " + std::string(py::str(py::object(d))));
}

// Channels of an array the filter takes: (H, W) is grey, (H, W, C) has C.
int Channels(const py::array& a, const char* name)
{
    SampleType(a, name);
    const bool grey = a.ndim() == 2;
    const bool colour = a.ndim() == 3 && (a.shape(2) == 1 || a.shape(2) == 3 || a.shape(2) == 4);
    if (!grey && !colour)
        throw py::value_error(std::string(name) + ": expected an array of shape (H, W), (H, W, 1), (H, W, 3) or (H, W, 4), got " +
                              ShapeText(a));
    if (a.shape(0) > std::numeric_limits<std::int32_t>::max() || a.shape(1) > std::numeric_limits<std::int32_t>::max())
        throw py::value_error(std::string(name) + ": the picture " + ShapeText(a) + " is too large");
    return grey ? 1 : int(a.shape(2));
}

// The distance from one row to the next in bytes; an axis of one element
// has no meaningful stride (numpy may report 0 for it), so a lone row's is
// its own length.
py::ssize_t RowStride(const py::array& a, int channels)
{
    return a.shape(0) == 1 ? py::ssize_t(channels) * a.shape(1) * a.itemsize() : a.strides(0);
}

// Pixels side by side and rows going down, as the library walks them, and
// wider samples aligned to their size.
bool Walkable(const py::array& a, int channels)
{
    const py::ssize_t size = a.itemsize();
    const bool pixels = a.shape(1) == 1 || a.strides(1) == channels * size;
    const bool packed = a.ndim() == 2 || a.shape(2) == 1 || a.strides(2) == size;
    const bool aligned = reinterpret_cast<std::uintptr_t>(a.data()) % std::uintptr_t(size) == 0 &&
                         RowStride(a, channels) % size == 0;
    return packed && pixels && aligned && RowStride(a, channels) >= py::ssize_t(channels) * a.shape(1) * size;
}

// Memory for large new arrays. An array's memory is given back here when
// the array goes, and the next call of about its size takes it again: a
// loop of calls then does not pay the kernel for fresh zeroed pages each
// time (a third of the filter's time for a 36 MB picture, 16 times the
// time of a 1024 x 1024 call on every core). A loop over pictures of one
// size needs one block kept, two sizes in turn two: at most kKept blocks,
// kKeptBytes in all, are kept (release_memory() gives them back); fresh
// ones are mapped with huge pages where the system offers them.
class Recycler {
public:
    static constexpr std::size_t kLarge = std::size_t(1) << 20;
    static constexpr std::size_t kKept = 2;
    static constexpr std::size_t kKeptBytes = std::size_t(512) << 20;

    void* Take(std::size_t bytes, std::size_t* size)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i < free_.size(); ++i)
                if (free_[i].size >= bytes && free_[i].size / 2 <= bytes) {
                    const Block b = free_[i];
                    free_.erase(free_.begin() + std::ptrdiff_t(i));
                    kept_ -= b.size;
                    *size = b.size;
                    return b.memory;
                }
        }
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            // What is kept may be what stands in the way.
            Release();
            memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (memory == MAP_FAILED)
            return nullptr;
        madvise(memory, bytes, MADV_HUGEPAGE);
        *size = bytes;
        return memory;
    }

    void Give(void* memory, std::size_t size)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKept && kept_ + size <= kKeptBytes) {
                free_.push_back({memory, size});
                kept_ += size;
                return;
            }
        }
        munmap(memory, size);
    }

    // Every kept block given back to the system.
    void Release()
    {
        std::vector<Block> blocks;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            blocks.swap(free_);
            kept_ = 0;
        }
        for (const Block& b : blocks)
            munmap(b.memory, b.size);
    }

private:
    struct Block {
        void* memory;
        std::size_t size;
    };
    std::mutex mutex_;
    std::vector<Block> free_;
    std::size_t kept_ = 0;
};

Recycler& Memory()
{
    static Recycler* recycler = new Recycler;  // never destroyed: arrays may outlive the module's teardown
    return *recycler;
}

// A new C-ordered array of `like`'s shape and dtype; large ones in recycled memory.
py::array NewArray(py::module_& numpy, const py::array& like)
{
    const std::size_t bytes = std::size_t(like.nbytes());
    if (bytes < Recycler::kLarge)
        return numpy.attr("empty")(numpy.attr("shape")(like), py::arg("dtype") = like.dtype());
    struct Owned {
        void* memory;
        std::size_t size;
    };
    std::size_t size = 0;
    void* memory = Memory().Take(bytes, &size);
    if (!memory)
        throw std::bad_alloc();
    auto* owned = new Owned{memory, size};
    const py::capsule base(owned, [](void* p) {
        auto* o = static_cast<Owned*>(p);
        Memory().Give(o->memory, o->size);
        delete o;
    });
    std::vector<py::ssize_t> shape(like.shape(), like.shape() + like.ndim());
    return py::array(like.dtype(), shape, memory, base);
}

struct Settings {
    bool mask;
    float radius;
    std::int32_t amount, threshold;
    unsigned flags;
    int threads;
};

void Check(unsharp_status status)
{
    if (status == UNSHARP_ERROR_MEMORY)
        throw std::bad_alloc();  // MemoryError
    if (status != UNSHARP_OK)
        throw py::value_error(std::string("unsharp: ") + unsharp_last_error());
}

bool Finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// `target` from `source` (the same array in place), the GIL released.
void Filter(const py::array& source, py::array& target, int channels, const Settings& s)
{
    const void* from = source.data();
    void* to = target.mutable_data();
    const unsharp_sample sample = SampleType(target, "out");
    const auto height = std::int32_t(target.shape(0)), width = std::int32_t(target.shape(1));
    const std::ptrdiff_t fromStride = RowStride(source, channels), toStride = RowStride(target, channels);
    // A daemon thread that comes back while the interpreter is exiting is
    // ended inside PyEval_RestoreThread by an unwind. That unwind would drop
    // the call's Python objects without the GIL, and through a destructor
    // (noexcept) end in std::terminate: such a thread waits here instead
    // for the process to end. The GIL is taken back in plain code, not in a
    // destructor, for the instant between the look and the taking.
    PyThreadState* const saved = PyEval_SaveThread();
    const unsharp_status status =
        s.mask ? unsharp_sharpen_samples(from, fromStride, to, toStride, width, height, channels, sample, s.radius,
                                         s.amount, s.threshold, s.flags, s.threads)
               : unsharp_blur_samples(from, fromStride, to, toStride, width, height, channels, sample, s.radius,
                                      s.flags, s.threads);
    if (Finalizing())
        for (;;)
            pause();
    PyEval_RestoreThread(saved);
    Check(status);
}

// Whether the bytes the two arrays span overlap. Worked out here rather than
// by numpy.shares_memory, which lets the GIL go: a daemon thread ended there
// while the interpreter exits would unwind through this call's objects.
bool Overlap(const py::array& a, const py::array& b)
{
    const auto span = [](const py::array& x) {
        auto low = reinterpret_cast<std::intptr_t>(x.data()), high = low;
        for (py::ssize_t d = 0; d < x.ndim(); ++d) {
            const std::intptr_t reach = std::intptr_t(x.strides(d)) * std::intptr_t(x.shape(d) - 1);
            (reach < 0 ? low : high) += reach;
        }
        return std::pair{low, high + std::intptr_t(x.itemsize())};
    };
    const auto [a0, a1] = span(a);
    const auto [b0, b1] = span(b);
    return a0 < b1 && b0 < a1;
}

// A C-ordered, aligned, writeable array of the same samples (the array
// itself when it is one).
py::array Packed(py::module_& numpy, const py::array& a)
{
    return numpy.attr("require")(a, py::none(), "CAW");
}

// In place, through a packed copy where the library cannot walk the strides.
void FilterInPlace(py::module_& numpy, py::array& out, int channels, const Settings& s)
{
    if (out.writeable() && Walkable(out, channels)) {
        Filter(out, out, channels, s);
    } else {
        py::array packed = Packed(numpy, out);
        Filter(packed, packed, channels, s);
        numpy.attr("copyto")(out, packed);
    }
}

py::array Run(const py::array& array, const py::object& outObject, const Settings& s)
{
    const int channels = Channels(array, "array");
    py::module_ numpy = py::module_::import("numpy");
    py::array out;
    if (outObject.is_none()) {
        // A new array in the library's own layout, written straight from the source.
        out = NewArray(numpy, array);
    } else {
        if (!py::isinstance<py::array>(outObject))
            throw py::type_error("out: expected a numpy array");
        out = py::reinterpret_borrow<py::array>(outObject);
        Channels(out, "out");
        if (SampleType(out, "out") != SampleType(array, "array"))
            throw py::value_error("out: expected dtype " + std::string(py::str(array.dtype())) + ", got " +
                                  std::string(py::str(out.dtype())));
        if (!out.writeable())
            throw py::value_error("out: the array is read-only");
        if (ShapeText(out) != ShapeText(array))
            throw py::value_error("out: expected shape " + ShapeText(array) + ", got " + ShapeText(out));
    }
    if (out.shape(0) == 0 || out.shape(1) == 0)
        return out;
    if (out.is(array)) {
        FilterInPlace(numpy, out, channels, s);
        return out;
    }
    const py::array source = Walkable(array, channels) ? array : Packed(numpy, array);
    if (Walkable(out, channels) && !Overlap(source, out)) {
        Filter(source, out, channels, s);
    } else {
        numpy.attr("copyto")(out, array);  // numpy buffers overlapping views itself
        FilterInPlace(numpy, out, channels, s);
    }
    return out;
}

// The library takes a 32-bit float: a double beyond its range is refused too.
float Radius(double radius)
{
    if (!std::isfinite(float(radius)))
        throw py::value_error("radius: expected a finite number within the range of a 32-bit float, got " +
                              py::str(py::float_(radius)).cast<std::string>());
    return float(radius);
}

std::int32_t Int32(long long v, const char* name)
{
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw py::value_error(std::string(name) + ": " + std::to_string(v) + " is outside the 32-bit range");
    return std::int32_t(v);
}

int Threads(long long threads)
{
    if (threads < 0 || threads > 1024)
        throw py::value_error("threads: expected 0 (every core) to 1024, got " + std::to_string(threads));
    return int(threads);
}

}  // namespace

PYBIND11_MODULE(_unsharp, m)
{
    m.doc() = "Recursive (IIR) Gaussian blur and unsharp mask on uint8, uint16 and float32 pictures, with exactly "
              "defined results.";
    m.attr("__version__") = unsharp_version();

    m.def(
        "sharpen",
        [](const py::array& array, double radius, long long amount, long long threshold, bool precise,
           long long threads, const py::object& out) {
            return Run(array, out,
                       {true, Radius(radius), Int32(amount, "amount"), Int32(threshold, "threshold"),
                        precise ? UNSHARP_PRECISE : 0u, Threads(threads)});
        },
        py::arg("array"), py::arg("radius") = 50.0, py::arg("amount") = 50, py::arg("threshold") = 0,
        py::arg("precise") = false, py::arg("threads") = 0, py::arg("out") = py::none(),
        R"doc(The unsharp mask; see unsharp.sharpen.)doc");

    m.def(
        "blur",
        [](const py::array& array, double radius, bool precise, long long threads, const py::object& out) {
            return Run(array, out, {false, Radius(radius), 0, 0, precise ? UNSHARP_PRECISE : 0u, Threads(threads)});
        },
        py::arg("array"), py::arg("radius"), py::arg("precise") = false, py::arg("threads") = 0,
        py::arg("out") = py::none(),
        R"doc(The blur; see unsharp.blur.)doc");

    m.def(
        "release_memory",
        [] {
            unsharp_release_memory();
            Memory().Release();
        },
        R"doc(Gives memory kept for the next call back; see unsharp.release_memory.)doc");
}
