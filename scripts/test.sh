#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test: each fuzz
# target briefly (FUZZ_SECONDS, default 60), the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Debian package built,
# checked and run from a clean folder, then the suite itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh test
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
scripts/sanitize.sh
scripts/package.sh
cd build
# Side by side: the longest tests (the pip build, the emulated AVX-512
# kernel, the plain configure) each take under a minute of the whole.
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 -j "$(nproc)"
