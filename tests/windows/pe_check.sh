#!/usr/bin/env bash
# Checks a Windows executable the way the release ships it: PE32+ (x86-64), ASLR with a 64-bit
# address space (DYNAMIC_BASE, HIGH_ENTROPY_VA) and relocations kept for it, DEP (NX_COMPAT),
# and imports from Windows' own DLLs only. Prints the size and the DLLs.
#   tests/windows/pe_check.sh EXE...
set -euo pipefail
objdump=${CB_OBJDUMP:-x86_64-w64-mingw32-objdump}
# Windows' own: the kernel, Winsock, the interface list, the random source, and what the C
# runtime (msvcrt, in every Windows since 2000) and OpenSSL (advapi32, crypt32) ask for.
allowed=" advapi32.dll bcrypt.dll crypt32.dll iphlpapi.dll kernel32.dll msvcrt.dll ws2_32.dll "
status=0
for exe in "$@"; do
  headers=$("$objdump" -p "$exe")
  fail() { echo "FAILED: $exe: $1"; status=1; }
  grep -q '^Magic[[:space:]]*020b' <<<"$headers" || fail "not PE32+"
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "no $flag"
  done
  # A relocatable image needs its base relocations; a stripped .reloc would pin the address.
  grep -q 'IMAGE_FILE_RELOCS_STRIPPED\|relocations stripped' <<<"$headers" && fail "relocations stripped"
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
  for dll in $dlls; do
    [[ $allowed == *" $dll "* ]] || fail "imports $dll"
  done
  echo "$(basename "$exe"): $(stat -c %s "$exe") bytes; imports: $(echo $dlls)"
done
exit $status
