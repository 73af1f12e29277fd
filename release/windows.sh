#!/usr/bin/env bash
# Packs a Windows build into castbridge-VERSION-windows-x86_64.zip: castbridge.exe, README.md,
# LICENSE, NOTICE (this folder's NOTICE.windows), licenses/ and the manual as text
# (castbridge.txt), under one top folder. The same inputs give the same bytes: entries sorted
# by name, every time SOURCE_DATE_EPOCH's (UTC), fixed permissions, no extra fields.
#   release/windows.sh BUILD OUT
# BUILD is the Windows build tree (castbridge.exe, the configured castbridge.1, CMakeCache.txt
# naming CB_OPENSSL_ROOT); the zip goes into OUT, and its path is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(head -n 1 "$root/VERSION")
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
name=castbridge-$version-windows-x86_64

openssl=$(sed -n 's/^CB_OPENSSL_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$openssl" ] || openssl=$("$root/scripts/openssl" mingw64)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
mkdir -p "$top"
cp "$build/castbridge.exe" "$top/castbridge.exe"
cp "$root/README.md" "$root/LICENSE" "$top/"
cp "$root/release/NOTICE.windows" "$top/NOTICE"
# The manual as plain UTF-8 text: no overstrike, no escape sequences.
groff -man -Tutf8 -P-cbou "$build/castbridge.1" >"$top/castbridge.txt"

# What the executable links in, kept in the build tree too (the host packages carry it): OpenSSL from its pinned source, and mingw-w64's runtime (its
# C runtime start-up, winpthreads) with GCC's libstdc++ and libgcc, from the Debian packages
# that built it.
licences=$build/licenses
rm -rf "$licences"
mkdir -p "$licences"
read -r ssl_version ssl_sha256 < <(grep -v '^#' "$root/release/openssl.pin")
{
  dpkg-query -W -f='${binary:Package} ${Version} (source: ${source:Package} ${source:Version})\n' \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev
  echo "openssl $ssl_version (built from openssl_$ssl_version.orig.tar.gz, SHA-256 $ssl_sha256: $(cut -d' ' -f1 "$openssl/CONFIGURE"))"
} | sort >"$licences/VERSIONS"
cp /usr/share/common-licenses/Apache-2.0 "$licences/Apache-2.0"
cp /usr/share/common-licenses/GPL-3 "$licences/GPL-3"
cp "$openssl/LICENSE.txt" "$licences/OpenSSL"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licences/libstdc++"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$licences/mingw-w64"
cp -r "$licences" "$top/licenses"

python3 - "$stage" "$name" "$out/$name.zip" <<'PY'
import os, sys, time, zipfile
stage, name, target = sys.argv[1], sys.argv[2], sys.argv[3]
# Zip times are local wall-clock fields from 1980 on; the commit's time in UTC stands for all.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
paths = []
for dirpath, dirnames, filenames in os.walk(os.path.join(stage, name)):
    for f in filenames:
        paths.append(os.path.relpath(os.path.join(dirpath, f), stage).replace(os.sep, "/"))
tmp = target + ".tmp"
with zipfile.ZipFile(tmp, "w") as z:
    for path in sorted(paths, key=lambda p: p.encode()):
        info = zipfile.ZipInfo(path, date_time=stamp)
        info.create_system = 3  # Unix, so that the mode below is read
        mode = 0o755 if path.endswith(".exe") else 0o644
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, path), "rb") as f:
            z.writestr(info, f.read(), compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
os.replace(tmp, target)
PY
echo "$out/$name.zip"
