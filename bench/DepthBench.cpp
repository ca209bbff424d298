// The unsharp mask at 8 bits, 16 bits and in floats on one photograph-sized
// RGB picture, all cores (or --threads N), beside OpenCV's Gaussian unsharp
// mask on 16-bit and float pictures. Prints a Markdown table: the best of
// --repetitions runs (7) per cell, in milliseconds.
#include "filters/FastBlur.h"
#include "filters/PixelMemory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Memory as the programs allocate pictures (huge pages where offered).
template <class T>
class Buffer {
public:
    explicit Buffer(std::size_t count)
        : bytes_(count * sizeof(T)), p_(static_cast<T*>(filters::AllocatePixelMemory(bytes_)))
    {
        // Ending here means that data() never hands out null.
        if (!p_) {
            std::fprintf(stderr, "depth_bench: no memory for %zu bytes\n", bytes_);
            std::exit(1);
        }
    }
    // A copy would free the same block a second time.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { filters::FreePixelMemory(p_, bytes_); }
    T* data() const { return p_; }

private:
    // Has to stay declared before p_: members are initialised in this order, and the allocation
    // reads bytes_.
    std::size_t bytes_;
    T* p_;
};

// Takes the minimum, not the mean, because interruptions by other work can only lengthen a run.
double BestMs(int repetitions, const std::function<void()>& run)
{
    run();  // warms the work memory and the pool
    // Larger than any real time, so the first timed run replaces it; main keeps repetitions at 1
    // or more.
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 4000, height = 3000, threads = 0, repetitions = 7;
    // Options come in pairs of name and value, so the loop steps by two and leaves a last name
    // without a value unread.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--width")
            width = value;
        else if (option == "--height")
            height = value;
        else if (option == "--threads")
            threads = value;
        else if (option == "--repetitions")
            repetitions = std::max(1, value);
        else {
            std::fprintf(stderr, "depth_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Widened before multiplying, so that a large picture does not overflow int. The default size
    // gives 36,000,000 samples.
    const std::size_t n = std::size_t(width) * std::size_t(height) * 3;
    // Counts samples, 12,000 by default, which is also the 8-bit stride in bytes.
    const std::int64_t row = std::int64_t(width) * 3;
    Buffer<std::uint8_t> source8(n), target8(n);
    Buffer<std::uint16_t> source16(n), target16(n);
    Buffer<float> sourceF(n), targetF(n);
    // Photograph-like: smooth gradients with fine noise.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (std::size_t i = 0; i < n; ++i) {
        // Three neighbouring samples share a pixel. At the default width i = 12005 is pixel 4001,
        // so x = 1 and y = 1, and the base value is 60 + 150 % 140 = 70 before noise.
        const std::size_t x = (i / 3) % std::size_t(width), y = i / std::size_t(row);
        const int v = std::clamp(int(60 + (x * 97 + y * 53) % 140) + noise(rng), 0, 255);
        source8.data()[i] = std::uint8_t(v);
        // 257 spreads 0..255 over 0..65535. The second draw, shifted to 0..24, varies the low
        // bits; v is at most 199 + 12 = 211, so the sum stays at or below 54,251 and fits.
        source16.data()[i] = std::uint16_t(v * 257 + noise(rng) + 12);
        sourceF.data()[i] = float(v) / 255.0f;
    }
    filters::FilterOptions exact{filters::History::Float32, 3, threads};
    filters::FilterOptions precise{filters::History::Float64, 3, threads};
#ifdef HAVE_OPENCV
    // OpenCV takes 0 as a request to run without threading, so the "all cores" default has to
    // become a real count.
    cv::setNumThreads(threads > 0 ? threads : filters::AvailableCores());
    // Both wrap the source buffers without copying, and the default step fits because the rows are
    // packed.
    const cv::Mat cv16(height, width, CV_16UC3, source16.data()), cvF(height, width, CV_32FC3, sourceF.data());
    cv::Mat blurred, out;
    // The empty size lets OpenCV derive its kernel from sigma. 1.5 S - 0.5 B is S + 0.5 (S - B),
    // the same strength as amount 50: S = 100 and B = 80 give 110. blurred and out live outside
    // the lambda so that later runs reuse their memory.
    const auto opencv = [&](const cv::Mat& src, double sigma) {
        cv::GaussianBlur(src, blurred, cv::Size(0, 0), sigma);
        cv::addWeighted(src, 1.5, blurred, -0.5, 0, out);
    };
#endif
    std::printf("%d x %d RGB, %s threads, %s kernel; unsharp mask, amount 50; best of %d, ms\n\n", width, height,
                threads > 0 ? std::to_string(threads).c_str() : "all", filters::InstructionSetName(filters::ActiveInstructionSet()),
                repetitions);
    std::printf("| sigma | 8-bit | 8-bit precise | 16-bit | float | 16-bit / 8-bit | float / 8-bit |%s\n",
#ifdef HAVE_OPENCV
                " OpenCV 16U | OpenCV 32F | OpenCV 16U / ours | OpenCV 32F / ours |"
#else
                ""
#endif
    );
    std::printf("|---|---|---|---|---|---|---|%s\n",
#ifdef HAVE_OPENCV
                "---|---|---|---|"
#else
                ""
#endif
    );
    for (const float sigma : {1.0f, 5.0f, 20.0f, 100.0f}) {
        // Source and target are separate buffers, so each repetition filters the same input, not
        // the result of the run before.
        const double t8 = BestMs(repetitions, [&] {
            filters::FastUnsharpMaskInto(source8.data(), row, target8.data(), row, width, height, sigma, 50, 0, exact);
        });
        const double t8p = BestMs(repetitions, [&] {
            filters::FastUnsharpMaskInto(source8.data(), row, target8.data(), row, width, height, sigma, 50, 0, precise);
        });
        // Strides are passed in bytes, hence row * 2 here and row * 4 for floats.
        const double t16 = BestMs(repetitions, [&] {
            filters::FastUnsharpMaskInto(source16.data(), row * 2, target16.data(), row * 2, width, height, sigma, 50, 0,
                                         exact);
        });
        const double tF = BestMs(repetitions, [&] {
            filters::FastUnsharpMaskInto(sourceF.data(), row * 4, targetF.data(), row * 4, width, height, sigma, 50, 0,
                                         exact);
        });
        // The last two columns divide by the 8-bit time, so 2.00 means twice as slow as 8-bit.
        std::printf("| %g | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f |", double(sigma), t8, t8p, t16, tF, t16 / t8,
                    tF / t8);
#ifdef HAVE_OPENCV
        const double c16 = BestMs(repetitions, [&] { opencv(cv16, sigma); });
        const double cF = BestMs(repetitions, [&] { opencv(cvF, sigma); });
        // These ratios put OpenCV's time on top, so above 1 this filter is the faster one.
        std::printf(" %.1f | %.1f | %.2f | %.2f |", c16, cF, c16 / t16, cF / tF);
#endif
        std::printf("\n");
    }
    return 0;
}
