#!/bin/sh
# Prints the size report of a firmware image and writes it to a file:
#   tools/size-report.sh build/firmware/sinuvo.elf [report.txt]
# Sizes come from the image's own layout symbols, the budgets from the linker script.
set -eu
elf=${1:-}
out=${2:-}
nm=${NM:-arm-none-eabi-nm}
if [ -z "$elf" ]; then echo "size-report: usage: size-report.sh IMAGE.elf [REPORT.txt]" >&2; exit 2; fi
if [ ! -f "$elf" ]; then echo "size-report: $elf: no such file" >&2; exit 1; fi
if ! symbols=$("$nm" "$elf" 2>/dev/null); then echo "size-report: $elf: not an ELF image $nm can read" >&2; exit 1; fi

report=$(printf '%s\n' "$symbols" | awk -v elf="$elf" '
  function hex(s,   i, n) {
    n = 0; s = tolower(s)
    for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return n
  }
  NF == 3 { v[$3] = hex($1) }
  END {
    split("_sdata _edata _sbss _ebss _estack _eflash _Flash_Budget _Ram_Data_Budget _Stack_Room_Budget", need, " ")
    for (i in need) if (!(need[i] in v)) { printf "size-report: %s: symbol %s missing\n", elf, need[i] > "/dev/stderr"; exit 1 }
    flash = v["_eflash"] - 134217728; data = v["_edata"] - v["_sdata"]; bss = v["_ebss"] - v["_sbss"]
    ram = v["_ebss"] - v["_sdata"]; stack = v["_estack"] - v["_ebss"]
    ok = (flash <= v["_Flash_Budget"] && ram <= v["_Ram_Data_Budget"] && stack >= v["_Stack_Room_Budget"])
    printf "sinuvo image %s\n", elf
    printf "  flash used      %6d bytes   budget <= %d (part: 32768)\n", flash, v["_Flash_Budget"]
    printf "  .data           %6d bytes\n", data
    printf "  .bss            %6d bytes\n", bss
    printf "  .data + .bss    %6d bytes   budget <= %d\n", ram, v["_Ram_Data_Budget"]
    printf "  stack room      %6d bytes   budget >= %d (_estack - _ebss)\n", stack, v["_Stack_Room_Budget"]
    printf "  budgets         %s\n", ok ? "held" : "EXCEEDED"
    exit ok ? 0 : 3
  }') || { status=$?; [ -n "$report" ] && printf '%s\n' "$report"; exit $status; }

printf '%s\n' "$report"
[ -n "$out" ] && printf '%s\n' "$report" > "$out"
exit 0
