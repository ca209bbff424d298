#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine with what building and running need
# (not the test tools), builds the programs, and starts the window. Any
# arguments go to the program (a picture file to open, --help, --version).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
scripts/build.sh run
exec build/unsharp-demo "$@"
