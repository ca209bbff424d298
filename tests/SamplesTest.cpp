// 16-bit and float pictures: every kernel against the straightforward
// version kept in the tree, and both against a separately written blur that
// reaches the edges by padding instead of solving for them.
#include "Kernels.h"
#include "filters/FastBlur.h"
#include "filters/RecursiveGaussian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// An interleaved picture of samples with row padding (a sentinel value).
template <class T>
struct Samples {
    std::int32_t width, height;
    int channels;
    std::int64_t pitch;  // samples per row
    std::vector<T> data;

    // data is sized from pitch, so pitch has to stay declared before it: members are initialised
    // in the order of their declaration. Each row ends in three padding samples.
    Samples(std::int32_t w, std::int32_t h, int c, T padding = T(7))
        : width(w), height(h), channels(c), pitch(std::int64_t(w) * c + 3),
          data(std::size_t(pitch * h), padding)
    {
    }
    // y counts in pitches and x in pixels: in a picture 5 wide with three channels the pitch is
    // 18, and at(2, 1, 1) is sample 18 + 6 + 1 = 25.
    T& at(std::int64_t x, std::int64_t y, int c) { return data[std::size_t(y * pitch + x * channels + c)]; }
    T at(std::int64_t x, std::int64_t y, int c) const { return data[std::size_t(y * pitch + x * channels + c)]; }
    // The filters take the distance between rows in bytes, not samples.
    std::int64_t stride() const { return pitch * std::int64_t(sizeof(T)); }
    T* pixels() { return data.data(); }
    const T* pixels() const { return data.data(); }
};

// The overload is chosen by the type and the value is ignored, so Whole(T()) asks whether T is the
// 16-bit sample.
constexpr bool Whole(std::uint16_t) { return true; }
constexpr bool Whole(float) { return false; }

// Random samples over the whole range, or smooth ones; floats also a few
// beyond 0 .. 1, which nothing clamps.
template <class T>
void Fill(Samples<T>& s, std::mt19937& rng, bool smooth)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::int64_t y = 0; y < s.height; ++y)
        for (std::int64_t x = 0; x < s.width; ++x)
            for (int c = 0; c < s.channels; ++c) {
                // The smooth values lie between 0.19 and 0.91, a slope with a little noise, so
                // they fit the 16-bit range without clamping.
                double v = smooth ? 0.2 + 0.5 * double(x) / (s.width + 1) + 0.2 * double(y) / (s.height + 1) +
                                        0.02 * (unit(rng) - 0.5)
                                  : unit(rng);
                if constexpr (std::is_same_v<T, std::uint16_t>)
                    s.at(x, y, c) = std::uint16_t(std::lround(v * 65535));
                else
                    s.at(x, y, c) = float(!smooth && unit(rng) < 0.02 ? 4 * v - 1.5 : v);
            }
}

// The mask as its definition reads, on a sample and its blurred value.
std::uint16_t Mask(std::uint16_t s, std::uint16_t b, std::int32_t amount, std::int32_t threshold)
{
    // 64 bits are needed for the product below: 65535 times the largest amount in the tests,
    // 2147483647, is about 1.4e14.
    const std::int64_t d = std::int64_t(s) - b;
    // A threshold of 256 or more leaves every sample alone, since 256 * 257 = 65792 exceeds the
    // largest possible difference.
    if (std::llabs(d) < std::int64_t(threshold) * 257)
        return s;
    return std::uint16_t(std::clamp<std::int64_t>(s + d * amount / 100, 0, 65535));
}
float Mask(float s, float b, std::int32_t amount, std::int32_t threshold)
{
    const double d = double(s) - double(b);
    // Written as a negated >= so that a NaN difference returns the sample unchanged; with a plain
    // < it would go on to the arithmetic.
    if (!(std::fabs(d) >= threshold / 255.0))
        return s;
    return float(double(s) + d * amount / 100.0);
}

template <class T>
Samples<T> ReferenceBlur(const Samples<T>& in, float radius)
{
    Samples<T> out = in;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that has a result.
    EXPECT_TRUE(filters::PreciseBlurReference(out.pixels(), out.width, out.height, out.stride(), out.channels, radius));
    return out;
}

template <class T>
Samples<T> ExpectedSharpen(const Samples<T>& in, const Samples<T>& blurred, std::int32_t amount, std::int32_t threshold)
{
    // Starting from the blurred picture gives the fourth channel and the padding the values the
    // blur left; the loop then replaces the filtered channels.
    Samples<T> out = blurred;
    const int filtered = in.channels == 4 ? 3 : in.channels;
    for (std::int64_t y = 0; y < in.height; ++y)
        for (std::int64_t x = 0; x < in.width; ++x)
            for (int c = 0; c < filtered; ++c)
                out.at(x, y, c) = Mask(in.at(x, y, c), blurred.at(x, y, c), amount, threshold);
    return out;
}

// Differences between two pictures, padding included; bit patterns for
// floats, so a NaN equals a NaN.
template <class T>
std::int64_t Differences(const Samples<T>& a, const Samples<T>& b)
{
    // Both pictures must have the same dimensions: the loop runs over the samples of a and uses
    // the same index in b.
    std::int64_t n = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        n += std::memcmp(&a.data[i], &b.data[i], sizeof(T)) != 0;
    return n;
}

using testkernels::Restore;
using testkernels::Sets;

template <class T>
class WideSamples : public testing::Test {};
using SampleTypes = testing::Types<std::uint16_t, float>;
// Each TYPED_TEST of this suite runs once for each of the two sample types.
TYPED_TEST_SUITE(WideSamples, SampleTypes);

struct Case {
    std::int32_t w, h;
    int channels;
    float radius;
    std::int32_t amount, threshold;
};

// Sizes that leave every count of lanes beside whole groups, 1 to 200 (a
// row block's lanes are channels x rows, a strip's up to 64 samples).
TYPED_TEST(WideSamples, EveryKernelMatchesTheReference)
{
    using T = TypeParam;
    // Declared first so that its destructor puts the settings back even when an ASSERT leaves the
    // test early.
    Restore restore;
    std::mt19937 rng(5);
    std::vector<Case> cases;
    int i = 0;
    for (std::int32_t w : {1, 2, 5, 21, 67, 200})
        for (std::int32_t h : {1, 3, 17, 66})
            for (int c : {1, 3, 4}) {
                const float radii[] = {0.3f, 1.0f, 2.5f, 7.25f, 60.0f};
                const std::int32_t amounts[] = {50, 250, -80, 2147483647, 1000};
                // One index picks both radius and amount, so 0.3 goes with 50 and 60 with 1000.
                // The channels repeat every 3 cases and the radii every 5, so 15 cases in a row
                // pair each radius with each channel count.
                cases.push_back({w, h, c, radii[i % 5], amounts[i % 5], (i * 7) % 300});
                ++i;
            }
    // On three threads (two for this size) AVX-512 takes its half-width row
    // groups: two blocks of rows, one ragged.
    for (int c : {1, 3, 4})
        cases.push_back({1031, 45, c, 150.0f, 120, 2});
    for (const Case& k : cases) {
        Samples<T> input(k.w, k.h, k.channels);
        // i carries on from the loops above and makes smooth and random pictures alternate.
        Fill(input, rng, i++ % 2 == 0);
        const Samples<T> blurred = ReferenceBlur(input, k.radius);
        const Samples<T> sharpened = ExpectedSharpen(input, blurred, k.amount, k.threshold);
        // Sets() tries the kernels out and ends with the best one in use, so each has to be forced
        // again before its run.
        for (auto set : Sets()) {
            ASSERT_TRUE(filters::ForceInstructionSet(set));
            for (int threads : {1, 3}) {
                const std::string what = std::to_string(k.w) + "x" + std::to_string(k.h) + "x" +
                                         std::to_string(k.channels) + " radius " + std::to_string(k.radius) + " " +
                                         filters::InstructionSetName(set) + " threads " + std::to_string(threads);
                const filters::FilterOptions o{filters::History::Float32, k.channels, threads};
                Samples<T> fast = input;
                ASSERT_TRUE(filters::FastGaussianBlurInto(fast.pixels(), fast.stride(), fast.pixels(), fast.stride(),
                                                          k.w, k.h, k.radius, o));
                // The fast picture started as a copy of the input, so its padding must still match
                // as well.
                EXPECT_EQ(Differences(fast, blurred), 0) << "blur in place " << what;
                // Into another picture: the source is only read, the target's padding kept.
                Samples<T> target(k.w, k.h, k.channels, T(3));
                ASSERT_TRUE(filters::FastUnsharpMaskInto(input.pixels(), input.stride(), target.pixels(),
                                                         target.stride(), k.w, k.h, k.radius, k.amount, k.threshold,
                                                         o));
                // The expected picture has the padding of the input, but the target was created
                // with 3 there, and that must survive.
                Samples<T> want = sharpened;
                for (std::int64_t y = 0; y < k.h; ++y)
                    for (std::int64_t x = k.w * std::int64_t(k.channels); x < want.pitch; ++x)
                        want.data[std::size_t(y * want.pitch + x)] = T(3);
                EXPECT_EQ(Differences(target, want), 0) << "mask into " << what;
            }
        }
    }
}

// A separately written precise blur: one line padded far beyond both ends
// with its edge samples, the recursion run over it all from the steady
// state, so that the edges come out of the padding rather than a formula.
std::vector<double> PaddedLine(const std::vector<double>& x, float radius)
{
    // The weights come from the library, so this blur checks the recursion and the edges, not the
    // weights themselves.
    const filters::GaussianCoefficients k = filters::ComputeGaussianCoefficients(radius);
    // The padding grows with q, because a wider blur takes longer to settle: a q of 10 gives 900
    // samples at each end, and any q up to 1 gives 180.
    const std::size_t n = x.size(), pad = std::size_t(80 * std::max(k.q, 1.0)) + 100;
    std::vector<double> in(n + 2 * pad), w(n + 2 * pad), y(n + 2 * pad);
    // Maps positions before the line to its first sample and those after it to its last. The line
    // must not be empty, or n - 1 would wrap around.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = x[std::min(n - 1, i < pad ? 0 : i - pad)];
    const auto step = [&](double v, double h1, double h2, double h3) {
        return ((k.B * v + k.a1 * h1) + k.a2 * h2) + k.a3 * h3;
    };
    // Where the history would reach before the start, it takes the first input, as if the line had
    // held that value forever.
    for (std::size_t i = 0; i < in.size(); ++i)
        w[i] = step(in[i], i > 0 ? w[i - 1] : in[0], i > 1 ? w[i - 2] : in[0], i > 2 ? w[i - 3] : in[0]);
    const std::size_t e = in.size();
    // The backward run reads the forward result from the far end. By then that has settled on the
    // last sample, which serves as the missing history.
    for (std::size_t i = e; i-- > 0;)
        y[i] = step(w[i], i + 1 < e ? y[i + 1] : in[e - 1], i + 2 < e ? y[i + 2] : in[e - 1],
                    i + 3 < e ? y[i + 3] : in[e - 1]);
    // Cuts the padding off both ends again, leaving n values.
    return {y.begin() + std::ptrdiff_t(pad), y.begin() + std::ptrdiff_t(pad + n)};
}

template <class T>
T Rounded(double v)
{
    // Rounds by the current rounding mode, to even for halves by default, and clamps because a
    // blurred value can land outside the range.
    if constexpr (std::is_same_v<T, std::uint16_t>)
        return std::uint16_t(std::clamp(std::nearbyint(v), 0.0, 65535.0));
    else
        return float(v);
}

template <class T>
Samples<T> PaddedBlur(const Samples<T>& in, float radius)
{
    // Both passes work on this copy, so the columns read samples already rounded to T. A fourth
    // channel stays as it was in the input.
    Samples<T> out = in;
    const int filtered = in.channels == 4 ? 3 : in.channels;
    for (int c = 0; c < filtered; ++c) {
        for (std::int64_t y = 0; y < in.height; ++y) {
            std::vector<double> line(std::size_t(in.width));
            for (std::int64_t x = 0; x < in.width; ++x)
                line[std::size_t(x)] = double(out.at(x, y, c));
            const std::vector<double> b = PaddedLine(line, radius);
            for (std::int64_t x = 0; x < in.width; ++x)
                out.at(x, y, c) = Rounded<T>(b[std::size_t(x)]);
        }
        for (std::int64_t x = 0; x < in.width; ++x) {
            std::vector<double> line(std::size_t(in.height));
            for (std::int64_t y = 0; y < in.height; ++y)
                line[std::size_t(y)] = double(out.at(x, y, c));
            const std::vector<double> b = PaddedLine(line, radius);
            for (std::int64_t y = 0; y < in.height; ++y)
                out.at(x, y, c) = Rounded<T>(b[std::size_t(y)]);
        }
    }
    return out;
}

TYPED_TEST(WideSamples, FollowTheBlurPaddedWithItsEdges)
{
    using T = TypeParam;
    std::mt19937 rng(8);
    for (int channels : {1, 3, 4})
        for (const float radius : {1.0f, 3.0f, 20.0f, 100.0f, 400.0f}) {
            Samples<T> input(83, 57, channels);
            Fill(input, rng, radius > 2);
            Samples<T> fast = input;
            ASSERT_TRUE(filters::FastGaussianBlurInto(fast.pixels(), fast.stride(), fast.pixels(), fast.stride(), 83,
                                                      57, radius, {filters::History::Float32, channels, 0}));
            const Samples<T> want = PaddedBlur(input, radius);
            double largest = 0;
            for (std::size_t i = 0; i < want.data.size(); ++i)
                largest = std::max(largest, std::fabs(double(fast.data[i]) - double(want.data[i])));
            // 16 bits: a rounding between the passes may fall the other way;
            // floats: two roundings to a float.
            EXPECT_LE(largest, Whole(T()) ? 1.0 : 1e-6) << channels << " channels, radius " << radius;
        }
}

// Up to the widest radius the interfaces take, every sample stays between
// the picture's least and greatest (a blend, not the last pixel copied over
// it); beyond it, where the interfaces refuse, a direct call still ends at
// once: the edges' sums never take more steps than the widest needs.
TYPED_TEST(WideSamples, EveryRadiusEndsAtOnceWithinThePicturesRange)
{
    using T = TypeParam;
    std::mt19937 rng(21);
    Samples<T> input(61, 43, 3);
    Fill(input, rng, false);
    double least = 1e300, greatest = -1e300;
    for (std::int64_t y = 0; y < 43; ++y)
        for (std::int64_t i = 0; i < 3 * 61; ++i) {
            least = std::min(least, double(input.data[std::size_t(y * input.pitch + i)]));
            greatest = std::max(greatest, double(input.data[std::size_t(y * input.pitch + i)]));
        }
    for (const float radius : {1000.0f, filters::kWidestPreciseRadius, 1e12f, 3e38f}) {
        Samples<T> out = input;
        ASSERT_TRUE(filters::FastGaussianBlurInto(input.pixels(), input.stride(), out.pixels(), out.stride(), 61, 43,
                                                  radius, {filters::History::Float32, 3, 0}));
        if (radius > filters::kWidestPreciseRadius)
            continue;
        for (std::int64_t y = 0; y < 43; ++y)
            for (std::int64_t i = 0; i < 3 * 61; ++i) {
                const double v = double(out.data[std::size_t(y * out.pitch + i)]);
                ASSERT_TRUE(v >= least && v <= greatest) << v << " at radius " << radius;
            }
        EXPECT_NE(out.at(0, 0, 0), input.at(60, 42, 0)) << radius;
    }
}

TYPED_TEST(WideSamples, FlatPicturesStayExactlyFlat)
{
    using T = TypeParam;
    Restore restore;
    // The 16-bit levels include both ends of the range, where an overshoot would be hidden or
    // wrap. The floats include one below zero, and 0.3, which has no exact binary form and must
    // still come back bit for bit.
    const std::vector<T> levels = Whole(T()) ? std::vector<T>{T(0), T(40000), T(65535)}
                                               : std::vector<T>{T(0.3f), T(-2.5f), T(1.0f)};
    for (auto set : Sets()) {
        ASSERT_TRUE(filters::ForceInstructionSet(set));
        for (const T level : levels)
            for (const float radius : {0.5f, 5.0f, 300.0f}) {
                // The padding keeps its 7, unlike any of the levels, so a filter that read past
                // the end of a row would disturb the flat picture.
                Samples<T> flat(70, 40, 3);
                for (std::int64_t y = 0; y < 40; ++y)
                    for (std::int64_t i = 0; i < 210; ++i)
                        flat.data[std::size_t(y * flat.pitch + i)] = level;
                const Samples<T> before = flat;
                // With a threshold of 0 no difference is skipped, and the amount of 500 multiplies
                // it by five, so an error of one step in the blur would show as five.
                ASSERT_TRUE(filters::FastUnsharpMaskInto(flat.pixels(), flat.stride(), flat.pixels(), flat.stride(), 70,
                                                         40, radius, 500, 0, {filters::History::Float32, 3, 0}));
                EXPECT_EQ(Differences(flat, before), 0)
                    << double(level) << " radius " << radius << " " << filters::InstructionSetName(set);
                // Blurs the result of the mask, which the check before has just held to the
                // original.
                ASSERT_TRUE(filters::FastGaussianBlurInto(flat.pixels(), flat.stride(), flat.pixels(), flat.stride(), 70,
                                                          40, radius, {filters::History::Float32, 3, 0}));
                EXPECT_EQ(Differences(flat, before), 0) << double(level) << " radius " << radius;
            }
    }
}

// An 8-bit picture carried to 16 bits (x 257) or to floats (/ 255) blurs to
// the 8-bit precise result carried alike, within that result's rounding.
TYPED_TEST(WideSamples, AgreeWithTheEightBitPreciseResult)
{
    using T = TypeParam;
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::int32_t w = 120, h = 90;
    std::vector<std::uint8_t> bytes(std::size_t(w * h * 3));
    for (auto& b : bytes)
        b = std::uint8_t(byte(rng));
    Samples<T> wide(w, h, 3);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t i = 0; i < 3 * w; ++i)
            wide.data[std::size_t(y * wide.pitch + i)] =
                Whole(T()) ? T(bytes[std::size_t(y * 3 * w + i)] * 257) : T(bytes[std::size_t(y * 3 * w + i)] / 255.0f);
    const double scale = Whole(T()) ? 257.0 : 1 / 255.0;
    for (const float radius : {1.0f, 4.0f, 30.0f}) {
        std::vector<std::uint8_t> eight = bytes;
        ASSERT_TRUE(filters::FastGaussianBlur(eight.data(), w, h, 3 * w, radius, {filters::History::Float64, 3, 0}));
        Samples<T> out = wide;
        ASSERT_TRUE(filters::FastGaussianBlurInto(out.pixels(), out.stride(), out.pixels(), out.stride(), w, h, radius,
                                                  {filters::History::Float32, 3, 0}));
        double largest = 0;
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t i = 0; i < 3 * w; ++i)
                largest = std::max(largest, std::fabs(double(out.data[std::size_t(y * out.pitch + i)]) / scale -
                                                      eight[std::size_t(y * 3 * w + i)]));
        // The 8-bit result rounds twice (between the passes and at the end).
        EXPECT_LE(largest, 1.0) << "radius " << radius;

        // Sharpened, a blurred value up to a level apart moves the 8-bit
        // difference by under a level, which the amount scales before the
        // quotient is truncated: under 1 + amount / 100 levels apart, and
        // here within one level up to 100 %.
        for (const std::int32_t amount : {50, 100, 150, 500}) {
            std::vector<std::uint8_t> sharp = bytes;
            ASSERT_TRUE(filters::FastUnsharpMask(sharp.data(), w, h, 3 * w, radius, amount, 0,
                                                 {filters::History::Float64, 3, 0}));
            Samples<T> wideSharp = wide;
            ASSERT_TRUE(filters::FastUnsharpMaskInto(wideSharp.pixels(), wideSharp.stride(), wideSharp.pixels(),
                                                     wideSharp.stride(), w, h, radius, amount, 0,
                                                     {filters::History::Float32, 3, 0}));
            double apart = 0;
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t i = 0; i < 3 * w; ++i) {
                    // Floats are not clamped; the bytes are.
                    const double v = std::clamp(double(wideSharp.data[std::size_t(y * wideSharp.pitch + i)]) / scale,
                                                0.0, 255.0);
                    apart = std::max(apart, std::fabs(v - sharp[std::size_t(y * 3 * w + i)]));
                }
            EXPECT_LT(apart, 1.0 + amount / 100.0) << "radius " << radius << ", amount " << amount;
            if (amount <= 100) {
                EXPECT_LE(apart, 1.0) << "radius " << radius << ", amount " << amount;
            }
        }
    }
}

}  // namespace
