// End to end on a 4000 x 3000 photograph-like picture, each case a program
// run as a user runs it and timed by the wall clock: the unsharp command,
// `vips sharpen` as a peer (a whole operation of its own, different from
// ours), and our own input and output path alone (decode, import, encode;
// no filter), which this program runs itself when called with --io-only.
#include "codecs/Convert.h"
#include "command/UnsharpCommand.h"
#include "files/Formats.h"
#include "files/Reader.h"
#include "files/Writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" char** environ;

namespace {

std::string self;
std::string folder;

int Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Smooth light with fine texture, as photographs have, so that the encoders
// work as hard as on a photograph.
void MakePictures()
{
    folder = QDir::tempPath().toStdString() + "/unsharp-end-to-end";
    QDir().mkpath(QString::fromStdString(folder));
    if (QFile::exists(QString::fromStdString(folder + "/in.jpeg")))
        return;
    QImage photo(4000, 3000, QImage::Format_RGB32);
    std::mt19937 rng(1);
    for (int y = 0; y < photo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            const int n = int(rng() % 17) - 8;
            const int r = 60 + x * 120 / 4000 + ((x / 40 + y / 40) % 2) * 30 + n;
            const int g = 80 + y * 100 / 3000 + n;
            const int b = 140 - x * 60 / 4000 + ((x * y) % 23) + n;
            row[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    photo.save(QString::fromStdString(folder + "/in.ppm"));
    photo.save(QString::fromStdString(folder + "/in.jpeg"), "jpeg", 95);
}

// The JPEG again with restart markers, as cameras write them and as this
// program writes large JPEGs.
void MakeRestartPicture()
{
    const QString name = QString::fromStdString(folder + "/in-restarts.jpeg");
    if (QFile::exists(name))
        return;
    const QImage photo = QImage(QString::fromStdString(folder + "/in.jpeg")).convertToFormat(QImage::Format_BGR888);
    files::SavePicture(photo, name, "jpeg", 95);
}

// The JPEG again with 60,000 small comment and 60,000 small ICC segments
// before its frame: the time to read it should be near the clean file's.
void MakeSegmentsPicture()
{
    const QString name = QString::fromStdString(folder + "/in-segments.jpeg");
    if (QFile::exists(name))
        return;
    QFile in(QString::fromStdString(folder + "/in.jpeg"));
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QByteArray clean = in.readAll();
    QByteArray segments;
    for (int i = 0; i < 60000; ++i)
        segments += QByteArray("\xFF\xFE\x00\x0A" "comment!", 12) + QByteArray("\xFF\xE2\x00\x0A" "abcdefgh", 12);
    QFile out(name);
    if (out.open(QIODevice::WriteOnly))
        out.write(clean.left(2) + segments + clean.mid(2));
}

// Batches: 8 copies of the JPEG, or 100 copies of it at 640 x 480, under
// names of their own.
constexpr int kBatch = 8;
constexpr int kSmallBatch = 100;

std::vector<std::string> BatchInputs(bool small)
{
    QDir().mkpath(QString::fromStdString(folder + "/batch-out"));
    const std::string source = folder + (small ? "/small.jpeg" : "/in.jpeg");
    if (small && !QFile::exists(QString::fromStdString(source)))
        QImage(QString::fromStdString(folder + "/in.jpeg"))
            .scaled(640, 480, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(QString::fromStdString(source), "jpeg", 95);
    std::vector<std::string> names;
    for (int i = 0; i < (small ? kSmallBatch : kBatch); ++i) {
        names.push_back(folder + (small ? "/small-" : "/batch-") + std::to_string(i) + ".jpeg");
        if (!QFile::exists(QString::fromStdString(names.back())))
            QFile::copy(QString::fromStdString(source), QString::fromStdString(names.back()));
    }
    return names;
}

// Format 0: PPM, 1: JPEG, 2: JPEG with restart markers, 3: JPEG with many
// small segments (both written as JPEG).
const char* Extension(int64_t format) { return format == 0 ? "ppm" : "jpeg"; }
std::string Input(int64_t format)
{
    return folder + (format == 2   ? "/in-restarts.jpeg"
                     : format == 3 ? "/in-segments.jpeg"
                                   : std::string("/in.") + Extension(format));
}

void Run(benchmark::State& state, const std::vector<std::string>& args)
{
    for (auto _ : state)
        if (Spawn(args) != 0) {
            state.SkipWithError("the program failed");
            return;
        }
}

void Unsharp(benchmark::State& state)
{
    const std::string e = Extension(state.range(0));
    Run(state, {UNSHARP_EXE, "--radius", std::to_string(state.range(1)), Input(state.range(0)), folder + "/out." + e});
}

void Vips(benchmark::State& state)
{
    const std::string e = Extension(state.range(0));
    // The same JPEG quality as unsharp writes.
    const std::string out = folder + "/vips." + e + (e == "jpeg" ? "[Q=95]" : "");
    Run(state, {"vips", "sharpen", Input(state.range(0)), out, "--sigma", std::to_string(state.range(1))});
}

// JPEG in, PNG out (lossless, at the level unsharp uses for large pictures),
// at sigma 5.
void UnsharpToPng(benchmark::State& state)
{
    Run(state, {UNSHARP_EXE, "--radius", "5", Input(1), folder + "/out.png"});
}

void VipsToPng(benchmark::State& state)
{
    Run(state, {"vips", "sharpen", Input(1), folder + "/vips.png", "--sigma", "5"});
}

void InputOutput(benchmark::State& state)
{
    const std::string e = Extension(state.range(0));
    Run(state, {self, "--io-only", Input(state.range(0)), folder + "/io." + e});
}

// A batch at sigma 5 (large pictures, or small ones: range 1): one command
// for all of them (range 0 is 0), or one command per picture, whose reading,
// filtering and writing cannot overlap.
void UnsharpBatch(benchmark::State& state)
{
    const std::vector<std::string> inputs = BatchInputs(state.range(1) != 0);
    std::vector<std::vector<std::string>> commands;
    if (state.range(0) == 0) {
        commands.push_back({UNSHARP_EXE, "--radius", "5", "-o", folder + "/batch-out"});
        commands[0].insert(commands[0].end(), inputs.begin(), inputs.end());
    } else {
        for (const std::string& in : inputs)
            commands.push_back({UNSHARP_EXE, "--radius", "5", "-o", folder + "/batch-out", in});
    }
    for (auto _ : state)
        for (const auto& command : commands)
            if (Spawn(command) != 0) {
                state.SkipWithError("the program failed");
                return;
            }
}

void VipsBatch(benchmark::State& state)
{
    const std::vector<std::string> inputs = BatchInputs(state.range(0) != 0);
    for (auto _ : state)
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (Spawn({"vips", "sharpen", inputs[i], folder + "/batch-out/vips-" + std::to_string(i) + ".jpeg[Q=95]",
                       "--sigma", "5"}) != 0) {
                state.SkipWithError("vips failed");
                return;
            }
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t format : {0, 1, 2})
        for (int64_t sigma : {1, 5, 50, 200, 512})
            b->Args({format, sigma});
}

BENCHMARK(Unsharp)->Apply(Sizes)->ArgNames({"jpeg", "sigma"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Vips)->Apply(Sizes)->ArgNames({"jpeg", "sigma"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnsharpToPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VipsToPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InputOutput)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("jpeg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnsharpBatch)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"separate", "small"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(VipsBatch)->Arg(0)->Arg(1)->ArgName("small")->Unit(benchmark::kMillisecond)->UseRealTime();

// The command's own path without the filter: read, import, write.
int InputOutputOnly(int argc, char** argv)
{
    AllocateForPictures();
    QCoreApplication app(argc, argv);
    const QString in = QString::fromLocal8Bit(argv[2]), out = QString::fromLocal8Bit(argv[3]);
    // The command's own road, without the filter.
    const files::Loaded loaded = files::ReadFile(in, files::Transparency::Flatten);
    const QImage image = loaded.failure ? QImage() : files::ConvertImage(loaded.image, QImage::Format_BGR888);
    const files::Format* format = files::FormatOfExtension(QFileInfo(out).suffix());
    if (image.isNull() || !format)
        return 1;
    return files::SavePicture(image, out, format->name, format->quality ? 95 : -1) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--io-only") == 0)
        return InputOutputOnly(argc, argv);
    self = argv[0];
    {
        int qtArgc = 1;
        QCoreApplication app(qtArgc, argv);
        MakePictures();
        MakeRestartPicture();
        MakeSegmentsPicture();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
