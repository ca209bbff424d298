#!/usr/bin/env bash
# Fails when a kernel object built for AVX2 or AVX-512 defines a shared
# (weak) symbol: an inline function the linker may keep from that object for
# every caller, so that code without the check for the processor runs it.
# DW.ref.__gxx_personality_v0 is not one: a pointer to the C++ runtime's
# unwinding routine, which an object with unwinding cleanups (the sanitizer
# build's) holds; data, the same in every object.
set -euo pipefail
found=$(nm --defined-only "$1" |
  awk '/:$/ { member = $1 } member ~ /^LaneKernelAvx/ && $2 ~ /^[WVu]$/ && $3 !~ /^DW\.ref\./ { print member, $3 }')
if [ -n "$found" ]; then
  echo "$1: shared symbols in objects built for a wider instruction set:" >&2
  echo "$found" >&2
  exit 1
fi
echo "$1: the AVX2 and AVX-512 objects define no shared symbols"
