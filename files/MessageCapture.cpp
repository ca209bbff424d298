/*
 * Sends Qt's messages through one process-wide handler, Route, which looks at a thread-local
 * pointer: while a capture lives on the calling thread, the text goes into its list, otherwise to
 * the handler that was there before, or to stderr. Captures nest, each keeping the one outside it,
 * so they must end in reverse order on the thread that made them.
 */
#include "files/MessageCapture.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace files {

thread_local MessageCapture* MessageCapture::active = nullptr;
QtMessageHandler MessageCapture::previous = nullptr;

namespace {
std::atomic<bool> quietOutside{false};
}  // namespace

void MessageCapture::Install()
{
    static std::once_flag installed;
    // Once only: a second qInstallMessageHandler would return Route itself as `previous`, and
    // Route would then call itself without end.
    std::call_once(installed, [] { previous = qInstallMessageHandler(&MessageCapture::Route); });
}

void MessageCapture::QuietOutside()
{
    Install();
    quietOutside = true;
}

MessageCapture::MessageCapture() : outer_(active)
{
    Install();
    active = this;
}

MessageCapture::~MessageCapture() { active = outer_; }

bool MessageCapture::Said(const char* words) const
{
    for (const QString& m : messages_)
        if (m.contains(QLatin1String(words), Qt::CaseInsensitive))
            return true;
    return false;
}

QString MessageCapture::With(const QString& reason) const
{
    return messages_.isEmpty() ? reason : reason + QStringLiteral("; ") + messages_.first();
}

void MessageCapture::Route(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (active) {
        try {
            active->messages_.append(message);
        } catch (...) {
            // Out of memory while keeping a message: it is dropped, never printed.
        }
        return;
    }
    if (quietOutside)
        return;
    if (previous)
        previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace files
