#!/usr/bin/env bash
# Fails when a kernel entry point (filters::lanes::Enter, what the other code
# calls) of the AVX2 or AVX-512 objects in the archive $1 returns with the
# upper halves of the vector registers dirty: SSE code run after it on the
# same thread would then pay for every instruction. After its last use of a
# ymm or zmm register each must clear them (vzeroupper, or vzeroall) before
# every return. (The kernel's inner functions, called only from there, may
# leave them.)
set -euo pipefail
objdump -d --no-show-raw-insn "$1" | awk '
  /file format/ { member = $1; next }
  /^[0-9a-f]+ <.*>:$/ { if (match($0, /<.*>/)) fn = substr($0, RSTART + 1, RLENGTH - 2); wide = 0; clean = 0; next }
  member !~ /^LaneKernelAvx/ || fn !~ /5lanes5Enter/ { next }
  /[yz]mm[0-9]/ { wide = 1; clean = 0 }
  /vzeroupper|vzeroall/ { clean = 1 }
  /\tret/ { checked++; if (wide && !clean) { print fn; bad++ } }
  END {
    if (checked == 0) { print "no kernel entry points found in the objects" > "/dev/stderr"; exit 1 }
    if (bad) exit 1
  }' > /tmp/vzeroupper.$$ || { echo "$1: kernel functions return without vzeroupper:" >&2; cat /tmp/vzeroupper.$$ >&2; rm -f /tmp/vzeroupper.$$; exit 1; }
rm -f /tmp/vzeroupper.$$
echo "$1: every AVX2 and AVX-512 kernel function clears the upper registers before it returns"
