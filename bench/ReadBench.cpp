// Reading a photograph-sized PNG, 8 and 16 bits, as the programs read it:
// the sample photograph scaled to 4000 x 3000 (or --size WxH) with a little
// noise, written once by Qt, then read by the files layer --repetitions times
// (7). Prints a Markdown table of the best and median, in milliseconds.
#include "files/Reader.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Times {
    double best, median;
};

// Calls `run` once untimed, then `repetitions` more times on a steady clock, and sorts the times
// to pick both figures. `repetitions` must be at least 1, since an empty list has no front; main's
// option check keeps it so.
Times Measure(int repetitions, const std::function<bool()>& run)
{
    // Only this call's result is checked, and its time is dropped, so a first read's one-off costs
    // stay out of the figures.
    if (!run()) {
        std::fprintf(stderr, "read_bench: the picture was not read\n");
        std::exit(1);
    }
    std::vector<double> ms;
    for (int i = 0; i < repetitions; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 7 times the median is index 3, the true middle; with an even count such as 4 it is
    // index 2, the upper of the middle two.
    return {ms.front(), ms[ms.size() / 2]};
}

QImage Photograph(int width, int height, bool deep)
{
    QImage sample(QStringLiteral(SAMPLE_JPG));
    if (sample.isNull()) {
        std::fprintf(stderr, "read_bench: cannot read %s\n", SAMPLE_JPG);
        std::exit(1);
    }
    // Both formats hold four samples a pixel, 16 bits or 8 bits each, so the loops below walk 4 *
    // width samples a row.
    QImage big = sample.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(deep ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    // The fixed seed gives the same noise on every run, so timings compare like with like.
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> d(-2, 2);
    for (int y = 0; y < height; ++y) {
        if (deep) {
            // The fourth sample is the unused one and keeps its value. Noise here spans -194 to
            // 194; without the clamp 65500 + 194 = 65694 would wrap to 158.
            auto* p = reinterpret_cast<quint16*>(big.scanLine(y));
            for (int i = 0; i < 4 * width; ++i)
                if (i % 4 != 3)
                    p[i] = quint16(std::clamp(int(p[i]) + 97 * d(noise), 0, 65535));
        } else {
            auto* p = big.scanLine(y);
            for (int i = 0; i < 4 * width; ++i)
                if (i % 4 != 3)
                    p[i] = uchar(std::clamp(int(p[i]) + d(noise), 0, 255));
        }
    }
    return big;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt chooses its platform plugin while the application object is built, so this must come
    // first; no display is then needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int width = 4000, height = 3000, repetitions = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size") && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2)
            continue;
        // atoi gives 0 for text that is no number, which falls through to the usage message, as a
        // size without both numbers does.
        if (!std::strcmp(argv[i], "--repetitions") && (repetitions = std::atoi(argv[i + 1])) > 0)
            continue;
        std::fprintf(stderr, "usage: read_bench [--size WxH] [--repetitions N]\n");
        return 2;
    }
    QTemporaryDir dir;
    std::printf("| %d x %d PNG | best ms | median ms |\n|---|---|---|\n", width, height);
    for (const bool deep : {false, true}) {
        const QString path = QDir(dir.path()).filePath(deep ? "deep.png" : "photo.png");
        QImageWriter writer(path, "png");
        if (!writer.write(Photograph(width, height, deep))) {
            std::fprintf(stderr, "read_bench: cannot write %s\n", qPrintable(path));
            return 1;
        }
        const Times t = Measure(repetitions, [&] {
            // Requiring `deep` makes the run fail if the file was not read at 16 bits.
            if (deep) {
                const files::DeepLoaded r = files::ReadDeepFile(path);
                return r.deep && !r.failure && r.picture.width == width;
            }
            const files::Loaded r = files::ReadFile(path, files::Transparency::Keep);
            return !r.failure && r.image.width() == width;
        });
        std::printf("| %s | %.1f | %.1f |\n", deep ? "16 bits, read at depth" : "8 bits", t.best, t.median);
    }
    return 0;
}
