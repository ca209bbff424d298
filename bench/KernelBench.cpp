// Every filter kernel this processor runs, forced one at a time, on the
// unsharp mask at four picture sizes on 1, 2 and all threads; each time also
// as a multiple of the floor of its vector width (the arithmetic alone, see
// FloorKernel.cpp: 12 lane-steps a pixel, 3 channels x 2 passes x 2
// directions, shared perfectly among the threads), and the default kernel
// beside the fastest, and OpenCV's Gaussian unsharp mask (GaussianBlur and
// addWeighted on the same picture and threads) where it is built with it:
// at the table's radius, and at sigma 1 in a table of its own. Prints
// Markdown tables; best of --repetitions (5). Last, each size as every core
// filtering pictures of its own on one thread: what the machine's shared
// caches and memory allow that many independent jobs, beside what the
// threads give one picture.
#include "filters/FastBlur.h"

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

double FloorScalar(std::int64_t steps);
double FloorSse2(std::int64_t steps);
double FloorAvx2(std::int64_t steps);
double FloorAvx512(std::int64_t steps);

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& run, int repetitions)
{
    run();
    double best = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

struct Kernel {
    filters::InstructionSet set;
    double (*floor)(std::int64_t);
    int lanes;           // doubles a vector
    double stepSeconds;  // one lane-step at the floor
};

volatile double sink;

// Seconds a picture with each of `cores` threads filtering its own, one
// thread a picture. The threads are made once and each has warmed up on its
// own copy of the picture before the clock runs: a new thread's first call
// takes fresh work memory, whose page faults are no part of the filter.
double IndependentSeconds(const std::vector<std::uint8_t>& source, int w, int h, int cores, int calls,
                          int repetitions)
{
    const filters::FilterOptions o{filters::History::Float32, 3, 1};
    std::barrier sync(cores + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < cores; ++i)
        threads.emplace_back([&] {
            const std::vector<std::uint8_t> own(source);
            std::vector<std::uint8_t> target(source.size());
            const auto run = [&] {
                for (int c = 0; c < calls; ++c)
                    filters::FastUnsharpMaskInto(own.data(), 3 * w, target.data(), 3 * w, w, h, 5.0f, 50, 0, o);
            };
            run();
            for (int r = 0; r < repetitions; ++r) {
                sync.arrive_and_wait();
                run();
                sync.arrive_and_wait();
            }
        });
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        sync.arrive_and_wait();
        const auto t0 = Clock::now();
        sync.arrive_and_wait();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    for (auto& t : threads)
        t.join();
    return best / (double(calls) * cores);
}

#ifdef HAVE_OPENCV
// OpenCV's unsharp mask of the same strength (amount 50: 1.5 S - 0.5 B).
double OpenCvSeconds(const std::vector<std::uint8_t>& source, int w, int h, double sigma, int threads, int calls,
                     int repetitions)
{
    cv::setNumThreads(threads);
    const cv::Mat src(h, w, CV_8UC3, const_cast<std::uint8_t*>(source.data()), std::size_t(3) * std::size_t(w));
    cv::Mat blurred, out;
    return Seconds(
               [&] {
                   for (int c = 0; c < calls; ++c) {
                       cv::GaussianBlur(src, blurred, cv::Size(0, 0), sigma);
                       cv::addWeighted(src, 1.5, blurred, -0.5, 0, out);
                   }
               },
               repetitions) /
           calls;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    int repetitions = 5;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::max(1, std::atoi(argv[i + 1]));
    if (filters::RequestedInstructionSet().given) {
        std::fprintf(stderr, "kernel_bench: unset UNSHARP_ISA; this benchmark forces each kernel itself\n");
        return 2;
    }
    std::vector<Kernel> kernels;
    const Kernel all[] = {{filters::InstructionSet::Scalar, FloorScalar, 1, 0},
                          {filters::InstructionSet::Sse2, FloorSse2, 2, 0},
                          {filters::InstructionSet::Avx2, FloorAvx2, 4, 0},
                          {filters::InstructionSet::Avx512, FloorAvx512, 8, 0}};
    for (Kernel k : all)
        if (filters::ForceInstructionSet(k.set)) {
            const std::int64_t steps = 4000000;
            k.stepSeconds = Seconds([&] { sink = k.floor(steps); }, repetitions) / (double(steps) * 8 * k.lanes);
            kernels.push_back(k);
        }
    filters::UseBestInstructionSet();
    const filters::InstructionSet best = filters::ActiveInstructionSet();
    const int cores = filters::AvailableCores();

    std::printf("Floor, ns a lane-step:");
    for (const Kernel& k : kernels)
        std::printf(" %s %.3f;", filters::InstructionSetName(k.set), k.stepSeconds * 1e9);
    std::printf(" default kernel %s, %d cores\n\n", filters::InstructionSetName(best), cores);
    std::printf("Unsharp mask (radius 5, amount 50), ms, and in brackets the multiple of the kernel's floor\n\n");
    std::printf("| picture | threads |");
    for (const Kernel& k : kernels)
        std::printf(" %s |", filters::InstructionSetName(k.set));
    std::printf(" default | default / fastest |");
    int columns = int(kernels.size()) + 2;
#ifdef HAVE_OPENCV
    std::printf(" OpenCV | OpenCV / default |");
    columns += 2;
#endif
    std::printf("\n|---|---|");
    for (int i = 0; i < columns; ++i)
        std::printf("---|");
    std::printf("\n");

    const int sizes[][2] = {{16, 12}, {160, 120}, {512, 384}, {4000, 3000}};
    std::string speedups;  // the default kernel, all cores against one thread
    std::string sigmaOne;   // the table at sigma 1, printed after
    std::string independent;  // pictures of their own on every core
    std::mt19937 rng(3);
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        const std::int64_t stride = 3 * std::int64_t(w);
        std::vector<std::uint8_t> source(std::size_t(stride * h)), target(source.size());
        for (auto& b : source)
            b = std::uint8_t(rng() % 256);
        // Enough calls a measurement that a small picture is timed over milliseconds.
        const int calls = int(std::max<std::int64_t>(1, 4000000 / (std::int64_t(w) * h)));
        double oneThread = 0;
        for (const int threads : {1, 2, cores}) {
            std::printf("| %d x %d | %d |", w, h, threads);
            double fastest = 1e300, chosen = 0;
            for (const Kernel& k : kernels) {
                filters::ForceInstructionSet(k.set);
                const filters::FilterOptions o{filters::History::Float32, 3, threads};
                const double s = Seconds(
                                     [&] {
                                         for (int c = 0; c < calls; ++c)
                                             filters::FastUnsharpMaskInto(source.data(), stride, target.data(), stride,
                                                                          w, h, 5.0f, 50, 0, o);
                                     },
                                     repetitions) /
                                 calls;
                const double floor = double(w) * h * 12 * k.stepSeconds / threads;
                std::printf(" %.4g (%.1f) |", s * 1e3, s / floor);
                fastest = std::min(fastest, s);
                if (k.set == best)
                    chosen = s;
            }
            std::printf(" %.4g | %.2f |", chosen * 1e3, chosen / fastest);
#ifdef HAVE_OPENCV
            const double theirs = OpenCvSeconds(source, w, h, 5.0, threads, calls, repetitions);
            std::printf(" %.4g | %.2f |", theirs * 1e3, theirs / chosen);
            {
                filters::UseBestInstructionSet();
                const filters::FilterOptions o{filters::History::Float32, 3, threads};
                const double ours = Seconds(
                                        [&] {
                                            for (int c = 0; c < calls; ++c)
                                                filters::FastUnsharpMaskInto(source.data(), stride, target.data(),
                                                                             stride, w, h, 1.0f, 50, 0, o);
                                        },
                                        repetitions) /
                                    calls;
                const double them = OpenCvSeconds(source, w, h, 1.0, threads, calls, repetitions);
                char line[160];
                std::snprintf(line, sizeof line, "| %d x %d | %d | %.4g | %.4g | %.2f |\n", w, h, threads, ours * 1e3,
                              them * 1e3, them / ours);
                sigmaOne += line;
            }
#endif
            std::printf("\n");
            if (threads == 1)
                oneThread = chosen;
            else if (threads == cores) {
                char line[64];
                std::snprintf(line, sizeof line, " %d x %d %.1fx;", w, h, oneThread / chosen);
                speedups += line;
            }
        }
        filters::UseBestInstructionSet();
        char line[64];
        std::snprintf(line, sizeof line, " %d x %d %.1fx;", w, h,
                      oneThread / IndependentSeconds(source, w, h, cores, calls, repetitions));
        independent += line;
    }
    std::printf("\nDefault kernel, %d cores against one thread:%s\n", cores, speedups.c_str());
    std::printf("Pictures of their own on each of the %d cores, one thread each, in the time of one alone:%s\n",
                cores, independent.c_str());
    if (!sigmaOne.empty())
        std::printf("\nSigma 1, ms: the default kernel and OpenCV\n\n| picture | threads | default | OpenCV | OpenCV / "
                    "default |\n|---|---|---|---|---|\n%s",
                    sigmaOne.c_str());
    filters::UseBestInstructionSet();
    return 0;
}
