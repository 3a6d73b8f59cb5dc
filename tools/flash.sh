#!/bin/sh
# Writes the firmware to a board through an ST-LINK probe:
#   tools/flash.sh [build/firmware/sinuvo.elf]
# Uses st-flash (Debian package stlink-tools) or else openocd; installs stlink-tools when
# neither is there. The raw image (sinuvo.bin beside the ELF) goes to 0x08000000.
set -eu
elf=${1:-build/firmware/sinuvo.elf}
bin=${elf%.elf}.bin
if [ ! -f "$elf" ]; then echo "flash: $elf: no such image (run 'make firmware' first)" >&2; exit 1; fi
if [ ! -f "$bin" ]; then echo "flash: $bin: no raw image beside $elf (run 'make firmware' first)" >&2; exit 1; fi

if ! command -v st-flash >/dev/null 2>&1 && ! command -v openocd >/dev/null 2>&1; then
  echo "flash: installing stlink-tools"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -q >/dev/null || true
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends stlink-tools >/dev/null ||
    { echo "flash: could not install stlink-tools; install it or openocd by hand" >&2; exit 1; }
fi

if command -v st-flash >/dev/null 2>&1; then
  if ! st-info --probe 2>/dev/null | grep -q -i 'stm32\|chipid'; then
    echo "flash: no ST-LINK programmer with a board found (check the USB cable and the SWD wires)" >&2
    exit 1
  fi
  exec st-flash --reset write "$bin" 0x08000000
fi

openocd -f interface/stlink.cfg -f target/stm32f0x.cfg -c "program $elf verify reset exit" ||
  { echo "flash: openocd found no programmer or board" >&2; exit 1; }
