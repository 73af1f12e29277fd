#!/usr/bin/env bash
# Writes the licence texts of what a static castbridge links in, and licenses/VERSIONS with
# every package linked and its version, from the Debian packages of the build machine.
#   release/licenses.sh ARCH DEST [OPENSSL_DIR]
# ARCH is x86_64 or aarch64; OPENSSL_DIR the OpenSSL that scripts/openssl built (empty: the
# system's libssl-dev of that architecture).
set -euo pipefail
arch=$1 dest=$2 openssl=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
case $arch in
  x86_64) debarch=amd64 cross="" ;;
  aarch64) debarch=arm64 cross=-arm64-cross ;;
  *) echo "release/licenses.sh: unknown architecture: $arch" >&2; exit 2 ;;
esac
# glibc through multiarch for both architectures; the C++ runtime and libgcc from the compiler's
# own packages (the cross ones for aarch64).
if [ -z "$cross" ]; then
  linked=(libc6-dev:$debarch libgcc-12-dev:$debarch libstdc++-12-dev:$debarch)
  cxxdoc=libstdc++6
else
  linked=(libc6-dev:$debarch libgcc-12-dev$cross libstdc++-12-dev$cross)
  cxxdoc=libstdc++6$cross
fi
[ -n "$openssl" ] || linked+=(libssl-dev:$debarch)

tmp=$dest.tmp.$$
rm -rf "$tmp"
mkdir -p "$tmp"
{
  dpkg-query -W -f='${binary:Package} ${Version} (source: ${source:Package} ${source:Version})\n' "${linked[@]}"
  if [ -n "$openssl" ]; then
    read -r version sha256 < <(grep -v '^#' "$root/release/openssl.pin")
    echo "openssl $version (built from openssl_$version.orig.tar.gz, SHA-256 $sha256: $(cut -d' ' -f1 "$openssl/CONFIGURE"))"
  fi
} | sort >"$tmp/VERSIONS"
cp /usr/share/common-licenses/Apache-2.0 "$tmp/Apache-2.0"
cp /usr/share/common-licenses/LGPL-2.1 "$tmp/LGPL-2.1"
cp /usr/share/common-licenses/GPL-3 "$tmp/GPL-3"
if [ -n "$openssl" ]; then
  cp "$openssl/LICENSE.txt" "$tmp/OpenSSL"
else
  cp /usr/share/doc/libssl3/copyright "$tmp/OpenSSL"
fi
cp /usr/share/doc/libc6/copyright "$tmp/glibc"
cp "/usr/share/doc/$cxxdoc/copyright" "$tmp/libstdc++"
rm -rf "$dest"
mv "$tmp" "$dest"
