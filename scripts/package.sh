#!/usr/bin/env bash
# Builds the Debian packages into build/ (cpack -G DEB): unsharp-demo (the
# programs), libunsharp0, libunsharp-dev and python3-unsharp. Checks each
# with lintian (errors or warnings fail it) and the desktop entry with
# desktop-file-validate; runs both programs from the unpacked program
# package; then installs all four and builds and runs programs against them
# (tests/consumers/check.sh) and the Python module's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh test
rm -f build/*.deb
(cd build && cpack -G DEB >cpack.log 2>&1) || { cat build/cpack.log >&2; exit 1; }
version=$(dpkg-deb --field build/unsharp-demo_*.deb Version)
# The library's symbols file lists exactly what it exports.
exported=$(nm -D --defined-only build/libunsharp.so.0 | awk '{print $3}' | sed 's/@.*//' | sort)
listed=$(awk 'NR > 1 && $1 != "*" {print $1}' packaging/debian/symbols | sed 's/@.*//' | sort)
if [ "$exported" != "$listed" ]; then
  echo "packaging/debian/symbols does not list what libunsharp.so.0 exports:" >&2
  diff <(echo "$listed") <(echo "$exported") >&2 || true
  exit 1
fi
debs=()
for name in unsharp-demo libunsharp0 libunsharp-dev python3-unsharp; do
  debs+=("build/${name}_${version}_amd64.deb")
done

# Two fixes after CPack, each by unpacking and packing again.
repack=$(mktemp -d)
trap 'rm -rf "$repack"' EXIT
rebuild() {  # DEB COMMAND...: runs COMMAND in the unpacked tree, then packs it again
  local deb=$1 tree="$repack/$(basename "$1")"
  shift
  dpkg-deb -R "$deb" "$tree"
  (cd "$tree" && "$@")
  dpkg-deb --root-owner-group --build "$tree" "$deb" >/dev/null
}
# CPack writes ldconfig calls into a library package's scripts; the
# library's ldconfig trigger does that job, so the scripts go.
rebuild "build/libunsharp0_${version}_amd64.deb" rm -f DEBIAN/postinst DEBIAN/postrm
# dpkg-shlibdeps takes libunsharp0's version from a copy installed on this
# machine, if any: the module depends on this build's library alone (the
# dependency named first).
for name in python3-unsharp; do
  rebuild "build/${name}_${version}_amd64.deb" sed -i -E '/^Depends:/s/, libunsharp0 \([^)]*\)//g' DEBIAN/control
done

for deb in "${debs[@]}"; do
  echo "package: $deb"
  dpkg-deb --field "$deb" Package Version Depends
done
desktop-file-validate resources/unsharp-demo.desktop
lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' | tee build/lintian.txt || true
if grep -q -E '^[EW]:' build/lintian.txt; then
  echo "lintian reported errors or warnings" >&2
  exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$repack" "$root"' EXIT
for deb in "${debs[@]:0:2}"; do
  dpkg-deb -x "$deb" "$root"
done
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu"
"$root/usr/bin/unsharp" --version
"$root/usr/bin/unsharp" --help >/dev/null
"$root/usr/bin/unsharp" --amount 0 resources/sample.jpg "$root/check.png"
# The window: still running after five seconds is a success.
set +e
xvfb-run -a timeout 5 "$root/usr/bin/unsharp-demo"
status=$?
set -e
unset LD_LIBRARY_PATH
if [ "$status" -ne 124 ]; then
  echo "unsharp-demo from the package exited with status $status" >&2
  exit 1
fi
echo "package check passed: both programs ran from the unpacked package"

# Installed as a user installs them, with what they depend on.
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  --allow-downgrades --reinstall "${debs[@]/#/./}" >/dev/null
tests/consumers/check.sh
(cd / && UNSHARP_PROGRAM=/usr/bin/unsharp /usr/bin/python3 -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests")
echo "installed packages passed"
