// The jobs of a run, in order, reading the next picture while the current
// one is sharpened and written.
#pragma once

#include "command/Arguments.h"

namespace command {

// Runs every job and reports each in its turn; the exit status.
int RunJobs(const UnsharpOptions& o);

}  // namespace command
