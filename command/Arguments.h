// The command line: what to make, from which files, with which settings.
#pragma once

#include "codecs/Codec.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// One picture to make: where from, where to, in which format.
struct UnsharpJob {
    QString input;      // "-": standard input
    QString output;     // "-": standard output
    QByteArray format;  // the writer's name ("png", "jpeg", ...)
};

struct UnsharpOptions {
    float radius = 50;
    std::int32_t amount = 50;
    std::int32_t threshold = 0;
    std::int32_t threads = 0;  // 0: every core
    std::int32_t quality = 95;  // JPEG
    std::optional<files::ChromaSampling> sampling;  // JPEG; unset: as the quality asks
    bool blurOnly = false;
    bool time = false;
    bool strip = false;    // no metadata copied from INPUT
    bool precise = false;  // double-precision histories instead of the defined 32-bit floats
    bool autoOrient = false;  // the EXIF orientation applied, the tag written as 1
    bool batch = false;  // -o DIR or --suffix S: every INPUT gets its own OUTPUT
    QString outputDir;   // -o DIR, made at the start of the run when it does not exist
    std::vector<UnsharpJob> jobs;
};

// The refusal of a radius wider than the precise blur takes, which --precise
// and 16-bit pictures get.
QString WiderThanPrecise(float radius);

// What the command line asks for: options to run with, or text to print and
// an exit status (0 for --help and --version, 2 for a usage error).
struct UnsharpArguments {
    bool run = false;
    UnsharpOptions options;
    int status = 0;
    QString text;  // help or version for stdout, or the error for stderr
};

// The most threads a call may be given.
constexpr std::int64_t kMaxThreads = 1024;

UnsharpArguments ParseUnsharpArguments(const QStringList& arguments);

// The formats a sharpened picture is written in, by their writers' names.
const QList<QByteArray>& OutputFormats();
