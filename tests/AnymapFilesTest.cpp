// Portable anymaps whose samples pass 255 are read at their depth, plain
// (numbers in text) as binary, however long comments make their header.
#include "CommandRun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Anymap {
    char kind;  // '2', '3', '5' or '6'
    int maximum;
    qsizetype comment;  // bytes of comment in the header
};

int Channels(char kind) { return kind == '3' || kind == '6' ? 3 : 1; }

// Builds the whole file in memory, samples row by row after the header. Binary samples take two
// bytes each whatever the maximum, which fits the format only for maxima above 255, so a case with
// a smaller one would need its own branch.
QByteArray Encode(const Anymap& a, int width, int height, const std::vector<int>& samples)
{
    QByteArray file = QByteArray("P") + a.kind + "\n# " + QByteArray(a.comment, 'c') + "\n" +
                      QByteArray::number(width) + " " + QByteArray::number(height) + "\n" +
                      QByteArray::number(a.maximum) + "\n";
    const bool plain = a.kind == '2' || a.kind == '3';
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (plain) {
            // Seven numbers to a line, so that line breaks fall inside the pixel rows, which are 9
            // or 27 numbers long here.
            file += QByteArray::number(samples[i]) + (i % 7 == 6 ? "\n" : " ");
        } else {
            // High byte first, as the format has it: 1000 becomes 0x03, 0xE8.
            file += char(samples[i] >> 8);
            file += char(samples[i] & 0xFF);
        }
    }
    return file;
}

}  // namespace

// Sends random samples through the command and compares every output pixel with the value worked
// out from them.
TEST(AnymapFiles, DeepSamplesKeepTheirDepth)
{
    QTemporaryDir dir;
    const int width = 9, height = 5;
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (const Anymap& a : {Anymap{'2', 1000, 10}, Anymap{'3', 4095, 10}, Anymap{'5', 65535, 2000},
                            Anymap{'6', 65535, 2000}, Anymap{'6', 300, 5000}}) {
        std::vector<int> samples(std::size_t(width * height * Channels(a.kind)));
        std::uniform_int_distribution<int> sample(0, a.maximum);
        for (int& v : samples)
            v = sample(rng);
        const std::string at = std::string("P") + a.kind + " of maximum " + std::to_string(a.maximum) + ", " +
                               std::to_string(a.comment) + " bytes of comment";
        const QString in = QDir(dir.path()).filePath(QStringLiteral("in.p%1m").arg(a.kind));
        QFile f(in);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Encode(a, width, height, samples));
        // Closing flushes QFile's buffer, so that the command finds the complete file.
        f.close();
        const QString out = QDir(dir.path()).filePath("out.png");
        // Amount 0: the samples come out exactly as read.
        const Outcome r = Unsharp({"--amount", "0", in, out});
        ASSERT_EQ(r.status, 0) << at << ": " << r.err.toStdString();
        // Grey or colour, the output becomes 16-bit RGB here, so one loop checks both.
        const QImage written = QImage(out).convertToFormat(QImage::Format_RGBX64);
        ASSERT_EQ(written.size(), QSize(width, height)) << at;
        EXPECT_TRUE(QImage(out).depth() >= 16) << at << ": written at 8 bits";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const QRgba64 px = reinterpret_cast<const QRgba64*>(written.constScanLine(y))[x];
                const quint16 got[3] = {px.red(), px.green(), px.blue()};
                for (int c = 0; c < 3; ++c) {
                    // A grey sample has to appear alike in red, green and blue.
                    const int channel = Channels(a.kind) == 3 ? c : 0;
                    const std::int64_t v = samples[std::size_t((y * width + x) * Channels(a.kind) + channel)];
                    // Scales 0..maximum to 0..65535, rounded to nearest: 500 of 1000 gives
                    // (32767500 + 500) / 1000 = 32768. The product can pass a 32-bit int, hence
                    // the 64-bit v.
                    const auto expected = quint16((v * 65535 + a.maximum / 2) / a.maximum);
                    ASSERT_EQ(got[c], expected) << at << " at " << x << ", " << y;
                }
            }
    }
}
