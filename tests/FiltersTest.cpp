/*
 * Checks the Gaussian blur and the unsharp mask byte for byte against fixed tables, a second
 * implementation and rules that must hold for every picture. Small helpers lay grey values out as
 * a row or a column, blur the picture in place and read it back, so one table covers both
 * directions. The blur is also tested below its byte output: its coefficients are compared as bit
 * patterns and its final rounding is called directly. The sharpening tests first fix the rule for
 * a single byte and then use that rule to judge the routine that combines whole pictures. Random
 * pictures come from fixed seeds, so each run sees the same pixels.
 */
#include "IndependentBlur.h"
#include "TestPictures.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

using testpic::Bytes;

namespace {

// A grey picture one pixel high (or wide) from the given values.
Bytes GreyLine(const std::vector<int>& values, bool column)
{
    // Values must lie in 0 to 255, because the cast below keeps only the low eight bits.
    const auto n = static_cast<std::int32_t>(values.size());
    Bytes img(column ? 1 : n, column ? n : 1);
    for (std::int32_t i = 0; i < n; ++i)
        img.SetGrey(column ? 0 : i, column ? i : 0, std::uint8_t(values[i]));
    return img;
}

// Reads the line back along the axis GreyLine used. One channel can stand for the pixel only
// because the other two are checked against it. The checks are EXPECT, since gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::vector<int> GreyValues(Bytes& img, bool column)
{
    std::vector<int> out;
    const std::int32_t n = column ? img.height : img.width;
    for (std::int32_t i = 0; i < n; ++i) {
        const int x = column ? 0 : i;
        const int y = column ? i : 0;
        EXPECT_EQ(img.at(x, y, 0), img.at(x, y, 1));
        EXPECT_EQ(img.at(x, y, 0), img.at(x, y, 2));
        out.push_back(img.at(x, y, 0));
    }
    return out;
}

// Overwrites the picture with its blur, so a caller that needs the source must copy it first.
bool Blur(Bytes& img, float radius)
{
    return filters::GaussianBlurReference(img.pixels(), img.width, img.height, img.stride, radius);
}

// Both vectors need the same length, as the whole line is compared at once.
struct LineCase {
    float radius;
    std::vector<int> in;
    std::vector<int> out;
};

// A single white pixel in the middle, so the blurred line shows directly how far and how evenly
// the filter spreads one value.
const std::vector<int> kImpulse{0, 0, 0, 255, 0, 0, 0};

}  // namespace

TEST(GaussianBlur, LineExamplesAsRowsAndAsColumns)
{
    // The expected lines are not mirror images of each other, because the filter treats the two
    // ends differently: {0, 255} gives {74, 171}, while {255, 0} gives {181, 84} and not {171,
    // 74}. The two results still add up to 255 at each pixel, as their inputs do. Don't "correct"
    // the impulse rows to be symmetric either.
    const std::vector<LineCase> cases{
        {1.0f, kImpulse, {5, 18, 52, 102, 52, 18, 5}},
        {1.0f, {0, 255}, {74, 171}},
        {1.0f, {255, 0}, {181, 84}},
        // Everything below 0.5 blurs as 0.5 does.
        {0.3f, kImpulse, {0, 3, 31, 185, 31, 3, 0}},
        {-5.0f, kImpulse, {0, 3, 31, 185, 31, 3, 0}},
        {0.5f, kImpulse, {0, 3, 31, 185, 31, 3, 0}},
        // A long blur on a short line: the first pixel dominates.
        {50.0f, {10, 20, 30, 40, 50, 60, 70}, {10, 10, 10, 10, 10, 10, 10}},
        {50.0f, {70, 60, 50, 40, 30, 20, 10}, {70, 70, 70, 70, 70, 70, 70}},
        // The two upper formulas do not meet at 2.5.
        {2.5f, kImpulse, {19, 30, 41, 49, 47, 42, 35}},
        {2.4999f, kImpulse, {20, 30, 41, 48, 47, 43, 37}},
        {1.0f, {200}, {200}},
    };
    for (const LineCase& c : cases)
        for (bool column : {false, true}) {
            // Built anew for each direction, as the blur overwrites it. The picture is one pixel
            // thick across the line, so the pass in that direction must leave the values as they
            // are.
            Bytes img = GreyLine(c.in, column);
            ASSERT_TRUE(Blur(img, c.radius));
            EXPECT_EQ(GreyValues(img, column), c.out) << "radius " << c.radius << (column ? " column" : " row");
        }
}

TEST(GaussianBlur, WhiteDotOnBlackIsSlightlyLopsided)
{
    Bytes img(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            img.SetGrey(x, y, x == 2 && y == 2 ? 255 : 0);
    ASSERT_TRUE(Blur(img, 1.0f));
    // Indexed [y][x]. The far ends of the middle row and the middle column get 8 where the near
    // ends get 7; swapping x and y leaves the table unchanged.
    const int expected[5][5] = {
        {1, 4, 7, 4, 1}, {4, 11, 21, 11, 4}, {7, 21, 41, 21, 8}, {4, 11, 21, 11, 4}, {1, 4, 8, 4, 1}};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(img.at(x, y, c), expected[y][x]) << x << "," << y;
}

// A flat picture must come out unchanged, so any drift must stay too small to alter a rounded byte
// even at the largest radius. Three different channel values also expose channels that are swapped
// or mixed.
TEST(GaussianBlur, OneColourStaysForEveryRadius)
{
    for (float radius : {0.5f, 1.0f, 2.5f, 20.0f, 200.0f, 512.0f}) {
        Bytes img(37, 23);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                img.at(x, y, 0) = 17;
                img.at(x, y, 1) = 128;
                img.at(x, y, 2) = 255;
            }
        const Bytes before = img;
        ASSERT_TRUE(Blur(img, radius));
        // Compares the whole buffer, so the padding at the row ends counts too.
        EXPECT_EQ(img.data, before.data) << "radius " << radius;
    }
}

// Nothing to blur counts as success, not failure. One zero dimension is enough, and with both zero
// the pixel pointer may be null.
TEST(GaussianBlur, EmptyPictureIsLeftAlone)
{
    EXPECT_TRUE(filters::GaussianBlurReference(nullptr, 0, 0, 0, 5.0f));
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_TRUE(filters::GaussianBlurReference(untouched, 0, 1, 4, 5.0f));
    EXPECT_TRUE(filters::GaussianBlurReference(untouched, 1, 0, 4, 5.0f));
    EXPECT_EQ(std::vector<std::uint8_t>(untouched, untouched + 4), std::vector<std::uint8_t>({1, 2, 3, 4}));
}

TEST(GaussianBlur, PaddingIsNeverTouchedAndChannelsAreIndependent)
{
    std::mt19937 rng(7);
    // Three bytes a pixel against rows padded to a multiple of four: widths 1 to 8 leave 1, 2, 3
    // and 0 spare bytes, each twice.
    for (std::int32_t width : {1, 2, 3, 4, 5, 6, 7, 8}) {
        Bytes img(width, 9, 0xC3);
        img.FillRandom(rng);
        // Each channel blurred alone as a grey picture must give that channel.
        Bytes channels[3] = {img, img, img};
        // The grey copies must be filled before the blur below, which replaces the source values
        // in img.
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < img.height; ++y)
                for (int x = 0; x < width; ++x)
                    channels[c].SetGrey(x, y, img.at(x, y, c));
        ASSERT_TRUE(Blur(img, 3.0f));
        for (int c = 0; c < 3; ++c) {
            ASSERT_TRUE(Blur(channels[c], 3.0f));
            for (int y = 0; y < img.height; ++y)
                for (int x = 0; x < width; ++x)
                    ASSERT_EQ(img.at(x, y, c), channels[c].at(x, y, 0)) << width << " " << x << "," << y;
        }
        // Starts right after the last pixel; at width 4 the 12 colour bytes fill the row and the
        // loop does nothing.
        for (int y = 0; y < img.height; ++y)
            for (std::int64_t i = 3 * width; i < img.stride; ++i)
                EXPECT_EQ(img.data[y * img.stride + i], 0xC3);
    }
}

// The library against the separately written transcription, on pictures and
// radii listed nowhere: every padding width, one-pixel lines, lines longer
// than 16-bit counters reach, radii on both sides of each range border.
TEST(GaussianBlur, MatchesIndependentTranscription)
{
    struct Case {
        std::int32_t w, h;
        float radius;
        bool smooth;
    };
    // 0.49999997f and 2.4999998f are the nearest floats below 0.5 and 2.5. A row of 11000 pixels
    // still fits a signed 16-bit counter, but its 33000 bytes exceed 32767.
    const std::vector<Case> cases{
        {1, 1, 3.0f, false},       {13, 1, 0.49999997f, false}, {1, 17, 0.5f, false},   {2, 9, 0.75f, false},
        {3, 5, 2.4999998f, true},  {4, 4, 2.5f, false},         {5, 31, 7.3f, true},    {6, 40, 50.0f, true},
        {7, 3, 100.0f, false},     {64, 48, 512.0f, true},      {11000, 1, 512.0f, true}, {1, 11000, 200.0f, true},
        {12001, 2, 333.25f, true}, {2, 2100, 512.0f, true},     {300, 200, 1.0f, false}, {257, 129, 511.0f, true},
    };
    // One generator serves all cases in turn, so inserting or reordering a case changes the
    // pictures of those after it.
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        Bytes img(c.w, c.h);
        if (c.smooth)
            img.FillSmooth(rng);
        else
            img.FillRandom(rng);
        // Copied before either blur runs, so both implementations start from the same bytes.
        Bytes expected = img;
        independent::Blur(expected, c.radius);
        ASSERT_TRUE(Blur(img, c.radius));
        EXPECT_EQ(img.data, expected.data) << c.w << "x" << c.h << " radius " << c.radius;
    }
}

// Bit patterns of q, b0, b1, b2, b3, B, a1, a2, a3, from
// tests/tools/coefficient_table.py: each operation of the written formulas
// done exactly and rounded once, in the written order. A regrouped sum or
// product passes every byte test at small radii yet moves output bytes at
// large ones; here it shows at once.
TEST(GaussianBlur, CoefficientsMatchAnIndependentDerivationBitForBit)
{
    struct Case {
        float radius;
        std::uint64_t bits[9];
    };
    // The rows for -3, 0 and 0.25 are identical: below 0.5 the radius no longer matters. The row
    // for 0.5 differs from them in the low bits, although the line examples above round to the
    // same bytes. Between 2.4999 and 2.5, q falls from about 1.598 to 1.504, which is the step
    // between the two upper formulas.
    const Case cases[] = {
        {-3.0f, {0x3fbd619980000022, 0x3ffe0d29bb7725cf, 0x3fd47bb8c0ab0539, 0xbf95393d299e47f4, 0x3f44ea5142e150f7, 0x3feae3ae8e8affd2, 0x3fc5cfbba4cd5528, 0xbf869989ef6dc0ec, 0x3f36457ffb0f3c37}},
        {0.0f, {0x3fbd619980000022, 0x3ffe0d29bb7725cf, 0x3fd47bb8c0ab0539, 0xbf95393d299e47f4, 0x3f44ea5142e150f7, 0x3feae3ae8e8affd2, 0x3fc5cfbba4cd5528, 0xbf869989ef6dc0ec, 0x3f36457ffb0f3c37}},
        {0.25f, {0x3fbd619980000022, 0x3ffe0d29bb7725cf, 0x3fd47bb8c0ab0539, 0xbf95393d299e47f4, 0x3f44ea5142e150f7, 0x3feae3ae8e8affd2, 0x3fc5cfbba4cd5528, 0xbf869989ef6dc0ec, 0x3f36457ffb0f3c37}},
        {0.5f, {0x3fbd61997f07e800, 0x3ffe0d29bb4be85a, 0x3fd47bb8bfe7a8ac, 0xbf95393d28274d33, 0x3f44ea5140cf7def, 0x3feae3ae8eb1b088, 0x3fc5cfbba41caff9, 0xbf869989edfefa59, 0x3f36457ff8fb1a1b}},
        {1.0f, {0x3fdb53680bce8470, 0x400751f32f0c3c59, 0x3ffa9af38ccd30e0, 0xbfd6f8b48dcc9de6, 0x3fa0d35f1e8d82ff, 0x3fe1535359fef2ce, 0x3fe24103766721e9, 0xbfbf8589b8c15066, 0x3f871699ac8555d3}},
        {2.0f, {0x3ff273c468a2f11e, 0x401bc6a19c91eae5, 0x40211ee0b4915357, 0xc00ebcd2b30205a4, 0x3fe4b92a5e2c0f29, 0x3fcd17aee02629d4, 0x3ff3b96a7708a95a, 0xbfe1b4bf7772a3b6, 0x3fb7dff68abe346f}},
        {2.4999f, {0x3ff99273079083ca, 0x4025b6667a2e7d94, 0x40305f91536de720, 0xc021a358569e2a4a, 0x3ffb944374227e90, 0x3fc29bcb10f01334, 0x3ff8218e06f1d707, 0xbfe9febd5916cd06, 0x3fc452ba1bdc68aa}},
        {2.5f, {0x3ff8125460aa64c3, 0x4023d9e093bf64df, 0x402ce908a4d2b1c2, 0xc01e2eb3f6d49629, 0x3ff700f48465c61a, 0x3fc45a7aef7191bc, 0x3ff74d3e49a7d520, 0xbfe853bbaf86d34e, 0x3fc28a81816b127a}},
        {5.0f, {0x400fc72b020c49ba, 0x404e244148da8a22, 0x4060c53b02d41a3a, 0xc0597af5d4df743a, 0x403a766f462e2656, 0x3f9acfc45c063d40, 0x4001cdede289b7a0, 0xbffb0d21fe4235ed, 0x3fdc181c9efab6da}},
        {76.0f, {0x405283a6defc7a39, 0x4105e954c2cb3163, 0x41202eed3a916284, 0xc11fe0a54b8a61d5, 0x4104eedd5f069417, 0x3ee314800d0e0000, 0x4007a26da1a16cb6, 0xc00747000852ae7f, 0x3fee92368644fa16}},
        {200.0f, {0x40688eadab9f559b, 0x4148d94a26b08501, 0x4162879051c20cf0, 0xc1626c6a79601dd8, 0x41486cb1c9bd8b2b, 0x3ea43c648c900000, 0x4007dcb5c7c1cfb0, 0xc007b9bfd8435193, 0x3fef7426fe3fbec3}},
        {333.0f, {0x40747be8c692f6e8, 0x416ca4fe8e10e011, 0x418568cd60cf67ba, 0xc18555fa96bcc9e1, 0x416c59b310e5d67a, 0x3e87b47a52400000, 0x4007ead65fed1ebc, 0xc007d5cf19a0495e, 0x3fefabe287fac13c}},
        {496.0f, {0x407e8a4acaff6d33, 0x4187a704ffb71750, 0x41a1b2c47c4ea851, 0xc1a1a8532f354f2b, 0x41877d3fab976301, 0x3e75767295000000, 0x4007f1cc540959cd, 0xc007e3ab8bf2e3be, 0x3fefc77cb4b94299}},
        {512.0f, {0x407f86fe08aefb2b, 0x418a03e1c8401306, 0x41a377ba052b7090, 0xc1a36c996d314bb2, 0x4189d75f475bf80c, 0x3e7448fd46800000, 0x4007f23df8ea5699, 0xc007e48e0df2498f, 0x3fefc9402b8dd14b}},
    };
    // The names, the got array and the bits of each case share one order; change all three
    // together.
    const char* names[9] = {"q", "b0", "b1", "b2", "b3", "B", "a1", "a2", "a3"};
    for (const Case& c : cases) {
        const auto k = filters::ComputeGaussianCoefficients(c.radius);
        const double got[9] = {k.q, k.b0, k.b1, k.b2, k.b3, k.B, k.a1, k.a2, k.a3};
        // Compares bits rather than doubles within a tolerance, so a difference in the last place
        // fails.
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), c.bits[i]) << names[i] << " at sigma " << c.radius;
        // B is what a1 + a2 + a3 leave of 1; at 0.25 that is 0.8403 + 0.1704 - 0.0110 + 0.0003 =
        // 1.0000. At 512 only about 7.6e-8 remains for B, so it must be shown to stay above zero.
        EXPECT_GT(k.B, 0);
        EXPECT_GT(k.a1, 0);
        EXPECT_LT(k.a2, 0);
        EXPECT_GT(k.a3, 0);
    }
}

// Ties go to the even neighbour, so 102.5 falls to 102 while 103.5 rises to 104; adding a half and
// truncating would give 103 for the first. Results outside a byte are clamped: 255.5 rounds to 256
// and becomes 255, and -0.6 becomes 0.
TEST(GaussianBlur, RoundsStoredFloatHalfToEven)
{
    EXPECT_EQ(filters::FloatToByte(102.5f), 102);
    EXPECT_EQ(filters::FloatToByte(103.5f), 104);
    EXPECT_EQ(filters::FloatToByte(0.5f), 0);
    EXPECT_EQ(filters::FloatToByte(254.5f), 254);
    EXPECT_EQ(filters::FloatToByte(255.5f), 255);
    EXPECT_EQ(filters::FloatToByte(-0.6f), 0);
    EXPECT_EQ(filters::FloatToByte(300.0f), 255);
}

TEST(UnsharpMask, ByteExamples)
{
    // s is the saved byte and b the blurred one. With d = s - b, the result is s + d * amount /
    // 100 clamped to 0..255, or plain s when |d| is below the threshold.
    struct Case {
        int s, b, amount, threshold, out;
    };
    // First row: d = 10, 10 * 50 / 100 = 5, giving 105. A threshold of 256 can't be reached, as
    // |d| is at most 255, so s stays. In the later rows 255 * 10000000 is 2550000000, which would
    // turn negative in 32 bits and give 0 instead of 255.
    const std::vector<Case> cases{
        {100, 90, 50, 0, 105},
        {100, 103, 50, 0, 99},  // -150 / 100 truncates to -1
        {100, 95, 100, 5, 105}, // |d| equal to the threshold is sharpened
        {100, 96, 100, 5, 100}, // below it: the saved value, not the blurred one
        {150, 101, 2, 0, 150},
        {255, 0, 1, 0, 255},
        {250, 200, 500, 0, 255},
        {10, 60, 100, 0, 0},
        {37, 200, 100, 256, 37},
        {37, 200, 0, 0, 37},
        {100, 50, -100, 0, 50},
        {100, 50, -300, 0, 0},
        // Products past 32 bits keep their true value.
        {255, 0, 10000000, 0, 255},
        {0, 255, 10000000, 0, 0},
        {128, 127, 2147483647, 0, 255},
        {127, 128, -2147483647 - 1, 0, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filters::UnsharpByte(c.s, c.b, c.amount, c.threshold), c.out)
            << c.s << " " << c.b << " amount " << c.amount << " threshold " << c.threshold;
}

TEST(UnsharpMask, CombineLeavesPaddingAndMatchesPerByteRule)
{
    // The two pictures have different padding, so padding copied from the saved one would show up
    // as 0x11.
    Bytes saved(5, 3, 0x11);
    Bytes blurred(5, 3, 0x77);
    std::mt19937 rng(3);
    saved.FillRandom(rng);
    blurred.FillRandom(rng);
    // The combining call reads the blurred bytes from out and writes the result over them, so
    // blurred is kept apart for working out the expected values.
    Bytes out = blurred;
    filters::CombineUnsharpMask(saved.pixels(), out.pixels(), 5, 3, saved.stride, 180, 12);
    // Five pixels take 15 bytes of a 16-byte row, which leaves byte 15 as the only padding.
    for (int y = 0; y < 3; ++y) {
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(out.data[y * 16 + i], filters::UnsharpByte(saved.data[y * 16 + i], blurred.data[y * 16 + i], 180, 12));
        EXPECT_EQ(out.data[y * 16 + 15], 0x77);
    }
}
