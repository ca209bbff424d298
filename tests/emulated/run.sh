#!/usr/bin/env bash
# Builds KernelCheck.cpp with the lane kernels into a bootable image without
# an operating system and runs it on an emulated processor with AVX-512
# (bochs, Tiger Lake model), so that the AVX-512 kernel is checked on
# machines that lack AVX-512. Usage: run.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
here=$src/tests/emulated
mkdir -p "$work/iso"
cd "$work"

# The filters' own flags, as the library builds them (filters/CompileFlags.txt).
rule() { awk -v f="$1" '$1 == f { $1 = ""; print }' "$src/filters/CompileFlags.txt"; }
read -ra every <<< "$(rule '*')"
read -ra avx512 <<< "$(rule LaneKernelAvx512.cpp)"
flags=("${every[@]}" -std=c++20 -fno-math-errno -fno-exceptions -fno-rtti
       -fno-asynchronous-unwind-tables -fno-stack-protector -fno-pic -fno-pie -mno-red-zone
       -ffunction-sections -fdata-sections -Wall -Wextra -I"$src")
objects=()
for f in "$here/KernelCheck.cpp" "$src/filters/LaneKernelSse2.cpp" "$src/filters/LaneKernelAvx512.cpp" \
         "$src/filters/RecursiveGaussian.cpp"; do
  o=$(basename "$f" .cpp).o
  extra=()
  [[ $f == *Avx512* ]] && extra=("${avx512[@]}")
  g++ "${flags[@]}" "${extra[@]}" -c "$f" -o "$o"
  objects+=("$o")
done
g++ -c "$here/boot.S" -o boot.o
ld -static -nostdlib --gc-sections -z max-page-size=0x1000 --no-warn-rwx-segments -T "$here/link.ld" -o check.elf boot.o "${objects[@]}"
objcopy -O binary check.elf iso/check.bin

cp /usr/lib/ISOLINUX/isolinux.bin iso/
for m in ldlinux.c32 libcom32.c32 mboot.c32; do
  cp "/usr/lib/syslinux/modules/bios/$m" iso/
done
cat > iso/isolinux.cfg <<'CFG'
default check
prompt 0
timeout 0
label check
  kernel mboot.c32
  append check.bin
CFG
xorriso -as mkisofs -quiet -o check.iso -b isolinux.bin -c boot.cat -no-emul-boot -boot-load-size 4 \
  -boot-info-table iso 2>/dev/null

cat > bochsrc <<'CFG'
megs: 64
cpu: model=tigerlake, count=1, ips=100000000
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path=check.iso, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=serial.txt
display_library: rfb, options="timeout=0"
speaker: enabled=0
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
log: bochs.log
panic: action=fatal
error: action=ignore
info: action=ignore
debug: action=ignore
clock: sync=none
CFG
echo c > commands
rm -f serial.txt
timeout "${EMULATION_TIMEOUT:-900}" bochs -q -f bochsrc -rc commands </dev/null >bochs.out 2>&1 || true
if grep -q "^KERNEL CHECK PASS" serial.txt 2>/dev/null; then
  cat serial.txt
  exit 0
fi
echo "the AVX-512 kernel check did not pass; serial output:" >&2
cat serial.txt >&2 2>/dev/null || echo "(none)" >&2
tail -5 bochs.out >&2
exit 1
