#include "filters/FastBlur.h"

#include "filters/FloatingPoint.h"
#include "filters/InstructionSets.h"
#include "filters/LaneKernel.h"
#include "filters/PixelMemory.h"
#include "filters/RecursiveGaussian.h"
#include "filters/ThreadPool.h"
#include "filters/Transpose.h"
#include "filters/UnsharpMask.h"

#include <emmintrin.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace filters {

namespace {

// Rows a block of the row pass takes: where a kernel's group holds whole
// rows of every filtered channel, one group a block; else a group a channel.
std::int64_t BlockRows(const Kernel& kernel, int filtered)
{
    return kernel.lanes % filtered == 0 ? kernel.lanes / filtered : kernel.lanes;
}

// The second-level cache of one core; 1 MiB where the system does not say.
std::int64_t CacheBytes()
{
    static const std::int64_t bytes = [] {
        const long b = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return b > 0 ? std::int64_t(b) : std::int64_t(1) << 20;
    }();
    return bytes;
}

// The row pass's kernel. On AVX-512 a group of eight vectors in flight is 64
// lanes, so a block is 64 rows and, with three channels, three groups long:
// 512 x 384 has 6 blocks for 15 threads. Six vectors in flight take a lane
// nearly as fast and make a block of 16 rows of three channels one group:
// four times the blocks, each a quarter as long. The estimate is the blocks'
// time shared among the threads plus one block, the most a thread runs past
// the others; eight-vector blocks of three channels slow down once a block
// and its forward values outgrow the core's cache. The costs below, in
// sixteenths, are measured (docs/performance.md, "Choices in the code").
Kernel RowKernelFor(InstructionSet set, std::int64_t width, std::int64_t height, int channels, int filtered,
                    std::int64_t sampleSize, int threads)
{
    const Kernel wide = KernelFor(set);
    if (set != InstructionSet::Avx512)
        return wide;
    const Kernel six{lanes::kAvx512SixLanes, lanes::Avx512SixGroups()};
    // In sixteenths of an eight-vector lane-step.
    const auto estimate = [&](const Kernel& k, std::int64_t cost) {
        const std::int64_t rows = BlockRows(k, filtered);
        const std::int64_t block = (filtered * rows + k.lanes - 1) / k.lanes * k.lanes * cost;
        const std::int64_t blocks = (height + rows - 1) / rows;
        return blocks * block / threads + (threads > 1 ? block : 0);
    };
    const std::int64_t wideWork = (width + 6) * wide.lanes * std::int64_t(sizeof(double)) +
                                  channels * width * wide.lanes * sampleSize;
    const std::int64_t wideCost = filtered == 3 && wideWork > CacheBytes() ? 18 : 16;
    return estimate(six, filtered == 3 ? 17 : 18) < estimate(wide, wideCost) ? six : wide;
}

// A sample at a byte address (the library checks the alignment; memcpy keeps
// this code free of the assumption).
template <class T>
T SampleAt(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void PutSample(std::uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// A history value as the sample it rounds to, and the mask on one sample.
template <class T, class H>
T Blurred(H v)
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return sizeof(H) == sizeof(float) ? FloatToByte(float(v)) : DoubleToByte(double(v));
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return DoubleToU16(double(v));
    else
        return float(v);
}

template <class T>
T Masked(T s, T b, const lanes::Mask& m)
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return UnsharpByte(s, b, std::int32_t(m.amount), std::int32_t(m.threshold));
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return UnsharpU16(s, b, std::int64_t(m.amount), std::int64_t(m.threshold));
    else
        return UnsharpFloat(s, b, m.amount, m.threshold);
}

// Lanes [first, last) one at a time: the lanes left over beside whole groups.
// H: the history's type, float as defined or double when precise.
template <class H, class T>
void ScalarLanes(const lanes::GroupArgs& a, int first, int last, H* w)
{
    const GaussianCoefficients& k = *a.k;
    auto step = [&k](double x, H h1, H h2, H h3) {
        return static_cast<H>(((k.B * x + k.a1 * h1) + k.a2 * h2) + k.a3 * h3);
    };
    const std::int64_t n = a.n;
    constexpr std::ptrdiff_t size = sizeof(T);
    for (int lane = first; lane < last; ++lane) {
        const std::uint8_t* in = a.in + lane * size;
        const auto x = [&](std::int64_t p) { return SampleAt<T>(in + p * a.inPitch); };
        H h1 = H(x(0)), h2 = H(x(0)), h3 = H(x(0));
        for (std::int64_t p = 0; p < n + 3; ++p) {
            const H v = step(double(x(p < n ? p : n - 1)), h1, h2, h3);
            w[p] = v;
            h3 = h2;
            h2 = h1;
            h1 = v;
        }
        h1 = w[n];
        h2 = w[n + 1];
        h3 = w[n + 2];
        if (a.edges && sizeof(H) == sizeof(double)) {
            // Even edges (the precise mode), as the reference has them.
            const double u = double(x(n - 1));
            // Forward values before position 0 are the first pixel's.
            const auto forward = [&](std::int64_t p) { return p >= 0 ? double(w[p]) : double(x(0)); };
            double from[3];
            for (int r = 0; r < 3; ++r) {
                double v = u;
                for (int j = 0; j < 3; ++j)
                    v += a.edges->m[r][j] * (forward(n - 1 - j) - u);
                from[r] = v;
            }
            h1 = H(from[0]);
            h2 = H(from[1]);
            h3 = H(from[2]);
        }
        std::uint8_t* out = a.out + lane * size;
        const std::uint8_t* original = (a.original ? a.original : a.out) + lane * size;
        const std::ptrdiff_t originalPitch = a.original ? a.originalPitch : a.outPitch;
        for (std::int64_t p = n - 1; p >= 0; --p) {
            const H v = step(w[p], h1, h2, h3);
            h3 = h2;
            h2 = h1;
            h1 = v;
            const T blurred = Blurred<T>(v);
            PutSample<T>(out + p * a.outPitch,
                         a.mask ? Masked<T>(SampleAt<T>(original + p * originalPitch), blurred, *a.mask) : blurred);
        }
    }
}

// A few bytes, the lanes of one position: in words, without a call, which
// cost a padded row block half as much again (docs/performance.md,
// "Choices in the code").
inline void CopyLanes(std::uint8_t* to, const std::uint8_t* from, std::int64_t bytes)
{
    if (bytes < 8) {
        for (std::int64_t i = 0; i < bytes; ++i)
            to[i] = from[i];
        return;
    }
    std::uint64_t word;
    for (std::int64_t i = 0; i + 8 <= bytes; i += 8) {
        std::memcpy(&word, from + i, 8);
        std::memcpy(to + i, &word, 8);
    }
    // The last word overlaps the one before: the same bytes again.
    std::memcpy(&word, from + bytes - 8, 8);
    std::memcpy(to + bytes - 8, &word, 8);
}

// The lanes left over beside whole groups, copied into one padded group in
// `spare` (2 x n x group lanes samples): their input, and the mask's saved
// samples. Copied as their rows are ready, when the kernel asks for them, so
// that a padded strip follows the row pass down like the others.
struct Gathered {
    const std::uint8_t* in;  // the lanes' first sample at position 0
    std::ptrdiff_t inPitch;
    const std::uint8_t* saved;  // the mask's, or null
    std::ptrdiff_t savedPitch;
    std::uint8_t* bytes;     // the group's input, then its output
    std::uint8_t* original;  // the group's saved samples
    std::int64_t group, left;  // bytes a position: the group's, the lanes'
    const std::atomic<std::int64_t>* ready;  // null: every position is there
    std::int64_t copied = 0;

    // The padding lanes are zeros (floats left from an earlier call could be
    // subnormal, which is slow to compute on).
    void Clear(std::int64_t n)
    {
        std::memset(bytes, 0, std::size_t(n * group));
        if (saved)
            std::memset(original, 0, std::size_t(n * group));
    }
    void CopyTo(std::int64_t last)
    {
        for (std::int64_t p = copied; p < last; ++p) {
            CopyLanes(bytes + p * group, in + p * inPitch, left);
            if (saved)
                CopyLanes(original + p * group, saved + p * savedPitch, left);
        }
        copied = std::max(copied, last);
    }
    static std::int64_t More(void* context, std::int64_t want) noexcept
    {
        auto& g = *static_cast<Gathered*>(context);
        g.CopyTo(lanes::WaitForPositions(*g.ready, want));
        return g.copied;
    }
};

// Lanes [0, count) at a.in / a.out: whole groups on the vector kernel, and
// the lanes left over padded to one more group in `spare` (see Gathered), so
// that no size falls to the scalar code, which is many times slower a lane.
// Each lane is filtered alone, so the padding changes no sample. Without a
// vector kernel every lane is scalar. `work` holds (n + 6) x group lanes
// doubles; the scalar lanes use it as floats, or as doubles when precise
// (always for the wider samples).
template <class T>
void FilterLanes(const Kernel& kernel, lanes::GroupArgs a, int count, void* work, std::uint8_t* spare)
{
    constexpr std::int64_t size = sizeof(T);
    int lane = 0;
    if (kernel.vector) {
        const lanes::GroupFunction group = kernel.Group<T>();
        a.w = static_cast<double*>(work);
        for (; lane + kernel.lanes <= count; lane += kernel.lanes) {
            lanes::GroupArgs g = a;
            g.in += lane * size;
            g.out += lane * size;
            if (g.original)
                g.original += lane * size;
            group(g);
        }
        if (lane < count) {
            const std::int64_t G = kernel.lanes * size;  // in bytes
            const std::uint8_t* saved = a.original ? a.original : a.out;
            Gathered gathered{a.in + lane * size,
                              a.inPitch,
                              a.mask ? saved + lane * size : nullptr,
                              a.original ? a.originalPitch : a.outPitch,
                              spare,
                              spare + a.n * G,
                              G,
                              (count - lane) * size,
                              a.ready};
            lanes::GroupArgs g = a;
            g.in = gathered.bytes;
            g.out = gathered.bytes;
            g.inPitch = g.outPitch = std::ptrdiff_t(G);
            g.original = a.mask ? gathered.original : nullptr;
            g.originalPitch = std::ptrdiff_t(G);
            gathered.Clear(a.n);
            if (a.ready) {
                g.more = &Gathered::More;
                g.moreContext = &gathered;
            } else {
                gathered.CopyTo(a.n);
            }
            group(g);
            for (std::int64_t p = 0; p < a.n; ++p)
                CopyLanes(a.out + lane * size + p * a.outPitch, gathered.bytes + p * G, gathered.left);
        }
        return;
    }
    // The scalar lanes read every position first.
    if (a.ready)
        lanes::WaitForPositions(*a.ready, a.n);
    if (a.precise || size > 1)
        ScalarLanes<double, T>(a, 0, count, static_cast<double*>(work));
    else
        ScalarLanes<float, T>(a, 0, count, static_cast<float*>(work));
}

// Work memory kept between calls: fresh pages for a large picture cost more
// than the filter itself. Grows as needed; shrinks when far too large.
// Given back to be kept for other threads (see AllocateWorkMemory).
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
    ~Scratch() { Release(); }

    void Release() noexcept
    {
        FreeWorkMemory(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t* Get(std::size_t bytes)
    {
        if (data_ && (bytes > size_ || bytes * 4 < size_)) {
            FreeWorkMemory(data_, size_);
            data_ = nullptr;
        }
        if (!data_) {
            data_ = static_cast<std::uint8_t*>(AllocateWorkMemory(bytes));
            size_ = data_ ? bytes : 0;
        }
        return data_;
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Work memory kept between one thread's calls, so that calls from several
// threads run side by side; given back when the thread ends or asks.
struct WorkSet {
    Scratch rows;  // the row pass's result, picture-sized
    std::vector<Scratch> perThread;
};

thread_local WorkSet keptWork;
// Whether this thread's call holds keptWork. A call's tasks never call the
// filter; should one ever, it gets work memory of its own, not the set its
// caller is using.
thread_local bool keptWorkInUse = false;

class WorkFor {
public:
    WorkFor() : kept_(!keptWorkInUse) { keptWorkInUse = true; }
    ~WorkFor()
    {
        if (kept_)
            keptWorkInUse = false;
    }
    WorkFor(const WorkFor&) = delete;
    WorkFor& operator=(const WorkFor&) = delete;
    WorkSet& Set() { return kept_ ? keptWork : own_; }

private:
    bool kept_;
    WorkSet own_;
};

int ThreadsFor(std::int64_t pixels, int requested)
{
    const int threads = requested > 0 ? requested : ThreadCount();
    // A thread pays for itself from about 4 K pixels on: workers join a call
    // within a few microseconds (docs/performance.md, "Choices in the code").
    const std::int64_t useful = std::max<std::int64_t>(1, pixels / 4096);
    return int(std::min<std::int64_t>(threads, useful));
}

constexpr std::int64_t kCacheLine = 64;

// The shape of one run: the kernel and coefficients, row blocks of G rows
// (each channel's samples of a block make whole groups of lanes), column
// strips of 64 sample-lanes (their forward values stay in cache), and the
// work memory each thread needs. Counts are in samples, strides and sizes
// in bytes.
//
// On several threads, where every target row starts at the same place in a
// cache line (a row stride of whole lines), the strips after the first
// start on a line, so that no two threads write one line of the target: the
// first strip is the samples up to the first line. (A large block from
// malloc starts 16 bytes into a line: 1920 x 1080 on 15 threads took 7 %
// longer than with the strips on its lines.) One thread has no line to share, and
// the one more strip would only cost it.
struct Plan {
    Kernel kernel, rowKernel;  // the columns', the rows'
    GaussianCoefficients k;
    EdgeMatrix edges;  // the precise mode's
    std::int64_t size;  // bytes per sample
    std::int64_t W, H;
    std::int64_t srcStride, dstStride;  // the row buffer has the target's
    int C;            // channels in the rows
    int filtered;     // of which filtered: with four the fourth is carried
    bool keepFourth;
    std::int64_t rowSamples;
    std::int64_t blockRows, blocks;
    std::int64_t stripLanes, strips;
    std::int64_t firstStrip;  // the first strip's lanes, up to a line
    // Per thread: forward values for one group, one transposed block, a
    // strip's fourth-channel samples while the strip is filtered, and the
    // padded group of lanes left over.
    std::size_t wBytes, tBytes, kBytes, sBytes;
    std::size_t SpareAt() const { return wBytes + std::max(tBytes, kBytes); }
    std::size_t WorkBytes() const { return SpareAt() + sBytes; }
};

Plan MakePlan(std::int32_t width, std::int32_t height, std::int64_t srcStride, const std::uint8_t* target,
              std::int64_t dstStride, float radius, std::int64_t sampleSize, bool precise, int threads,
              const FilterOptions& options)
{
    Plan p{};
    p.kernel = KernelFor(ActiveInstructionSet());
    p.k = ComputeGaussianCoefficients(radius);
    if (precise) {
        // Some 60 q steps to find; a caller's next call mostly has the same radius.
        thread_local double lastQ = 0;
        thread_local EdgeMatrix last{};
        if (p.k.q != lastQ) {
            last = ComputeEdgeMatrix(p.k);
            lastQ = p.k.q;
        }
        p.edges = last;
    }
    const int G = p.kernel.lanes;
    p.size = sampleSize;
    p.W = width;
    p.H = height;
    p.srcStride = srcStride;
    p.dstStride = dstStride;
    p.C = options.channels;
    p.keepFourth = p.C == 4;
    p.filtered = p.keepFourth ? 3 : p.C;
    p.rowSamples = p.C * p.W;
    p.rowKernel = RowKernelFor(ActiveInstructionSet(), p.W, p.H, p.C, p.filtered, p.size, threads);
    p.blockRows = BlockRows(p.rowKernel, p.filtered);
    p.blocks = (p.H + p.blockRows - 1) / p.blockRows;
    p.stripLanes = std::max<std::int64_t>(64, G);
    p.firstStrip = p.stripLanes;
    const std::int64_t toLine =
        (kCacheLine - std::int64_t(reinterpret_cast<std::uintptr_t>(target) % kCacheLine)) % kCacheLine;
    // A strip starts on a sample, and with a carried fourth channel on a pixel.
    const std::int64_t unit = p.size * (p.keepFourth ? 4 : 1);
    if (threads > 1 && dstStride % kCacheLine == 0 && toLine % unit == 0 && toLine > 0)
        p.firstStrip = toLine / p.size;
    p.strips = p.rowSamples <= p.firstStrip
                   ? 1
                   : 1 + (p.rowSamples - p.firstStrip + p.stripLanes - 1) / p.stripLanes;
    const std::int64_t longest = std::max(p.W, p.H);
    p.wBytes = std::size_t((longest + 6) * G) * sizeof(double);
    // Sized for the widest row blocks whichever kernel the rows take, so
    // that a thread's work memory serves its next call, or another thread
    // (see AllocateWorkMemory), in the same size.
    p.tBytes = std::size_t(p.rowSamples * std::max<std::int64_t>(p.blockRows, G) * p.size);
    p.kBytes = p.keepFourth ? std::size_t(p.stripLanes / 4 * p.H * p.size) : 0;
    p.sBytes = p.kernel.vector ? std::size_t(2 * longest * G * p.size) : 0;
    return p;
}

// Task i of n: the last block or strip, the one that may be ragged (its
// lanes padded to a group), is handed out first, so that it does not run
// alone at the end while the other threads wait.
std::int64_t RaggedFirst(std::int64_t i, std::int64_t n) { return i == 0 ? n - 1 : i - 1; }

// Rows: a block of rows, transposed as a matrix of samples, puts the block's
// samples of one position side by side (lane = channel x rows + row); they
// are filtered as lanes in place and transposed back into the row buffer. A
// fourth channel's lanes come last and are left as they are.
template <class T>
void FilterRowBlock(const Plan& p, const lanes::GroupArgs& base, const std::uint8_t* source, std::uint8_t* rows,
                    std::uint8_t* work, std::int64_t b)
{
    std::uint8_t* block = work + p.wBytes;
    const std::int64_t r0 = b * p.blockRows;
    const std::int64_t count = std::min(p.blockRows, p.H - r0);
    TransposeSamples<T>(source + r0 * p.srcStride, p.srcStride, block, count * p.size, count, p.rowSamples);
    lanes::GroupArgs a = base;
    a.in = block;
    a.out = block;
    a.inPitch = a.outPitch = p.C * count * p.size;
    a.n = p.W;
    FilterLanes<T>(p.rowKernel, a, int(p.filtered * count), work, work + p.SpareAt());
    TransposeSamples<T>(block, count * p.size, rows + r0 * p.dstStride, p.dstStride, p.rowSamples, count);
}

// Columns: strips of adjacent samples walk down together, from the row
// buffer into the target, as far as `ready` says the rows are done; the
// mask reads the source's samples, which in place are the target's own,
// still the original when it reads them: nothing is written before every
// row is read. A strip starts on a pixel, so its fourth channel sits at 3,
// 7, ...: those samples are set aside from the source and put into the
// target.
template <class T>
void FilterColumnStrip(const Plan& p, const lanes::GroupArgs& base, const std::uint8_t* rows,
                       const std::uint8_t* source, std::uint8_t* target, std::uint8_t* work, const lanes::Mask* mask,
                       const std::atomic<std::int64_t>& ready, std::int64_t s)
{
    const std::int64_t x0 = s == 0 ? 0 : p.firstStrip + (s - 1) * p.stripLanes;
    const std::int64_t count = std::min(s == 0 ? p.firstStrip : p.stripLanes, p.rowSamples - x0);
    std::uint8_t* kept = work + p.wBytes;
    const std::int64_t perRow = count / 4;
    const auto fourth = [&](std::int64_t i) { return (x0 + 4 * i + 3) * p.size; };
    if (p.keepFourth)
        for (std::int64_t y = 0; y < p.H; ++y)
            for (std::int64_t i = 0; i < perRow; ++i)
                std::memcpy(kept + (y * perRow + i) * p.size, source + y * p.srcStride + fourth(i), sizeof(T));
    lanes::GroupArgs a = base;
    a.in = rows + x0 * p.size;
    a.inPitch = p.dstStride;
    a.out = target + x0 * p.size;
    a.outPitch = p.dstStride;
    a.original = source + x0 * p.size;
    a.originalPitch = p.srcStride;
    a.n = p.H;
    a.mask = mask;
    a.ready = &ready;
    FilterLanes<T>(p.kernel, a, int(count), work, work + p.SpareAt());
    if (p.keepFourth)
        for (std::int64_t y = 0; y < p.H; ++y)
            for (std::int64_t i = 0; i < perRow; ++i)
                std::memcpy(target + y * p.dstStride + fourth(i), kept + (y * perRow + i) * p.size, sizeof(T));
}

// Rows done so far, from the top: blocks finish in any order, and the rows
// count once every block above them is done.
class RowsDone {
public:
    RowsDone(std::int64_t blocks, std::int64_t blockRows, std::int64_t height)
        : done_(std::size_t(blocks), 0), blockRows_(blockRows), height_(height)
    {
    }
    void Finished(std::int64_t block)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_[std::size_t(block)] = 1;
        while (next_ < std::int64_t(done_.size()) && done_[std::size_t(next_)])
            ++next_;
        ready_.store(std::min(height_, next_ * blockRows_), std::memory_order_release);
    }
    const std::atomic<std::int64_t>& Ready() const { return ready_; }

private:
    std::mutex mutex_;
    std::vector<char> done_;
    std::int64_t next_ = 0;
    const std::int64_t blockRows_, height_;
    std::atomic<std::int64_t> ready_{0};
};

// Both passes in one call to the pool: the row blocks are handed out first,
// then the column strips, which follow the finished rows down. A thread
// done with the rows goes on to the columns at once instead of waiting at a
// barrier for the last blocks; a strip waits only for rows being filtered,
// as every block was handed out before it.
template <class T>
void FilterBoth(const Plan& p, const lanes::GroupArgs& base, const std::uint8_t* source, std::uint8_t* rows,
                std::uint8_t* target, const std::vector<std::uint8_t*>& work, int threads, const lanes::Mask* mask)
{
    RowsDone rowsDone(p.blocks, p.blockRows, p.H);
    // The tasks do not throw: a row block that ended early would leave the
    // column strips waiting for it for ever.
    ProcessPool().Run(threads, p.blocks + p.strips, [&](std::int64_t task, int t) noexcept {
        const DefinedRounding rounding;
        std::uint8_t* w = work[std::size_t(t)];
        if (task < p.blocks) {
            const std::int64_t b = RaggedFirst(task, p.blocks);
            FilterRowBlock<T>(p, base, source, rows, w, b);
            rowsDone.Finished(b);
        } else {
            FilterColumnStrip<T>(p, base, rows, source, target, w, mask, rowsDone.Ready(),
                                 RaggedFirst(task - p.blocks, p.strips));
        }
    });
}

template <class T>
bool RunOrThrow(const std::uint8_t* source, std::int64_t sourceStride, std::uint8_t* target, std::int64_t targetStride,
                std::int32_t width, std::int32_t height, float radius, const lanes::Mask* mask,
                const FilterOptions& options)
{
    if (!source || !target || width <= 0 || height <= 0)
        return true;
    // The wider samples are always blurred in the precise mode.
    const bool precise = sizeof(T) > 1 || options.history == History::Float64;
    const int threads = ThreadsFor(std::int64_t(width) * height, options.threads);
    const Plan p =
        MakePlan(width, height, sourceStride, target, targetStride, radius, sizeof(T), precise, threads, options);

    WorkFor held;
    WorkSet& e = held.Set();
    if (int(e.perThread.size()) < threads)
        e.perThread.resize(std::size_t(threads));
    // The row buffer starts where the target does in a cache line, so that
    // a column strip reads the lines it writes (see MakePlan).
    std::uint8_t* rows = e.rows.Get(std::size_t(targetStride * p.H + kCacheLine));
    if (rows)
        rows += reinterpret_cast<std::uintptr_t>(target) % kCacheLine;
    std::vector<std::uint8_t*> work(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        work[std::size_t(t)] = e.perThread[std::size_t(t)].Get(p.WorkBytes());
    if (!rows || std::find(work.begin(), work.end(), nullptr) != work.end())
        return false;

    lanes::GroupArgs base{};
    base.k = &p.k;
    base.precise = precise;
    base.edges = precise ? &p.edges : nullptr;
    FilterBoth<T>(p, base, source, rows, target, work, threads, mask);
    return true;
}

}  // namespace

void ReleaseWorkMemory() noexcept
{
    if (!keptWorkInUse) {
        keptWork.rows.Release();
        keptWork.perThread.clear();
        keptWork.perThread.shrink_to_fit();
    }
    ReleaseKeptWorkMemory();
}

namespace {

// Everything that can fail (memory, threads) fails before the picture is written.
template <class T>
bool Run(const T* source, std::int64_t sourceStride, T* target, std::int64_t targetStride, std::int32_t width,
         std::int32_t height, float radius, const lanes::Mask* mask, const FilterOptions& options) noexcept
{
    if (options.channels != 1 && options.channels != 3 && options.channels != 4)
        return false;
    const DefinedRounding rounding;
    try {
        return RunOrThrow<T>(reinterpret_cast<const std::uint8_t*>(source), sourceStride,
                             reinterpret_cast<std::uint8_t*>(target), targetStride, width, height, radius, mask,
                             options);
    } catch (...) {
        return false;
    }
}

// The mask in the samples' own units: 16 bits scale the byte threshold by
// 257 (65535 / 255), floats by 1 / 255; their amount is not clamped.
template <class T>
lanes::Mask MaskFor(std::int32_t amount, std::int32_t threshold)
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return {double(std::clamp(amount, -25600, 25600)), double(threshold)};
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return {double(amount), double(threshold) * 257.0};
    else
        return {double(amount), double(threshold) / 255.0};
}

}  // namespace

bool FastGaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                      float radius, const FilterOptions& options) noexcept
{
    return Run<std::uint8_t>(pixels, stride, pixels, stride, width, height, radius, nullptr, options);
}

bool FastUnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                     float radius, std::int32_t amount, std::int32_t threshold, const FilterOptions& options) noexcept
{
    return FastUnsharpMaskInto(pixels, stride, pixels, stride, width, height, radius, amount, threshold, options);
}

template <class T>
bool FastGaussianBlurInto(const T* source, std::int64_t sourceStride, T* target, std::int64_t targetStride,
                          std::int32_t width, std::int32_t height, float radius, const FilterOptions& options) noexcept
{
    return Run<T>(source, sourceStride, target, targetStride, width, height, radius, nullptr, options);
}

template <class T>
bool FastUnsharpMaskInto(const T* source, std::int64_t sourceStride, T* target, std::int64_t targetStride,
                         std::int32_t width, std::int32_t height, float radius, std::int32_t amount,
                         std::int32_t threshold, const FilterOptions& options) noexcept
{
    const lanes::Mask mask = MaskFor<T>(amount, threshold);
    return Run<T>(source, sourceStride, target, targetStride, width, height, radius, &mask, options);
}

// The samples the filter takes.
template bool FastGaussianBlurInto(const std::uint8_t*, std::int64_t, std::uint8_t*, std::int64_t, std::int32_t,
                                   std::int32_t, float, const FilterOptions&) noexcept;
template bool FastGaussianBlurInto(const std::uint16_t*, std::int64_t, std::uint16_t*, std::int64_t, std::int32_t,
                                   std::int32_t, float, const FilterOptions&) noexcept;
template bool FastGaussianBlurInto(const float*, std::int64_t, float*, std::int64_t, std::int32_t, std::int32_t, float,
                                   const FilterOptions&) noexcept;
template bool FastUnsharpMaskInto(const std::uint8_t*, std::int64_t, std::uint8_t*, std::int64_t, std::int32_t,
                                  std::int32_t, float, std::int32_t, std::int32_t, const FilterOptions&) noexcept;
template bool FastUnsharpMaskInto(const std::uint16_t*, std::int64_t, std::uint16_t*, std::int64_t, std::int32_t,
                                  std::int32_t, float, std::int32_t, std::int32_t, const FilterOptions&) noexcept;
template bool FastUnsharpMaskInto(const float*, std::int64_t, float*, std::int64_t, std::int32_t, std::int32_t, float,
                                  std::int32_t, std::int32_t, const FilterOptions&) noexcept;

}  // namespace filters
