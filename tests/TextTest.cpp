// File names as bytes, and numbers read the same in every locale.
#include "files/FileNames.h"
#include "platform/Numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

// Decoding may turn malformed UTF-8 into whatever text it likes, as long as encoding that text
// gives back the identical bytes. The table holds chosen edge cases; the random strings after it
// reach mixtures nobody listed.
TEST(FileNames, EveryByteStringComesBackAsItWas)
{
    const QByteArray cases[] = {
        "plain.png", "\xe4\xb8\xad\xe6\x96\x87.png", "in\xffname.png", "out\xfe.png",
        "\xc0\xaf",          // an overlong '/'
        "\xed\xa0\x80",      // an encoded surrogate
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xe4\xb8",          // a sequence cut short
        "\xed\xb2\x80",      // the UTF-8 form of U+DC80 itself
        "\xf0\x9f\x98\x80",  // outside the BMP: a surrogate pair in the text
    };
    for (const QByteArray& bytes : cases)
        EXPECT_EQ(files::EncodeFileName(files::DecodeFileName(bytes)), bytes) << bytes.toHex().constData();
    // The fixed seed gives the same strings on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 11, so the empty name is tried too.
        QByteArray bytes(int(rng() % 12), '\0');
        for (char& c : bytes)
            c = char(rng() % 256 ? rng() % 256 : 0x80);
        ASSERT_EQ(files::EncodeFileName(files::DecodeFileName(bytes)), bytes) << bytes.toHex().constData();
    }
}

TEST(FileNames, ValidUtf8ReadsAsItsText)
{
    const QByteArray text = "\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80.jpg";
    // QString::fromUtf8 is the yardstick here, because a round trip alone would also pass for a
    // decoding that garbles valid text.
    EXPECT_EQ(files::DecodeFileName(text), QString::fromUtf8(text));
    // An invalid byte does not swallow the valid text around it.
    EXPECT_EQ(files::DecodeFileName("a\xff" "b"), QStringLiteral("a") + QChar(0xDCFF) + QStringLiteral("b"));
}

TEST(Numbers, FloatsAreDecimalInEveryLocale)
{
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one,
    // 16777216. 1e39 is above the largest float, about 3.4e38, and must be refused, not turned
    // into infinity.
    const Case cases[] = {
        {"2.5", true, 2.5f}, {" 2.5 ", true, 2.5f}, {"+3", true, 3.0f}, {"-0.75", true, -0.75f},
        {"1e3", true, 1000.0f}, {"0.1", true, 0.1f},  // rounded once, straight to float
        {"16777217", true, 16777216.0f},
        {"2,5", false, 0}, {"", false, 0}, {"inf", false, 0}, {"nan", false, 0}, {"0x10", false, 0},
        {"1e39", false, 0}, {"2.5x", false, 0}, {"+-1", false, 0}, {"\xd9\xa3", false, 0},
    };
    // A locale whose decimal mark is a comma, where one is installed.
    const char* comma = nullptr;
    // A successful setlocale also switches the process, so the comma locale is already active when
    // the passes begin; a failed one changes nothing.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            comma = name;
            break;
        }
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            const auto v = platform::ParseFloat32(QString::fromUtf8(c.text));
            EXPECT_EQ(v.has_value(), c.ok) << c.text << " in " << (pass ? comma : "C");
            // An empty optional must not be dereferenced, and a refused case has only a filler
            // value.
            if (v && c.ok) {
                EXPECT_EQ(*v, c.value) << c.text;
            }
        }
        // With no comma locale installed, one pass is all there is to check.
        if (!comma)
            break;
        std::setlocale(LC_NUMERIC, "C");
    }
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Numbers, IntegersAreDecimalWithoutPrefixes)
{
    struct Case {
        const char* text;
        std::int64_t min, max;
        bool ok;
        std::int64_t value;
    };
    // The bounds are inclusive: 1024 passes and 1025 does not. "010" is ten, not octal eight. The
    // last text is one above the int64 maximum, so it must be refused, not wrapped.
    const Case cases[] = {
        {"16", 0, 1024, true, 16},  {"010", 0, 1024, true, 10}, {" 7 ", 0, 1024, true, 7},
        {"+8", 0, 1024, true, 8},   {"0x10", 0, 1024, false, 0}, {"-1", 0, 1024, false, 0},
        {"1025", 0, 1024, false, 0}, {"1024", 0, 1024, true, 1024}, {"1.0", 0, 1024, false, 0},
        {"", 0, 1024, false, 0},    {"+-5", -10, 10, false, 0},  {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"9223372036854775808", 0, std::numeric_limits<std::int64_t>::max(), false, 0},
    };
    for (const Case& c : cases) {
        const auto v = platform::ParseInteger(QString::fromUtf8(c.text), c.min, c.max);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (v && c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

}  // namespace
