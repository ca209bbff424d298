/*
 * Builds failures and words them for the user. Reading, Writing and SystemError fill in a Failure;
 * Message later picks the wording by its step, through ReadingReason or WritingReason, and puts
 * the path in front. The path is not kept in the Failure, so the caller supplies it then.
 */
#include "codecs/Failure.h"

#include <cstring>

namespace files {

namespace {

QString ReadingReason(const Failure& f)
{
    using Kind = Failure::Kind;
    switch (f.kind) {
    case Kind::NotFound: return QStringLiteral("no such file");
    case Kind::Folder: return QStringLiteral("is a folder, not a picture file");
    case Kind::NotRegular: return QStringLiteral("is %1, not a picture file").arg(f.detail);
    case Kind::System: return QStringLiteral("cannot be read (%1)").arg(f.detail);
    case Kind::Empty: return QStringLiteral("the file is empty");
    case Kind::TooLarge: return QStringLiteral("the picture is too large: %1").arg(f.detail);
    case Kind::NoMemory: return QStringLiteral("not enough memory to open it");
    case Kind::Undecodable: return QStringLiteral("not a picture this program can read (%1)").arg(f.detail);
    case Kind::Damaged: return QStringLiteral("the picture data is damaged or truncated (%1)").arg(f.detail);
    default: return f.detail;
    }
}

QString WritingReason(const Failure& f)
{
    using Kind = Failure::Kind;
    switch (f.kind) {
    case Kind::Folder: return QStringLiteral("it is a folder");
    case Kind::NotRegular: return QStringLiteral("it is %1, not a regular file").arg(f.detail);
    case Kind::NoMemory: return QStringLiteral("not enough memory to encode the picture");
    case Kind::NoPicture: return QStringLiteral("there is no picture to write");
    case Kind::NoName: return QStringLiteral("the file name is empty");
    // For the other kinds, System, Encoder and Metadata among them, `detail` is the whole reason;
    // left empty, the message ends in empty brackets.
    default: return f.detail;
    }
}

}  // namespace

// strerror answers in the locale's encoding, hence the local 8-bit conversion.
QString SystemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString Failure::Message(const QString& path) const
{
    if (kind == Kind::None)
        return QString();
    // Path and reason go in with one arg() call, so a %2 within a path stays as it is instead of
    // being replaced by the reason.
    if (step == Step::Write)
        return QStringLiteral("%1: cannot write (%2)").arg(path, WritingReason(*this));
    return QStringLiteral("%1: %2").arg(path, ReadingReason(*this));
}

Failure Failure::Reading(Kind kind, QString detail)
{
    Failure f;
    f.kind = kind;
    f.detail = std::move(detail);
    return f;
}

Failure Failure::Writing(Kind kind, QString detail)
{
    Failure f = Reading(kind, std::move(detail));
    // Reading leaves the step at Read, and Message would word this as a failed read.
    f.step = Step::Write;
    return f;
}

Failure Failure::SystemError(Step step, int error)
{
    Failure f;
    f.kind = Kind::System;
    f.step = step;
    f.systemError = error;
    f.detail = SystemReason(error);
    return f;
}

}  // namespace files
