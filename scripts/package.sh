#!/usr/bin/env bash
# Builds the Debian package into build/ (cpack -G DEB), checks it with
# lintian and desktop-file-validate, unpacks it into a clean folder and runs
# both programs from there: the command's --help and --version, and the
# window for a few seconds under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh test
(cd build && cpack -G DEB >/dev/null)
deb=$(ls -t build/unsharp-demo_*.deb | head -n 1)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends
desktop-file-validate resources/unsharp-demo.desktop
# Errors fail the check; warnings are listed (see docs/packaging.md).
lintian --tag-display-limit 0 "$deb" | tee build/lintian.txt
if grep -q '^E:' build/lintian.txt; then
  echo "lintian reported errors" >&2
  exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/unsharp" --version
"$root/usr/bin/unsharp" --help >/dev/null
"$root/usr/bin/unsharp" --amount 0 resources/sample.jpg "$root/check.png"
# The window: still running after five seconds is a success.
set +e
xvfb-run -a timeout 5 "$root/usr/bin/unsharp-demo"
status=$?
set -e
if [ "$status" -ne 124 ]; then
  echo "unsharp-demo from the package exited with status $status" >&2
  exit 1
fi
echo "package check passed: both programs ran from the unpacked package"
