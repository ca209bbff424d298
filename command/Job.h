// One picture from start to end: read, sharpened, written.
#pragma once

#include "command/Arguments.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace command {

// What became of a step: a failure's exit status and message (printed in
// the job's turn), and whether memory was the reason.
struct Outcome {
    int status = 0;
    QString message;
    bool noMemory = false;
    QStringList notices;  // printed before the message, success or not
};

// One job from start to end: what to print for it.
struct Done {
    Outcome outcome;
    QString notice;
    std::int32_t ms = 0;
    bool small = false;  // a picture that fits one thread's share of work
    std::int64_t pixels = 0;  // the picture's, once opened
};

Done ProcessJob(const UnsharpOptions& o, const UnsharpJob& job);

}  // namespace command
