// The unsharp command run as a separate process, as scripts run it.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

struct Outcome {
    int status = -1;
    QString out, err;
};

inline Outcome Unsharp(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(UNSHARP_EXE), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}
