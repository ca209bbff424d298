// The unsharp command: the window's sharpening, applied to picture files.
#pragma once

#include "command/Arguments.h"

#include <QStringList>

// Sets up the allocator for large pictures that come and go, one read while
// another is written; called first thing in main().
void AllocateForPictures();

// Runs the command with its arguments (the program name first; file names
// as files::DecodeFileName gives them) and returns its exit status: 0
// done, 1 a file could not be read or written or memory ran out, 2 bad usage.
int RunUnsharpCommand(const QStringList& arguments);
