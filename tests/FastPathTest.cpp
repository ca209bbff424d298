// The fast blur and mask against the straightforward versions kept in the
// tree: every instruction set this processor runs, every thread count.
#include "Kernels.h"
#include "TestPictures.h"
#include "filters/FastBlur.h"
#include "filters/LaneKernel.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testpic::Bytes;

namespace {

using testkernels::Restore;
using testkernels::Sets;

// Blurs a copy with the reference filter, then combines it with the untouched original. One stride
// is passed for both pictures, so they must share a layout, which copying guarantees. Checks here
// use EXPECT because an ASSERT can only return from a void function.
Bytes ReferenceSharpen(const Bytes& original, float radius, int amount, int threshold,
                       filters::History history = filters::History::Float32)
{
    Bytes blurred = original;
    EXPECT_TRUE(filters::GaussianBlurReference(blurred.pixels(), blurred.width, blurred.height, blurred.stride, radius,
                                               history));
    // CombineUnsharpMask works on its second picture in place: it must hold the blur on entry and
    // holds the sharpened bytes on return. The original goes in unblurred as the first.
    Bytes out = blurred;
    filters::CombineUnsharpMask(original.data.data(), out.pixels(), out.width, out.height, out.stride, amount, threshold);
    return out;
}

// Counts over the whole buffer, row padding included, so a stray write past the end of a row shows
// as a difference as well. The loop takes its length from the first picture, so both must have the
// same size and stride.
int Differences(const Bytes& a, const Bytes& b)
{
    int n = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        n += a.data[i] != b.data[i];
    return n;
}

// One picture and the settings to filter it with, brace-initialised in this order. The flag
// selects a smooth fill instead of random bytes.
struct Case {
    std::int32_t w, h;
    float radius;
    int amount, threshold;
    bool smooth;
};

// Computes the reference blur and mask once per case, then compares the fast versions with them
// under each instruction set and thread count. The history goes to both sides, since float and
// double histories may give different bytes. It is void so that ASSERT can leave it early.
void Check(const std::vector<Case>& cases, const std::vector<int>& threadCounts,
           filters::History history = filters::History::Float32)
{
    // Stays in scope up to each return, early ones from ASSERT included, and so spans the calls
    // below that force an instruction set and a thread count.
    Restore restore;
    // A fixed seed makes failures repeatable. One generator serves the whole list, so inserting or
    // moving a case can change the pictures of the cases after it.
    std::mt19937 rng(99);
    for (const Case& c : cases) {
        Bytes input(c.w, c.h, 0x5A);
        if (c.smooth)
            input.FillSmooth(rng);
        else
            input.FillRandom(rng);
        Bytes blurred = input;
        ASSERT_TRUE(filters::GaussianBlurReference(blurred.pixels(), c.w, c.h, blurred.stride, c.radius, history));
        const Bytes sharpened = ReferenceSharpen(input, c.radius, c.amount, c.threshold, history);
        for (auto set : Sets()) {
            ASSERT_TRUE(filters::ForceInstructionSet(set));
            for (int threads : threadCounts) {
                filters::SetThreadCount(threads);
                const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " radius " +
                                         std::to_string(c.radius) + " amount " + std::to_string(c.amount) +
                                         " threshold " + std::to_string(c.threshold) + " " +
                                         filters::InstructionSetName(set) + " threads " + std::to_string(threads);
                // The fast filters overwrite their input, so each call gets a fresh copy. Starting
                // the mask from the blurred bytes would sharpen the wrong picture.
                Bytes fast = input;
                ASSERT_TRUE(filters::FastGaussianBlur(fast.pixels(), c.w, c.h, fast.stride, c.radius, {history}));
                EXPECT_EQ(Differences(fast, blurred), 0) << "blur " << what;
                fast = input;
                ASSERT_TRUE(filters::FastUnsharpMask(fast.pixels(), c.w, c.h, fast.stride, c.radius, c.amount,
                                                     c.threshold, {history}));
                EXPECT_EQ(Differences(fast, sharpened), 0) << "mask " << what;
            }
        }
    }
}

}  // namespace

// Walks 52 sizes while the other settings cycle at different periods. For i = 17 the picture is
// 5x2 with random bytes, the radius 7.25, the amount 629 % 600 - 50 = -21 and the threshold 187 %
// 40 = 27. Amounts can therefore be negative too.
TEST(FastPath, SmallPicturesEveryPaddingAndRange)
{
    std::vector<Case> cases;
    // 0.49999997f and 2.4999998f are the floats just below 0.5 and 2.5, so a branch at either
    // value has to go the same way in the fast code as in the reference. The negative radius must
    // also match it.
    const float radii[] = {-5.0f, 0.3f, 0.49999997f, 0.5f, 1.0f, 2.4999998f, 2.5f, 7.25f, 50.0f, 512.0f};
    int i = 0;
    for (std::int32_t w : {1, 2, 3, 4, 5, 6, 7, 8, 13, 21, 22, 23, 24})
        for (std::int32_t h : {1, 2, 5, 17}) {
            const float r = radii[i % 10];
            cases.push_back({w, h, r, (i * 37) % 600 - 50, (i * 11) % 40, i % 2 == 0});
            ++i;
        }
    Check(cases, {1, 3});
}

TEST(FastPath, LongLinesAndLargeRadii)
{
    // A row of 11000 pixels has 33000 channel bytes, just over 32767, the largest signed 16-bit
    // value. The amount 2147483647 is the largest int, so a scaled difference would overflow if it
    // were computed in 32 bits.
    Check({
              {11000, 2, 512.0f, 50, 0, true},   // rows past 16-bit counters
              {3, 11000, 333.0f, 120, 2, true},  // columns likewise
              {4000, 5, 200.0f, 500, 0, true},
              {2100, 33, 512.0f, 2147483647, 0, true},
              {700, 600, 2.5f, 80, 5, false},
              {1531, 1097, 50.0f, 250, 3, true},
          },
          {1, 2, 15});
}

// The precise mode: double histories, the same fast path, bit-identical to
// the double-history reference on every instruction set and thread count.
TEST(FastPath, PreciseMatchesTheDoubleHistoryReference)
{
    // Twenty small cases come from the loops, three large ones follow. For i = 7 the radius is
    // 1.0, the width 130, the height 1 + 35 % 17 = 2, the amount 209 and the threshold 77 % 9 = 5.
    std::vector<Case> cases;
    int i = 0;
    for (float r : {0.3f, 1.0f, 2.5f, 50.0f, 512.0f})
        for (std::int32_t w : {1, 7, 22, 130}) {
            cases.push_back({w, 1 + (i * 5) % 17, r, (i * 37) % 600 - 50, (i * 11) % 9, i % 2 == 0});
            ++i;
        }
    cases.push_back({3000, 9, 512.0f, 200, 0, true});
    cases.push_back({5, 2900, 300.0f, 80, 1, true});
    cases.push_back({701, 389, 20.0f, 300, 1, false});
    Check(cases, {1, 3, 15}, filters::History::Float64);
}

// At radii in the hundreds on long lines the float histories drift from the
// Gaussian; the double ones do not. On a smooth 3000-pixel row the two
// modes part by several levels, while each matches its own reference.
TEST(FastPath, PreciseDepartsFromTheDefinedFilterWhereFloatsDrift)
{
    Restore restore;
    std::mt19937 rng(3);
    Bytes input(3000, 4);
    input.FillSmooth(rng);
    // Both copies start from the same bytes, so any gap between them comes from the filter
    // options: the second call names the double histories, the first takes the defaults.
    Bytes defined = input, precise = input;
    ASSERT_TRUE(filters::FastGaussianBlur(defined.pixels(), 3000, 4, defined.stride, 512.0f));
    ASSERT_TRUE(filters::FastGaussianBlur(precise.pixels(), 3000, 4, precise.stride, 512.0f, {filters::History::Float64}));
    int largest = 0;
    for (std::size_t i = 0; i < input.data.size(); ++i)
        largest = std::max(largest, std::abs(int(defined.data[i]) - int(precise.data[i])));
    // A gap of one level could come from rounding alone, so at least two are required. The test
    // fails if the two modes become practically the same.
    EXPECT_GE(largest, 2);
}

// The precise mode's edges are even: both ends of a line start from the
// steady state of their replicated pixel, so a picture turned half round,
// blurred and turned back gives the same bytes within a level; a flat one
// stays exactly flat; and a line lies within a level of a sampled Gaussian
// with replicated edges (computed here, in doubles, 12 sigma wide).
TEST(FastPath, PreciseEdgesAreEven)
{
    Restore restore;
    std::mt19937 rng(41);
    for (auto set : Sets()) {
        ASSERT_TRUE(filters::ForceInstructionSet(set));
        // Each round draws a new picture, because a result is compared only with its own turned
        // twin and never with another instruction set's.
        for (const float sigma : {1.0f, 3.0f, 20.0f, 150.0f}) {
            Bytes input(301, 173);
            input.FillSmooth(rng);
            // Copying first gives the twin the same size and stride; then each pixel is replaced.
            // Pixel (0, 0) lands at (300, 172), with its channels in the same order, so what was
            // the start of a line is now its end.
            Bytes turned = input;
            for (std::int64_t y = 0; y < input.height; ++y)
                for (std::int64_t x = 0; x < input.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        turned.at(input.width - 1 - x, input.height - 1 - y, c) = input.at(x, y, c);
            Bytes straight = input;
            ASSERT_TRUE(filters::FastGaussianBlur(straight.pixels(), 301, 173, straight.stride, sigma,
                                                  {filters::History::Float64}));
            ASSERT_TRUE(filters::FastGaussianBlur(turned.pixels(), 301, 173, turned.stride, sigma,
                                                  {filters::History::Float64}));
            // Reads the turned result back through the same mapping, so each pair of bytes belongs
            // to one input pixel. One level is allowed because the two directions accumulate
            // rounding differently.
            int largest = 0;
            for (std::int64_t y = 0; y < input.height; ++y)
                for (std::int64_t x = 0; x < input.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        largest = std::max(largest, std::abs(int(straight.at(x, y, c)) -
                                                             int(turned.at(input.width - 1 - x, input.height - 1 - y, c))));
            EXPECT_LE(largest, 1) << "sigma " << sigma << " " << filters::InstructionSetName(set);
        }
        // At sigma 40 the Gaussian reaches well past both sides of a 97x61 picture, so the edge
        // start values influence the pixels throughout. Here no tolerance applies: the whole
        // buffer must come back unchanged.
        Bytes flat(97, 61, 0);
        for (std::int64_t y = 0; y < 61; ++y)
            for (std::int64_t x = 0; x < 97; ++x)
                flat.SetGrey(x, y, 173);
        const Bytes before = flat;
        ASSERT_TRUE(filters::FastGaussianBlur(flat.pixels(), 97, 61, flat.stride, 40.0f, {filters::History::Float64}));
        EXPECT_EQ(flat.data, before.data) << filters::InstructionSetName(set);
    }
    // One line, against a sampled Gaussian with replicated edges.
    const int n = 2000;
    // A ramp from 60 to 179, a wave of at most 30 either way and noise from -4 to 4 keep the
    // values between 26 and 213. Errors near the ends of the byte range therefore cannot be hidden
    // by saturation.
    Bytes line(n, 1);
    for (int x = 0; x < n; ++x)
        line.SetGrey(x, 0, std::uint8_t(std::clamp(60 + 120 * x / n + int(30 * std::sin(x / 90.0)) + int(rng() % 9) - 4, 0, 255)));
    // Runs under whichever instruction set the loop above forced last, since nothing resets it
    // before the test returns.
    for (const double sigma : {3.0, 20.0}) {
        // At 12 sigma a weight is exp(-72), far too small to affect a rounded byte, so cutting off
        // there costs nothing. Sigma 3 gives a reach of 36 and 73 weights, with offset t stored at
        // index t + 36.
        const int reach = int(std::ceil(12 * sigma));
        std::vector<double> weights(std::size_t(2 * reach + 1));
        // The sum of the weights is gathered while they are stored. Dividing by it later makes
        // them add up to one without the analytic constant, so a flat stretch keeps its value.
        double total = 0;
        for (int t = -reach; t <= reach; ++t)
            total += weights[std::size_t(t + reach)] = std::exp(-0.5 * t * t / (sigma * sigma));
        Bytes blurred = line;
        ASSERT_TRUE(filters::FastGaussianBlur(blurred.pixels(), n, 1, blurred.stride, float(sigma),
                                              {filters::History::Float64}));
        double sum = 0;
        int largest = 0;
        // Direct convolution: clamping x + t to the line repeats the end pixels outwards. One
        // channel is enough to look at, as the line is grey.
        for (int x = 0; x < n; ++x) {
            double v = 0;
            for (int t = -reach; t <= reach; ++t)
                v += weights[std::size_t(t + reach)] * line.at(std::clamp(x + t, 0, n - 1), 0, 0);
            const int want = int(std::nearbyint(v / total));
            const int d = std::abs(int(blurred.at(x, 0, 0)) - want);
            sum += d;
            largest = std::max(largest, d);
        }
        // With no pixel off by more than one level, the mean is the share of pixels that are off.
        // The 0.15 limit then allows fewer than 300 of the 2000, which catches a steady bias that
        // the maximum alone would let through.
        EXPECT_LE(largest, 1) << "sigma " << sigma;
        EXPECT_LT(sum / n, 0.15) << "sigma " << sigma;
    }
}

TEST(FastPath, EveryThreadCount)
{
    // Handing all sixteen counts to one Check call means the slow references are computed once per
    // picture rather than once per count.
    std::vector<int> counts;
    for (int t = 1; t <= 16; ++t)
        counts.push_back(t);
        // Large enough for 16 threads: a small picture uses fewer.
    Check({{701, 389, 20.0f, 300, 1, true}, {64, 4100, 1.0f, 50, 0, false}}, counts);
}

// Calls from several threads at once, each with work memory of its own:
// small and large pictures, on the caller's thread alone and on the pool.
TEST(FastPath, CallsFromSeveralThreadsAtOnceGiveTheReferenceBytes)
{
    std::mt19937 rng(7);
    // The expected bytes are computed before any caller starts. From then on the jobs are only
    // read, so the callers can share them without a lock.
    struct Job {
        Bytes input, expected;
        float radius;
        int threads;
    };
    std::vector<Job> jobs;
    // Every third job is 640x480; the others grow from 48x36 at i = 1 to 290x190 at i = 23. Radii
    // cycle through 1, 7.5, 14, 20.5 and 27, and the thread setting alternates between 1 and 0.
    for (int i = 0; i < 24; ++i) {
        const int w = i % 3 == 0 ? 640 : 37 + 11 * i, h = i % 3 == 0 ? 480 : 29 + 7 * i;
        Bytes input(w, h, 0x33);
        input.FillRandom(rng);
        const float radius = 1.0f + float(i % 5) * 6.5f;
        jobs.push_back({input, ReferenceSharpen(input, radius, 120, 2), radius, i % 2 == 0 ? 1 : 0});
    }
    // One counter per caller: distinct elements may be written concurrently without a race, which
    // a single shared int would not allow.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            // Caller t starts at job t and takes every third one. Callers 0, 3 and 6 thus get only
            // the large pictures and the rest only smaller ones, while several callers can be
            // filtering the same job at once.
            for (int round = 0; round < 4; ++round)
                for (std::size_t j = std::size_t(t); j < jobs.size(); j += 3) {
                    Bytes out = jobs[j].input;
                    // The thread count travels with the call instead of through SetThreadCount,
                    // because callers running at the same moment want different ones.
                    filters::FilterOptions o;
                    o.threads = jobs[j].threads;
                    // A call that reports failure counts as one wrong result, and the short
                    // circuit then skips comparing its output.
                    if (!filters::FastUnsharpMask(out.pixels(), out.width, out.height, out.stride, jobs[j].radius,
                                                  120, 2, o) ||
                        Differences(out, jobs[j].expected) != 0)
                        ++wrong[std::size_t(t)];
                }
        });
    // The joins must come before the counters are read; they make the callers' increments visible
    // here.
    for (std::thread& c : callers)
        c.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[std::size_t(t)], 0) << "caller " << t;
}

// Out of place: the target gets the bytes the in-place call leaves, the
// source is only read, and the target's bytes past each row stay as they were.
TEST(FastPath, IntoAnotherPictureGivesTheInPlaceBytes)
{
    Restore restore;
    std::mt19937 rng(23);
    struct Shape {
        std::int32_t w, h;
        float radius;
    };
    const Shape shapes[] = {{1, 1, 5.0f}, {7, 3, 0.3f}, {33, 65, 2.5f}, {701, 389, 20.0f}, {3, 900, 300.0f}};
    for (auto set : Sets()) {
        ASSERT_TRUE(filters::ForceInstructionSet(set));
        for (int channels : {1, 3, 4})
            for (const Shape& s : shapes)
                for (bool mask : {false, true}) {
                    // The two strides differ on purpose, so using one in place of the other shifts
                    // the rows and shows up. Seven pixels of three channels make 21 bytes a row,
                    // with strides of 24 and 30.
                    const std::int64_t rowBytes = channels * std::int64_t(s.w);
                    const std::int64_t sourceStride = rowBytes + 3, targetStride = rowBytes + 9;
                    std::vector<std::uint8_t> source(std::size_t(sourceStride * s.h));
                    for (auto& b : source)
                        b = std::uint8_t(rng());
                    const std::vector<std::uint8_t> before = source;
                    // The in-place result serves as the expected value. The target starts out
                    // filled with 0xC3, so both a pixel byte left unwritten and a padding byte
                    // overwritten can be told apart.
                    std::vector<std::uint8_t> inPlace = source;
                    std::vector<std::uint8_t> target(std::size_t(targetStride * s.h), 0xC3);
                    const filters::FilterOptions o{filters::History::Float32, channels, 3};
                    const bool done =
                        mask ? filters::FastUnsharpMask(inPlace.data(), s.w, s.h, sourceStride, s.radius, 150, 1, o) &&
                                   filters::FastUnsharpMaskInto(source.data(), sourceStride, target.data(),
                                                                targetStride, s.w, s.h, s.radius, 150, 1, o)
                             : filters::FastGaussianBlur(inPlace.data(), s.w, s.h, sourceStride, s.radius, o) &&
                                   filters::FastGaussianBlurInto(source.data(), sourceStride, target.data(),
                                                                 targetStride, s.w, s.h, s.radius, o);
                    ASSERT_TRUE(done);
                    int wrong = 0;
                    for (std::int64_t y = 0; y < s.h; ++y)
                        for (std::int64_t i = 0; i < targetStride; ++i) {
                            // With four channels the fourth byte counts as part of the row, so the
                            // target must receive it too. Rows are located with each buffer's own
                            // stride.
                            const std::uint8_t want = i < rowBytes ? inPlace[std::size_t(y * sourceStride + i)] : 0xC3;
                            wrong += target[std::size_t(y * targetStride + i)] != want;
                        }
                    EXPECT_EQ(wrong, 0) << s.w << "x" << s.h << " channels " << channels << " mask " << mask << " "
                                        << filters::InstructionSetName(set);
                    EXPECT_EQ(source, before) << "the source was written";
                }
    }
}

// Where the rows' stride is whole cache lines, the column strips start on
// the target's lines, with a ragged strip at either end, whose lanes are
// gathered as their rows come. A target at every place in a line, in place
// and out of place, gives the bytes of the one-lane code.
template <class T>
void CheckTargetAtEveryPlaceInALine(std::int32_t w, std::int32_t h, int channels)
{
    Restore restore;
    std::mt19937 rng(41);
    // Rows are packed without padding, so width, channel count and sample size alone decide
    // whether the stride is a multiple of 64. Strides are in bytes for 16-bit samples as well.
    const std::int64_t samples = channels * std::int64_t(w) * h;
    const std::int64_t stride = channels * std::int64_t(w) * std::int64_t(sizeof(T));  // bytes
    std::vector<T> source(static_cast<std::size_t>(samples));
    for (auto& v : source)
        v = T(rng() % (sizeof(T) == 1 ? 256 : 65536));
    // The 128 spare bytes cover up to 63 to reach a 64-byte boundary plus an offset of at most 63
    // beyond it.
    std::vector<std::uint8_t> buffer(std::size_t(samples) * sizeof(T) + 128);
    // The outer remainder keeps an already aligned address where it is instead of moving it by 64.
    // An address 10 past a boundary moves on by 54.
    std::uint8_t* line = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
    for (bool mask : {false, true}) {
        const filters::FilterOptions o{filters::History::Float32, channels, 6};
        const auto run = [&](const T* in, T* out) {
            return mask ? filters::FastUnsharpMaskInto(in, stride, out, stride, w, h, 3.5f, 180, 2, o)
                        : filters::FastGaussianBlurInto(in, stride, out, stride, w, h, 3.5f, o);
        };
        // The scalar result is computed once for the blur and once for the mask, into ordinary
        // memory, and then serves for each set and offset.
        ASSERT_TRUE(filters::ForceInstructionSet(filters::InstructionSet::Scalar));
        std::vector<T> expected(source.size());
        ASSERT_TRUE(run(source.data(), expected.data()));
        for (auto set : Sets()) {
            ASSERT_TRUE(filters::ForceInstructionSet(set));
            // Stepping by the sample size keeps the pointer aligned for T: 64 places for bytes, 32
            // for 16-bit samples.
            for (std::size_t offset = 0; offset < 64; offset += sizeof(T)) {
                T* target = reinterpret_cast<T*>(line + offset);
                const std::string what = std::to_string(w) + "x" + std::to_string(h) + " channels " +
                                         std::to_string(channels) + " offset " + std::to_string(offset) + " mask " +
                                         std::to_string(mask) + " " + filters::InstructionSetName(set);
                // Clears what the previous run left, so that samples the call fails to write
                // cannot pass on old results.
                std::fill(target, target + samples, T(0));
                ASSERT_TRUE(run(source.data(), target));
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), target)) << "out of place " << what;
                // For the in-place run the source is put where the output will go, and the same
                // pointer is given as both input and output.
                std::copy(source.begin(), source.end(), target);
                ASSERT_TRUE(run(target, target));
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), target)) << "in place " << what;
            }
        }
    }
}

TEST(FastPath, TargetAtEveryPlaceInACacheLine)
{
    // Rows of 192, 192 and 128 bytes, and one of 150, not whole lines.
    CheckTargetAtEveryPlaceInALine<std::uint8_t>(64, 400, 3);
    CheckTargetAtEveryPlaceInALine<std::uint8_t>(48, 500, 4);
    CheckTargetAtEveryPlaceInALine<std::uint8_t>(128, 200, 1);
    // 150 is two lines and 22 bytes, so each row starts 22 bytes further along in a line than the
    // one above, and no single offset aligns them all.
    CheckTargetAtEveryPlaceInALine<std::uint8_t>(50, 500, 3);
    // Two bytes a sample make these rows 32 * 3 * 2 = 192 and 16 * 4 * 2 = 128 bytes, whole lines
    // again.
    CheckTargetAtEveryPlaceInALine<std::uint16_t>(32, 500, 3);
    CheckTargetAtEveryPlaceInALine<std::uint16_t>(16, 700, 4);
}

TEST(FastPath, IdentitiesAndEmptyPictures)
{
    Restore restore;
    std::mt19937 rng(5);
    Bytes input(333, 77, 0x33);
    input.FillRandom(rng);
    // An amount of 0 adds nothing, and two bytes differ by at most 255, so thresholds of 256 and
    // 1000 are out of reach. In each case the output must equal the input, padding included.
    for (auto [amount, threshold] : {std::pair{0, 0}, std::pair{500, 256}, std::pair{-7, 1000}}) {
        Bytes out = input;
        ASSERT_TRUE(filters::FastUnsharpMask(out.pixels(), out.width, out.height, out.stride, 30.0f, amount, threshold));
        EXPECT_EQ(out.data, input.data) << amount << " " << threshold;
    }
    // A null pointer is accepted when the picture is empty, and the call still reports success.
    EXPECT_TRUE(filters::FastUnsharpMask(nullptr, 0, 0, 0, 5.0f, 50, 0));
    // A picture without width or height: nothing to do, and nothing done.
    const Bytes before = input;
    EXPECT_TRUE(filters::FastGaussianBlur(input.pixels(), 0, 7, input.stride, 5.0f));
    EXPECT_TRUE(filters::FastUnsharpMask(input.pixels(), 333, 0, input.stride, 5.0f, 500, 0));
    EXPECT_EQ(input.data, before.data);
}

// Every amount and threshold class the mask distinguishes, on every byte value.
TEST(FastPath, MaskAmountsAndThresholds)
{
    // 18 amounts by 10 thresholds, both including the int extremes and values at or next to limits
    // such as 25600 and 255. The smallest int is written as -2147483647 - 1 because 2147483648
    // does not fit an int. Odd amounts use radius 3, even ones 40.
    std::vector<Case> cases;
    for (int amount : {1, 3, 7, 50, 99, 100, 101, 333, 500, 25599, 25600, 25601, 1000000, 2147483647, -1, -100, -25601,
                       -2147483647 - 1})
        for (int threshold : {-2147483647 - 1, -5, 0, 1, 2, 17, 128, 255, 256, 2147483647})
            cases.push_back({256, 3, (amount & 1) ? 3.0f : 40.0f, amount, threshold, false});
    Check(cases, {1});
}

// The vector mask's quotient against the integer one for every amount up to
// the clamp and every difference: the kernels run with the identity in place
// of the blur (B = 1, no feedback), so the blurred byte is the one given.
TEST(FastPath, MaskQuotientExactForEveryAmount)
{
    // A kernel together with the number of lanes it handles at once; the buffers below are laid
    // out by that number, so the two must belong together.
    struct Group {
        filters::lanes::GroupFunction run;
        int lanes;
    };
    // SSE2 is part of every x86-64 processor and needs no check. The wider kernels are added only
    // after asking the processor, since running them without support would end the test with an
    // illegal instruction.
    std::vector<Group> groups{{filters::lanes::Sse2Groups().u8, filters::lanes::kSse2Lanes}};
    if (__builtin_cpu_supports("avx2"))
        groups.push_back({filters::lanes::Avx2Groups().u8, filters::lanes::kAvx2Lanes});
    if (__builtin_cpu_supports("avx512f")) {
        groups.push_back({filters::lanes::Avx512Groups().u8, filters::lanes::kAvx512Lanes});
        groups.push_back({filters::lanes::Avx512SixGroups().u8, filters::lanes::kAvx512SixLanes});
    }
    // Each difference with the smallest and the largest saved byte it allows,
    // so that a quotient off by one shows before the result saturates.
    std::vector<std::uint8_t> saved, blurred;
    // The difference is d = s - b. For d = 100 the pairs (s, b) are (100, 0) and (255, 155); for d
    // = -100 they are (0, 100) and (155, 255). Both bytes stay within 0 to 255, giving 1022 pairs
    // in all.
    for (int d = -255; d <= 255; ++d)
        for (int s : {std::max(0, d), std::min(255, 255 + d)}) {
            saved.push_back(std::uint8_t(s));
            blurred.push_back(std::uint8_t(s - d));
        }
    filters::GaussianCoefficients identity{};
    identity.B = 1.0;
    for (const Group& g : groups) {
        // Rounds up, so that the pairs fill whole rows of lanes. Eight lanes, for instance, would
        // need 128 rows with two slots to spare; spare slots stay outside the comparison.
        const std::int64_t n = std::int64_t(saved.size() + std::size_t(g.lanes) - 1) / g.lanes;
        std::vector<std::uint8_t> in(std::size_t(n * g.lanes)), out(in.size());
        std::copy(blurred.begin(), blurred.end(), in.begin());
        std::vector<double> w(std::size_t((n + 6) * g.lanes));
        int wrong = 0;
        // 51201 amounts by 1022 pairs are over 52 million results per kernel, so mismatches are
        // counted by hand and the loop stops once five are found.
        for (int amount = -25600; amount <= 25600 && wrong < 5; ++amount) {
            // The kernel takes the saved bytes from the output buffer and leaves its results
            // there, so they must be put back before each amount.
            std::copy(saved.begin(), saved.end(), out.begin());
            const filters::lanes::Mask mask{double(amount), 0.0};
            const filters::lanes::GroupArgs a{in.data(), g.lanes, out.data(), g.lanes, n, w.data(), &identity, &mask};
            g.run(a);
            for (std::size_t i = 0; i < saved.size(); ++i) {
                const int expected = filters::UnsharpByte(saved[i], blurred[i], amount, 0);
                // The counter moves only on a mismatch, because the comparison comes first. It
                // also limits the messages to five per kernel.
                if (out[i] != expected && ++wrong <= 5)
                    ADD_FAILURE() << g.lanes << " lanes, amount " << amount << ", s " << int(saved[i]) << ", b "
                                  << int(blurred[i]) << ": " << int(out[i]) << " instead of " << expected;
            }
        }
    }
}

// Grey and four-channel pictures: each filtered channel equals the three-
// channel reference's result for the same plane, the fourth byte and the
// row padding stay as they were; every instruction set, several thread counts.
TEST(FastPath, OneAndFourChannelsMatchTheReferencePerChannel)
{
    Restore restore;
    std::mt19937 rng(17);
    struct Shape {
        std::int32_t w, h;
        float radius;
        int amount, threshold;
    };
    const Shape shapes[] = {{1, 1, 5.0f, 50, 0},   {7, 3, 0.3f, 300, 1},   {33, 65, 2.5f, 80, 0},
                            {130, 17, 50.0f, 500, 2}, {701, 389, 20.0f, 300, 1}, {3, 2900, 300.0f, 80, 0},
                            {2100, 9, 512.0f, 200, 0}};
    for (int channels : {1, 4})
        for (const Shape& s : shapes) {
            const std::int64_t stride = channels * std::int64_t(s.w) + 5;  // padding that is no multiple of 4
            std::vector<std::uint8_t> input(std::size_t(stride * s.h));
            for (auto& b : input)
                b = std::uint8_t(rng());
            // The reference's pictures: filtered channel c of the input, three at a time.
            const int filtered = channels == 4 ? 3 : 1;
            // The reference takes three channels. For grey, min(c, 0) copies the one sample into
            // all three; for four channels, min(c, 2) picks the first three and leaves the fourth
            // out.
            Bytes plane(s.w, s.h);
            for (std::int64_t y = 0; y < s.h; ++y)
                for (std::int64_t x = 0; x < s.w; ++x)
                    for (int c = 0; c < 3; ++c)
                        plane.at(x, y, c) = input[std::size_t(y * stride + channels * x + std::min(c, filtered - 1))];
            Bytes blurred = plane;
            ASSERT_TRUE(filters::GaussianBlurReference(blurred.pixels(), s.w, s.h, blurred.stride, s.radius));
            const Bytes sharpened = ReferenceSharpen(plane, s.radius, s.amount, s.threshold);
            for (auto set : Sets()) {
                ASSERT_TRUE(filters::ForceInstructionSet(set));
                for (int threads : {1, 2, 7}) {
                    const filters::FilterOptions options{filters::History::Float32, channels, threads};
                    for (bool mask : {false, true}) {
                        std::vector<std::uint8_t> out = input;
                        ASSERT_TRUE(mask ? filters::FastUnsharpMask(out.data(), s.w, s.h, stride, s.radius, s.amount,
                                                                    s.threshold, options)
                                         : filters::FastGaussianBlur(out.data(), s.w, s.h, stride, s.radius, options));
                        const Bytes& expected = mask ? sharpened : blurred;
                        int wrong = 0;
                        for (std::int64_t y = 0; y < s.h; ++y)
                            for (std::int64_t i = 0; i < stride; ++i) {
                                const std::size_t at = std::size_t(y * stride + i);
                                // With seven four-channel pixels, byte 26 is x = 6, c = 2 and is
                                // compared with the reference at 3 * 6 + 2 = 20. Byte 27 is a
                                // fourth channel and byte 30 is padding, so both must equal the
                                // input. The range test also keeps padding from indexing the
                                // reference.
                                const std::int64_t x = i / channels, c = i % channels;
                                const bool filteredByte = i < channels * std::int64_t(s.w) && c < filtered;
                                const std::uint8_t want =
                                    filteredByte ? expected.data[std::size_t(y * expected.stride + 3 * x + c)] : input[at];
                                wrong += out[at] != want;
                            }
                        EXPECT_EQ(wrong, 0) << channels << " channels " << s.w << "x" << s.h << " radius " << s.radius
                                            << (mask ? " mask " : " blur ") << filters::InstructionSetName(set)
                                            << " threads " << threads;
                    }
                }
            }
        }
}
