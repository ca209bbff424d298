#!/usr/bin/env bash
# The module as pip and cmake --install put it, offline, from the tracked
# files alone (a clean clone): installed into a virtual environment that sees
# Debian's numpy, setuptools and pybind11 headers, then the module's suite run
# against it; and a cmake --install under another prefix found through its
# path file as Debian's python3 reads /usr/local.
#   install_check.sh SOURCE-DIR BUILD-DIR UNSHARP-PROGRAM
set -euo pipefail
source=$1 build=$2 program=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/clone"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$work/clone")
else
  (cd "$source" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$work/clone"
fi
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
(cd "$work/clone" && "$work/venv/bin/pip" install --quiet --no-build-isolation --no-index . >"$work/pip.log" 2>&1) ||
  { cat "$work/pip.log" >&2; exit 1; }
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.metadata, sys, unsharp
assert unsharp.__file__.startswith(sys.prefix), unsharp.__file__  # the venv's, not another
assert importlib.metadata.version("unsharp") == unsharp.__version__, importlib.metadata.version("unsharp")
PY
UNSHARP_PROGRAM=$program "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/python/tests"
echo "pip: the module built and installed offline, its suite passed against it"

cmake --install "$build" --prefix "$work/prefix" --component python >/dev/null
cmake --install "$build" --prefix "$work/prefix" --component library >/dev/null
site=$(echo "$work"/prefix/lib/python3.*/dist-packages)
LD_LIBRARY_PATH=$(echo "$work"/prefix/lib/*-linux-gnu) /usr/bin/python3 -S - "$site" "$work/prefix" <<'PY'
import importlib.metadata, site, sys
site.addsitedir(sys.argv[1])  # as Debian's site adds /usr/local/lib/python3.X/dist-packages, path files read
sys.path.append("/usr/lib/python3/dist-packages")  # numpy, after the folder the path file names
import unsharp
assert unsharp.__file__.startswith(sys.argv[2]), unsharp.__file__
assert importlib.metadata.version("unsharp") == unsharp.__version__
PY
echo "cmake --install: found where Debian's python3 looks, with its metadata"
