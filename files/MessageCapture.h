// Messages that Qt and its decoders print (libpng's errors, a JPEG's
// "Corrupt JPEG data", "QImage: out of memory"). While a picture is decoded
// or encoded on a thread, what that thread's libraries say is kept here for
// the error message instead of going to the terminal; other threads'
// messages pass as before.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace files {

class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // From now on, what Qt says on a thread with no capture active is
    // dropped instead of printed: for a command whose every failure is one
    // line of its own.
    static void QuietOutside();

    const QStringList& Messages() const { return messages_; }
    // Whether any message holds these words (case ignored).
    bool Said(const char* words) const;
    // The reason, with the first message after it.
    QString With(const QString& reason) const;

private:
    static void Route(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static void Install();
    static thread_local MessageCapture* active;
    static QtMessageHandler previous;
    MessageCapture* outer_;
    QStringList messages_;
};

}  // namespace files
