#!/usr/bin/env bash
# One hardening property of a shipped executable, its build tree and the OpenSSL it links:
#   hardening.sh PROPERTY ARCH EXECUTABLE BUILD_DIR
# Exit status 0 when the property holds; otherwise what is missing goes to standard output.
# PROPERTY: static-pie, now, relro, noexecstack, no-comment, canary, fortify, flags, cet
# No pipefail: grep -q ends a pipe early, on purpose.
set -eu
property=$1 arch=$2 exe=$3 build=$4
case $arch in
  x86_64) prefix="" feature="x86 feature: IBT, SHSTK" cf=-fcf-protection ;;
  aarch64) prefix=aarch64-linux-gnu- feature="AArch64 feature: BTI, PAC" cf=-mbranch-protection=standard ;;
esac
openssl=$(sed -n 's/^CB_OPENSSL_ROOT:PATH=//p' "$build/CMakeCache.txt")
own=("$build"/src/*/libcb_*.a)

fail() { echo "$property: $*"; exit 1; }
case $property in
  static-pie)
    # Loaded at a random address: position-independent, yet no interpreter or shared library.
    readelf -hW "$exe" | grep -q 'Type: *DYN' || fail "not position-independent"
    readelf -dW "$exe" | grep -q 'FLAGS_1.*PIE' || fail "no PIE flag"
    ! readelf -lW "$exe" | grep -q INTERP || fail "has a program interpreter"
    ! readelf -dW "$exe" | grep -q NEEDED || fail "needs a shared library"
    ;;
  now)
    readelf -dW "$exe" | grep -q '(FLAGS) *BIND_NOW' || fail "no BIND_NOW"
    readelf -dW "$exe" | grep -q 'FLAGS_1.*NOW' || fail "no FLAGS_1 NOW"
    ;;
  relro) readelf -lW "$exe" | grep -q GNU_RELRO || fail "no GNU_RELRO segment" ;;
  noexecstack)
    readelf -lW "$exe" | grep GNU_STACK | grep -qE ' RW +0x' || fail "stack not RW only: $(readelf -lW "$exe" | grep GNU_STACK)"
    ;;
  no-comment) ! readelf -SW "$exe" | grep -q '\.comment' || fail "has a .comment section" ;;
  canary)
    # The program's own code calls the canary check, and the executable links it.
    n=$(nm -A "${own[@]}" 2>/dev/null | grep -c ' U __stack_chk_fail$' || true)
    [ "$n" -gt 0 ] || fail "no function of the program has a canary"
    nm "$exe.symbols" | grep -q ' __stack_chk_fail$' || fail "__stack_chk_fail not linked"
    n=$(nm -A "$openssl/lib/libssl.a" "$openssl/lib/libcrypto.a" 2>/dev/null | grep -c ' U __stack_chk_fail$' || true)
    [ "$n" -gt 0 ] || fail "no OpenSSL function has a canary"
    ;;
  fortify)
    nm -A "${own[@]}" 2>/dev/null | grep -qE ' U __[a-z0-9_]+_chk$' || fail "the program calls no checked function"
    nm "$exe.symbols" | grep -qE ' T __memcpy_chk$' || fail "__memcpy_chk not linked"
    ;;
  flags)
    # Every compile command of the program and OpenSSL's Configure line carry the flags that
    # leave no trace a check of the executable could find.
    for flag in -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=3 "$cf" "-fPIE|-fPIC"; do
      python3 - "$build/compile_commands.json" "$flag" <<'PY' || fail "a compile command lacks $flag"
import json, sys
commands = json.load(open(sys.argv[1]))
wanted = sys.argv[2].split("|")
sys.exit(0 if commands and all(any(w in c["command"].split() for w in wanted) for c in commands) else 1)
PY
    done
    for flag in -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2 "$cf" -fPIC \
      -ffunction-sections -fdata-sections; do
      grep -qw -- "$flag" "$openssl/CONFIGURE" || fail "OpenSSL was configured without $flag"
    done
    ;;
  cet)
    # Control-flow protection in every object of the program and of OpenSSL (glibc's archives
    # in Debian 12 are built without it, so the executable as a whole is not marked).
    for a in "${own[@]}" "$openssl/lib/libssl.a" "$openssl/lib/libcrypto.a"; do
      objects=$(${prefix}ar t "$a" | wc -l)
      marked=$(readelf -nW "$a" | grep -c "$feature" || true)
      [ "$objects" -eq "$marked" ] || fail "$(basename "$a"): $marked of $objects objects have $feature"
    done
    ;;
  *) echo "hardening.sh: unknown property $property" >&2; exit 2 ;;
esac
