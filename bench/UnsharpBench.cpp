// Unsharp mask timings: the straightforward reference, the fast path on 1,
// 2 and all threads (and over picture sizes, for how it scales), and
// OpenCV's Gaussian unsharp mask as a peer.
#include "filters/FastBlur.h"
#include "filters/PixelMemory.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Pixel memory as the program allocates its pictures (huge pages where offered).
class Pixels {
public:
    explicit Pixels(std::size_t n) : n_(n), p_(static_cast<std::uint8_t*>(filters::AllocatePixelMemory(n))) {}
    Pixels(const Pixels& o) : Pixels(o.n_) { std::memcpy(p_, o.p_, n_); }
    Pixels(Pixels&& o) noexcept : n_(o.n_), p_(o.p_) { o.p_ = nullptr; }
    Pixels& operator=(const Pixels&) = delete;
    ~Pixels() { filters::FreePixelMemory(p_, n_); }
    std::uint8_t* data() const { return p_; }
    std::uint8_t& operator[](std::size_t i) { return p_[i]; }

private:
    std::size_t n_;
    std::uint8_t* p_;
};

struct Picture {
    int width, height;
    std::int64_t stride;
    Pixels bytes;
};

// Photograph-like content: smooth gradients with fine noise.
const Picture& Sample(int width, int height)
{
    static std::vector<Picture> cache;
    for (const Picture& p : cache)
        if (p.width == width && p.height == height)
            return p;
    const std::int64_t stride = (3 * std::int64_t(width) + 3) & ~std::int64_t(3);
    Picture p{width, height, stride, Pixels(std::size_t(stride * height))};
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int v = 128 + int(90.0 * ((x * (c + 1)) % 997) / 997.0 - 45 + 40.0 * ((y * 3) % 701) / 701.0) +
                              noise(rng);
                p.bytes[std::size_t(y * p.stride + 3 * x + c)] = std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    cache.push_back(std::move(p));
    return cache.back();
}

int AllCores() { return filters::AvailableCores(); }

// Arguments: width, height, sigma x 10, threads (0 = all cores).
void Reference(benchmark::State& state)
{
    const Picture& p = Sample(int(state.range(0)), int(state.range(1)));
    const float sigma = float(state.range(2)) / 10.0f;
    Pixels work = p.bytes;
    for (auto _ : state) {
        // As the definition has it: a saved copy, the blur, the combination.
        Pixels saved = work;
        filters::GaussianBlurReference(work.data(), p.width, p.height, p.stride, sigma);
        filters::CombineUnsharpMask(saved.data(), work.data(), p.width, p.height, p.stride, 50, 0);
        benchmark::DoNotOptimize(work.data());
    }
}

void Fast(benchmark::State& state)
{
    const Picture& p = Sample(int(state.range(0)), int(state.range(1)));
    const float sigma = float(state.range(2)) / 10.0f;
    const int threads = state.range(3) ? int(state.range(3)) : AllCores();
    filters::SetThreadCount(threads);
    Pixels work = p.bytes;
    // Work memory is kept between calls, as in the window: warm it first.
    filters::FastUnsharpMask(work.data(), p.width, p.height, p.stride, sigma, 50, 0);
    for (auto _ : state) {
        filters::FastUnsharpMask(work.data(), p.width, p.height, p.stride, sigma, 50, 0);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetLabel(filters::InstructionSetName(filters::ActiveInstructionSet()));
    filters::SetThreadCount(0);
}

#ifdef HAVE_OPENCV
void OpenCv(benchmark::State& state)
{
    const Picture& p = Sample(int(state.range(0)), int(state.range(1)));
    const double sigma = double(state.range(2)) / 10.0;
    const int threads = state.range(3) ? int(state.range(3)) : AllCores();
    cv::setNumThreads(threads);
    const cv::Mat src(p.height, p.width, CV_8UC3, const_cast<std::uint8_t*>(p.bytes.data()), std::size_t(p.stride));
    cv::Mat blurred, out;
    for (auto _ : state) {
        cv::GaussianBlur(src, blurred, cv::Size(0, 0), sigma);
        cv::addWeighted(src, 1.5, blurred, -0.5, 0, out);
        benchmark::DoNotOptimize(out.data);
    }
}
#endif

const int kSigmas[] = {10, 25, 50, 200, 500, 2000, 5120};  // sigma x 10

void Sizes(benchmark::internal::Benchmark* b, bool withThreads, bool peer)
{
    for (auto [w, h] : {std::pair{512, 384}, std::pair{4000, 3000}})
        for (int s : kSigmas) {
            // One peer run at large sigma on the large picture takes minutes.
            if (peer && w == 4000 && s > 500)
                continue;
            if (withThreads)
                for (int t : {1, 2, 0})
                    b->Args({w, h, s, t});
            else
                b->Args({w, h, s, 1});
        }
    b->ArgNames({"w", "h", "sigma10", "threads"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
    b->MinTime(0.3);
}

// How the fast path scales with threads over picture sizes, at one sigma
// (its cost does not depend on sigma).
void Scaling(benchmark::State& state) { Fast(state); }

void ScalingSizes(benchmark::internal::Benchmark* b)
{
    for (auto [w, h] : {std::pair{16, 12}, std::pair{64, 48}, std::pair{160, 120}, std::pair{320, 240},
                        std::pair{512, 384}, std::pair{1024, 768}, std::pair{2000, 1500}, std::pair{4000, 3000}})
        for (int t : {1, 2, 0})
            b->Args({w, h, 50, t});
    b->ArgNames({"w", "h", "sigma10", "threads"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
    b->MinTime(0.3);
}

// The cost a pixel over square sizes on one thread at sigma 2, the round
// sizes beside those that leave lanes over beside whole groups (224 is a
// common model input): no size may cost much more a pixel than its
// neighbours. The counter is nanoseconds a pixel.
void Square(benchmark::State& state)
{
    Fast(state);
    // Billions of pixels a second, inverted: nanoseconds a pixel.
    state.counters["ns_per_pixel"] = benchmark::Counter(double(state.range(0)) * double(state.range(1)) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void SquareSizes(benchmark::internal::Benchmark* b)
{
    for (int n : {64, 80, 96, 100, 112, 128, 160, 192, 200, 224, 256, 300, 384, 500, 512})
        b->Args({n, n, 20, 1});
    b->ArgNames({"w", "h", "sigma10", "threads"});
    b->Unit(benchmark::kMicrosecond);
    b->UseRealTime();
    b->MinTime(0.2);
}

BENCHMARK(Reference)->Apply([](auto* b) { Sizes(b, false, false); });
BENCHMARK(Fast)->Apply([](auto* b) { Sizes(b, true, false); });
BENCHMARK(Scaling)->Apply(ScalingSizes);
BENCHMARK(Square)->Apply(SquareSizes);
#ifdef HAVE_OPENCV
BENCHMARK(OpenCv)->Apply([](auto* b) { Sizes(b, true, true); });
#endif

}  // namespace

BENCHMARK_MAIN();
