#include "filters/FastBlur.h"

#include "filters/LaneKernel.h"
#include "filters/PixelMemory.h"
#include "filters/RecursiveGaussian.h"
#include "filters/ThreadPool.h"
#include "filters/UnsharpMask.h"

#include <emmintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace filters {

namespace {

std::atomic<int> requestedThreads{0};
std::atomic<int> forcedSet{-1};

bool Supported(InstructionSet set)
{
    switch (set) {
    case InstructionSet::Scalar:
    case InstructionSet::Sse2: return true;
    case InstructionSet::Avx2: return __builtin_cpu_supports("avx2");
    case InstructionSet::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

// Lanes of one kernel call and the function, for a set.
struct Kernel {
    int lanes;
    lanes::GroupFunction group;  // null: every lane goes through the scalar path
};

Kernel KernelFor(InstructionSet set)
{
    switch (set) {
    case InstructionSet::Scalar: break;
    case InstructionSet::Sse2: return {lanes::kSse2Lanes, lanes::Sse2Group()};
    case InstructionSet::Avx2: return {lanes::kAvx2Lanes, lanes::Avx2Group()};
    case InstructionSet::Avx512: return {lanes::kAvx512Lanes, lanes::Avx512Group()};
    }
    return {8, nullptr};
}

// Lanes [first, last) one at a time: the lanes left over beside whole groups.
// H: the history's type, float as defined or double when precise.
template <class H>
void ScalarLanes(const lanes::GroupArgs& a, int first, int last, H* w)
{
    const GaussianCoefficients& k = *a.k;
    auto step = [&k](double x, H h1, H h2, H h3) {
        return static_cast<H>(((k.B * x + k.a1 * h1) + k.a2 * h2) + k.a3 * h3);
    };
    const std::int64_t n = a.n;
    for (int lane = first; lane < last; ++lane) {
        const std::uint8_t* in = a.in + lane;
        H h1 = in[0], h2 = in[0], h3 = in[0];
        for (std::int64_t p = 0; p < n + 3; ++p) {
            const H v = step(in[(p < n ? p : n - 1) * a.inPitch], h1, h2, h3);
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
            const double u = in[(n - 1) * a.inPitch];
            // Forward values before position 0 are the first pixel's.
            const auto forward = [&](std::int64_t p) { return p >= 0 ? double(w[p]) : double(in[0]); };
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
        std::uint8_t* out = a.out + lane;
        const std::uint8_t* original = (a.original ? a.original : a.out) + lane;
        const std::ptrdiff_t originalPitch = a.original ? a.originalPitch : a.outPitch;
        for (std::int64_t p = n - 1; p >= 0; --p) {
            const H v = step(w[p], h1, h2, h3);
            h3 = h2;
            h2 = h1;
            h1 = v;
            const std::uint8_t blurred = sizeof(H) == sizeof(float) ? FloatToByte(float(v)) : DoubleToByte(double(v));
            out[p * a.outPitch] = a.mask ? UnsharpByte(original[p * originalPitch], blurred,
                                                       std::int32_t(a.mask->amount), std::int32_t(a.mask->threshold))
                                         : blurred;
        }
    }
}

// Lanes [0, count) at a.in / a.out: whole groups on the vector kernel, and
// the lanes left over padded to one more group in `spare` (2 x n x group
// lanes bytes): gathered, filtered, put back, so that no size falls to the
// scalar code, which is many times slower a lane. Each lane is filtered
// alone, so the padding changes no byte. Without a vector kernel every lane
// is scalar. `work` holds (n + 6) x group lanes doubles; the scalar lanes
// use it as floats, or as doubles when precise.
void FilterLanes(const Kernel& kernel, lanes::GroupArgs a, int count, void* work, std::uint8_t* spare)
{
    int lane = 0;
    if (kernel.group) {
        a.w = static_cast<double*>(work);
        for (; lane + kernel.lanes <= count; lane += kernel.lanes) {
            lanes::GroupArgs g = a;
            g.in += lane;
            g.out += lane;
            if (g.original)
                g.original += lane;
            kernel.group(g);
        }
        if (lane < count) {
            const std::size_t G = std::size_t(kernel.lanes), left = std::size_t(count - lane);
            const std::int64_t n = a.n;
            std::uint8_t* bytes = spare;  // the lanes' input, then their output
            std::uint8_t* original = spare + n * std::int64_t(G);  // the mask's saved bytes
            const std::uint8_t* saved = a.original ? a.original : a.out;
            const std::ptrdiff_t savedPitch = a.original ? a.originalPitch : a.outPitch;
            for (std::int64_t p = 0; p < n; ++p) {
                std::memcpy(bytes + p * std::int64_t(G), a.in + lane + p * a.inPitch, left);
                std::memset(bytes + p * std::int64_t(G) + left, 0, G - left);
                if (a.mask) {
                    std::memcpy(original + p * std::int64_t(G), saved + lane + p * savedPitch, left);
                    std::memset(original + p * std::int64_t(G) + left, 0, G - left);
                }
            }
            lanes::GroupArgs g = a;
            g.in = bytes;
            g.out = bytes;
            g.inPitch = g.outPitch = std::ptrdiff_t(G);
            g.original = a.mask ? original : nullptr;
            g.originalPitch = std::ptrdiff_t(G);
            kernel.group(g);
            for (std::int64_t p = 0; p < n; ++p)
                std::memcpy(a.out + lane + p * a.outPitch, bytes + p * std::int64_t(G), left);
        }
        return;
    }
    if (a.precise)
        ScalarLanes(a, 0, count, static_cast<double*>(work));
    else
        ScalarLanes(a, 0, count, static_cast<float*>(work));
}

// dst[c][r] = src[r][c] for a 16 x 16 tile of bytes.
void Transpose16(const std::uint8_t* src, std::ptrdiff_t srcPitch, std::uint8_t* dst, std::ptrdiff_t dstPitch)
{
    __m128i x[16];
    for (int r = 0; r < 16; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * srcPitch));
    // Four rounds of interleaving: bytes, then pairs, quads and eights.
    __m128i y[16];
    for (int i = 0; i < 8; ++i) {
        y[i] = _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
        y[i + 8] = _mm_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm_unpacklo_epi16(y[2 * i], y[2 * i + 1]);
        x[i + 8] = _mm_unpackhi_epi16(y[2 * i], y[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        y[i] = _mm_unpacklo_epi32(x[2 * i], x[2 * i + 1]);
        y[i + 8] = _mm_unpackhi_epi32(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm_unpacklo_epi64(y[2 * i], y[2 * i + 1]);
        x[i + 8] = _mm_unpackhi_epi64(y[2 * i], y[2 * i + 1]);
    }
    // After the four rounds output row c sits at a bit-reversed index.
    static constexpr int kOrder[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int c = 0; c < 16; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * dstPitch), x[kOrder[c]]);
}

// Transposes a rows x cols byte matrix: dst[c * dstPitch + r] = src[r * srcPitch + c].
void TransposeBytes(const std::uint8_t* src, std::ptrdiff_t srcPitch, std::uint8_t* dst, std::ptrdiff_t dstPitch,
                    std::int64_t rows, std::int64_t cols)
{
    std::int64_t r0 = 0;
    for (; r0 + 16 <= rows; r0 += 16) {
        std::int64_t c0 = 0;
        for (; c0 + 16 <= cols; c0 += 16)
            Transpose16(src + r0 * srcPitch + c0, srcPitch, dst + c0 * dstPitch + r0, dstPitch);
        for (std::int64_t c = c0; c < cols; ++c)
            for (std::int64_t r = r0; r < r0 + 16; ++r)
                dst[c * dstPitch + r] = src[r * srcPitch + c];
    }
    for (std::int64_t r = r0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            dst[c * dstPitch + r] = src[r * srcPitch + c];
}

// Work memory kept between calls: fresh pages for a large picture cost more
// than the filter itself. Grows as needed; shrinks when far too large.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
    ~Scratch() { FreePixelMemory(data_, size_); }

    std::uint8_t* Get(std::size_t bytes)
    {
        if (data_ && (bytes > size_ || bytes * 4 < size_)) {
            FreePixelMemory(data_, size_);
            data_ = nullptr;
        }
        if (!data_) {
            data_ = static_cast<std::uint8_t*>(AllocatePixelMemory(bytes));
            size_ = data_ ? bytes : 0;
        }
        return data_;
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Work memory kept between one thread's calls, so that calls from several
// threads run side by side; given back when the thread ends. (A call's
// tasks never call the filter, so no thread is in two calls at once.)
struct WorkSet {
    Scratch rows;  // the row pass's result, picture-sized
    std::vector<Scratch> perThread;
};

int ThreadsFor(std::int64_t pixels, int requested)
{
    int threads = requested > 0 ? requested : requestedThreads.load();
    if (threads <= 0)
        threads = AvailableCores();
    // A thread pays for itself from about 16 K pixels on (some 50 us of
    // work; handing it out costs a few).
    const std::int64_t useful = std::max<std::int64_t>(1, pixels / 16384);
    return int(std::min<std::int64_t>(threads, useful));
}

// The shape of one run: the kernel and coefficients, row blocks of G rows
// (each channel's bytes of a block make whole groups of lanes), column strips
// of 64 byte-lanes (their forward values stay in cache), and the work memory
// each thread needs.
struct Plan {
    Kernel kernel;
    GaussianCoefficients k;
    EdgeMatrix edges;  // the precise mode's
    std::int64_t W, H;
    std::int64_t srcStride, dstStride;  // the row buffer has the target's
    int C;            // channels in the rows
    int filtered;     // of which filtered: with four the fourth is carried
    bool keepFourth;
    std::int64_t rowBytes;
    std::int64_t blockRows, blocks;
    std::int64_t stripLanes, strips;
    // Per thread: forward values for one group, one transposed block, a
    // strip's fourth-channel bytes while the strip is filtered, and the
    // padded group of lanes left over.
    std::size_t wBytes, tBytes, kBytes, sBytes;
    std::size_t SpareAt() const { return wBytes + std::max(tBytes, kBytes); }
    std::size_t WorkBytes() const { return SpareAt() + sBytes; }
};

Plan MakePlan(std::int32_t width, std::int32_t height, std::int64_t srcStride, std::int64_t dstStride, float radius,
              const FilterOptions& options)
{
    Plan p{};
    p.kernel = KernelFor(ActiveInstructionSet());
    p.k = ComputeGaussianCoefficients(radius);
    if (options.history == History::Float64) {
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
    p.W = width;
    p.H = height;
    p.srcStride = srcStride;
    p.dstStride = dstStride;
    p.C = options.channels;
    p.keepFourth = p.C == 4;
    p.filtered = p.keepFourth ? 3 : p.C;
    p.rowBytes = p.C * p.W;
    p.blockRows = G;
    p.blocks = (p.H + p.blockRows - 1) / p.blockRows;
    p.stripLanes = std::max<std::int64_t>(64, G);
    p.strips = (p.rowBytes + p.stripLanes - 1) / p.stripLanes;
    const std::int64_t longest = std::max(p.W, p.H);
    p.wBytes = std::size_t((longest + 6) * G) * sizeof(double);
    p.tBytes = std::size_t(p.rowBytes * p.blockRows);
    p.kBytes = p.keepFourth ? std::size_t(p.stripLanes / 4 * p.H) : 0;
    p.sBytes = p.kernel.group ? std::size_t(2 * longest * G) : 0;
    return p;
}

// Rows: a block of rows, transposed as a byte matrix, puts the block's bytes
// of one position side by side (lane = channel x rows + row); they are
// filtered as lanes in place and transposed back into the row buffer. A
// fourth channel's lanes come last and are left as they are.
void FilterRows(const Plan& p, const lanes::GroupArgs& base, const std::uint8_t* source, std::uint8_t* rows,
                const std::vector<std::uint8_t*>& work, int threads)
{
    ProcessPool().Run(threads, p.blocks, [&](std::int64_t b, int t) {
        void* w = work[std::size_t(t)];
        std::uint8_t* T = work[std::size_t(t)] + p.wBytes;
        const std::int64_t r0 = b * p.blockRows;
        const std::int64_t count = std::min(p.blockRows, p.H - r0);
        TransposeBytes(source + r0 * p.srcStride, p.srcStride, T, count, count, p.rowBytes);
        lanes::GroupArgs a = base;
        a.in = T;
        a.out = T;
        a.inPitch = a.outPitch = p.C * count;
        a.n = p.W;
        FilterLanes(p.kernel, a, int(p.filtered * count), w, work[std::size_t(t)] + p.SpareAt());
        TransposeBytes(T, count, rows + r0 * p.dstStride, p.dstStride, p.rowBytes, count);
    });
}

// Columns: strips of adjacent bytes walk down together, from the row buffer
// into the target; the mask reads the source's bytes, which in place are
// the target's own, still the original when it reads them. A strip starts on
// a pixel, so its fourth channel sits at 3, 7, ...: those bytes are set
// aside from the source and put into the target.
void FilterColumns(const Plan& p, const lanes::GroupArgs& base, const std::uint8_t* rows, const std::uint8_t* source,
                   std::uint8_t* target, const std::vector<std::uint8_t*>& work, int threads, const lanes::Mask* mask)
{
    ProcessPool().Run(threads, p.strips, [&](std::int64_t s, int t) {
        void* w = work[std::size_t(t)];
        const std::int64_t x0 = s * p.stripLanes;
        const std::int64_t count = std::min(p.stripLanes, p.rowBytes - x0);
        std::uint8_t* kept = work[std::size_t(t)] + p.wBytes;
        const std::int64_t perRow = count / 4;
        if (p.keepFourth)
            for (std::int64_t y = 0; y < p.H; ++y)
                for (std::int64_t i = 0; i < perRow; ++i)
                    kept[y * perRow + i] = source[y * p.srcStride + x0 + 4 * i + 3];
        lanes::GroupArgs a = base;
        a.in = rows + x0;
        a.inPitch = p.dstStride;
        a.out = target + x0;
        a.outPitch = p.dstStride;
        a.original = source + x0;
        a.originalPitch = p.srcStride;
        a.n = p.H;
        a.mask = mask;
        FilterLanes(p.kernel, a, int(count), w, work[std::size_t(t)] + p.SpareAt());
        if (p.keepFourth)
            for (std::int64_t y = 0; y < p.H; ++y)
                for (std::int64_t i = 0; i < perRow; ++i)
                    target[y * p.dstStride + x0 + 4 * i + 3] = kept[y * perRow + i];
    });
}

bool RunOrThrow(const std::uint8_t* source, std::int64_t sourceStride, std::uint8_t* target, std::int64_t targetStride,
                std::int32_t width, std::int32_t height, float radius, const lanes::Mask* mask,
                const FilterOptions& options)
{
    if (!source || !target || width <= 0 || height <= 0)
        return true;
    const Plan p = MakePlan(width, height, sourceStride, targetStride, radius, options);

    thread_local WorkSet e;
    const int threads = ThreadsFor(p.W * p.H, options.threads);
    if (int(e.perThread.size()) < threads)
        e.perThread.resize(std::size_t(threads));
    std::uint8_t* rows = e.rows.Get(std::size_t(targetStride * p.H));
    std::vector<std::uint8_t*> work(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        work[std::size_t(t)] = e.perThread[std::size_t(t)].Get(p.WorkBytes());
    if (!rows || std::find(work.begin(), work.end(), nullptr) != work.end())
        return false;

    lanes::GroupArgs base{};
    base.k = &p.k;
    base.precise = options.history == History::Float64;
    base.edges = base.precise ? &p.edges : nullptr;
    FilterRows(p, base, source, rows, work, threads);
    FilterColumns(p, base, rows, source, target, work, threads, mask);
    return true;
}

// Everything that can fail (memory, threads) fails before the picture is written.
bool Run(const std::uint8_t* source, std::int64_t sourceStride, std::uint8_t* target, std::int64_t targetStride,
         std::int32_t width, std::int32_t height, float radius, const lanes::Mask* mask,
         const FilterOptions& options) noexcept
{
    if (options.channels != 1 && options.channels != 3 && options.channels != 4)
        return false;
    try {
        return RunOrThrow(source, sourceStride, target, targetStride, width, height, radius, mask, options);
    } catch (...) {
        return false;
    }
}

}  // namespace

const IsaRequest& RequestedInstructionSet()
{
    static const IsaRequest request = [] {
        IsaRequest r;
        const char* value = std::getenv("UNSHARP_ISA");
        if (!value)
            return r;
        r.given = true;
        static std::string why;
        for (InstructionSet set : {InstructionSet::Scalar, InstructionSet::Sse2, InstructionSet::Avx2,
                                   InstructionSet::Avx512})
            if (std::strcmp(value, InstructionSetName(set)) == 0) {
                r.set = set;
                r.usable = Supported(set);
                if (!r.usable)
                    why = std::string("UNSHARP_ISA: this processor has no ") + value;
                r.why = why.c_str();
                return r;
            }
        why = std::string("UNSHARP_ISA: '") + value + "' is none of scalar, sse2, avx2, avx512";
        r.why = why.c_str();
        return r;
    }();
    return request;
}

InstructionSet ActiveInstructionSet()
{
    const int forced = forcedSet.load();
    if (forced >= 0)
        return InstructionSet(forced);
    if (const IsaRequest& r = RequestedInstructionSet(); r.usable)
        return r.set;
    for (InstructionSet set : {InstructionSet::Avx512, InstructionSet::Avx2})
        if (Supported(set))
            return set;
    return InstructionSet::Sse2;
}

bool ForceInstructionSet(InstructionSet set)
{
    if (!Supported(set))
        return false;
    forcedSet = int(set);
    return true;
}

void UseBestInstructionSet() { forcedSet = -1; }

const char* InstructionSetName(InstructionSet set)
{
    switch (set) {
    case InstructionSet::Scalar: return "scalar";
    case InstructionSet::Sse2: return "sse2";
    case InstructionSet::Avx2: return "avx2";
    case InstructionSet::Avx512: return "avx512";
    }
    return "?";
}

int AvailableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void SetThreadCount(int threads) { requestedThreads = threads; }

int ThreadCount()
{
    const int t = requestedThreads.load();
    return t > 0 ? t : AvailableCores();
}

bool FastGaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                      float radius, const FilterOptions& options) noexcept
{
    return Run(pixels, stride, pixels, stride, width, height, radius, nullptr, options);
}

bool FastUnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                     float radius, std::int32_t amount, std::int32_t threshold, const FilterOptions& options) noexcept
{
    return FastUnsharpMaskInto(pixels, stride, pixels, stride, width, height, radius, amount, threshold, options);
}

bool FastGaussianBlurInto(const std::uint8_t* source, std::int64_t sourceStride, std::uint8_t* target,
                          std::int64_t targetStride, std::int32_t width, std::int32_t height, float radius,
                          const FilterOptions& options) noexcept
{
    return Run(source, sourceStride, target, targetStride, width, height, radius, nullptr, options);
}

bool FastUnsharpMaskInto(const std::uint8_t* source, std::int64_t sourceStride, std::uint8_t* target,
                         std::int64_t targetStride, std::int32_t width, std::int32_t height, float radius,
                         std::int32_t amount, std::int32_t threshold, const FilterOptions& options) noexcept
{
    const lanes::Mask mask{double(std::clamp(amount, -25600, 25600)), double(threshold)};
    return Run(source, sourceStride, target, targetStride, width, height, radius, &mask, options);
}

}  // namespace filters
