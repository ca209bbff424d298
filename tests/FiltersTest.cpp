#include "IndependentBlur.h"
#include "TestPictures.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using testpic::Bytes;

namespace {

// A grey picture one pixel high (or wide) from the given values.
Bytes GreyLine(const std::vector<int>& values, bool column)
{
    const auto n = static_cast<std::int32_t>(values.size());
    Bytes img(column ? 1 : n, column ? n : 1);
    for (std::int32_t i = 0; i < n; ++i)
        img.SetGrey(column ? 0 : i, column ? i : 0, std::uint8_t(values[i]));
    return img;
}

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

bool Blur(Bytes& img, float radius)
{
    return filters::GaussianBlurReference(img.pixels(), img.width, img.height, img.stride, radius);
}

struct LineCase {
    float radius;
    std::vector<int> in;
    std::vector<int> out;
};

const std::vector<int> kImpulse{0, 0, 0, 255, 0, 0, 0};

}  // namespace

TEST(GaussianBlur, LineExamplesAsRowsAndAsColumns)
{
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
    const int expected[5][5] = {
        {1, 4, 7, 4, 1}, {4, 11, 21, 11, 4}, {7, 21, 41, 21, 8}, {4, 11, 21, 11, 4}, {1, 4, 8, 4, 1}};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(img.at(x, y, c), expected[y][x]) << x << "," << y;
}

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
        EXPECT_EQ(img.data, before.data) << "radius " << radius;
    }
}

TEST(GaussianBlur, EmptyPictureIsLeftAlone)
{
    EXPECT_TRUE(filters::GaussianBlurReference(nullptr, 0, 0, 0, 5.0f));
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_TRUE(filters::GaussianBlurReference(untouched, 0, 1, 4, 5.0f));
    EXPECT_EQ(untouched[0], 1);
}

TEST(GaussianBlur, PaddingIsNeverTouchedAndChannelsAreIndependent)
{
    std::mt19937 rng(7);
    for (std::int32_t width : {1, 2, 3, 4, 5, 6, 7, 8}) {
        Bytes img(width, 9, 0xC3);
        img.FillRandom(rng);
        // Each channel blurred alone as a grey picture must give that channel.
        Bytes channels[3] = {img, img, img};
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
    const std::vector<Case> cases{
        {1, 1, 3.0f, false},       {13, 1, 0.49999997f, false}, {1, 17, 0.5f, false},   {2, 9, 0.75f, false},
        {3, 5, 2.4999998f, true},  {4, 4, 2.5f, false},         {5, 31, 7.3f, true},    {6, 40, 50.0f, true},
        {7, 3, 100.0f, false},     {64, 48, 512.0f, true},      {11000, 1, 512.0f, true}, {1, 11000, 200.0f, true},
        {12001, 2, 333.25f, true}, {2, 2100, 512.0f, true},     {300, 200, 1.0f, false}, {257, 129, 511.0f, true},
    };
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        Bytes img(c.w, c.h);
        if (c.smooth)
            img.FillSmooth(rng);
        else
            img.FillRandom(rng);
        Bytes expected = img;
        independent::Blur(expected, c.radius);
        ASSERT_TRUE(Blur(img, c.radius));
        EXPECT_EQ(img.data, expected.data) << c.w << "x" << c.h << " radius " << c.radius;
    }
}

TEST(GaussianBlur, CoefficientsSumToOne)
{
    for (float radius : {0.0f, 0.5f, 1.0f, 2.4999f, 2.5f, 10.0f, 512.0f}) {
        const auto k = filters::ComputeGaussianCoefficients(radius);
        EXPECT_NEAR(k.B + k.a1 + k.a2 + k.a3, 1.0, 1e-12);
        EXPECT_GT(k.B, 0);
        EXPECT_GT(k.a1, 0);
        EXPECT_LT(k.a2, 0);
        EXPECT_GT(k.a3, 0);
    }
}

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
    struct Case {
        int s, b, amount, threshold, out;
    };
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
    Bytes saved(5, 3, 0x11);
    Bytes blurred(5, 3, 0x77);
    std::mt19937 rng(3);
    saved.FillRandom(rng);
    blurred.FillRandom(rng);
    Bytes out = blurred;
    filters::CombineUnsharpMask(saved.pixels(), out.pixels(), 5, 3, saved.stride, 180, 12);
    for (int y = 0; y < 3; ++y) {
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(out.data[y * 16 + i], filters::UnsharpByte(saved.data[y * 16 + i], blurred.data[y * 16 + i], 180, 12));
        EXPECT_EQ(out.data[y * 16 + 15], 0x77);
    }
}
