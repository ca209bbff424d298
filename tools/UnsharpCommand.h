#pragma once

#include <QStringList>

// Runs the command with its arguments (the program name first) and returns
// its exit status: 0 done, 1 a file could not be read or written, 2 bad usage.
int RunUnsharpCommand(const QStringList& arguments);
