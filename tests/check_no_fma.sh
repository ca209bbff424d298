#!/usr/bin/env bash
# Fails when the filter library contains any fused multiply-add instruction.
set -euo pipefail
found=$(objdump -d "$1" | grep -c -E 'vfn?m(add|sub)[0-9]' || true)
if [ "$found" != "0" ]; then
  echo "$1: $found fused multiply-add instructions" >&2
  exit 1
fi
echo "$1: no fused multiply-add instructions"
