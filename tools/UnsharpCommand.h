#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

struct UnsharpOptions {
    float radius = 50;
    std::int32_t amount = 50;
    std::int32_t threshold = 0;
    std::int32_t threads = 0;  // 0: every core
    bool blurOnly = false;
    bool time = false;
    QString input;
    QString output;
    QByteArray format;  // the writer's name for OUTPUT's extension
};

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

// Runs the command with its arguments (the program name first; file names
// as platform::DecodeFileName gives them) and returns its exit status: 0
// done, 1 a file could not be read or written or memory ran out, 2 bad usage.
int RunUnsharpCommand(const QStringList& arguments);
