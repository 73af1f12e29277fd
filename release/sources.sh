#!/usr/bin/env bash
# Copies the third-party sources linked into the release executables to DEST: OpenSSL's
# upstream tarball (the pinned one scripts/openssl builds) with its signature, and glibc's Debian
# source package (.dsc, .orig and .debian tarballs) at the version of the libc6-dev linked, both
# architectures having the same. Fetched once with apt-get source into the cache
# ($CB_CACHE, default ~/.cache/castbridge), through a deb-src list of its own.
#   release/sources.sh DEST
set -euo pipefail
dest=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/castbridge}

openssl=$("$root/scripts/openssl" --source)

glibc=$(dpkg-query -W -f='${Version}\n' libc6-dev:amd64 libc6-dev:arm64 2>/dev/null | sort -u)
if [ "$(echo "$glibc" | wc -l)" -ne 1 ]; then
  echo "release/sources.sh: libc6-dev differs between the architectures ($(echo $glibc)): run scripts/deps release" >&2
  exit 1
fi
store=$cache/sources/glibc-$glibc
if [ ! -f "$store/.done" ]; then
  apt=$cache/apt-bookworm
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  cat >"$apt/bookworm-src.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  opts=(-o "Dir::Etc::SourceList=$apt/bookworm-src.sources" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq >/dev/null
  rm -rf "$store.tmp"
  mkdir -p "$store.tmp"
  if ! (cd "$store.tmp" && apt-get "${opts[@]}" source --download-only -qq "glibc=$glibc" >/dev/null 2>&1); then
    echo "release/sources.sh: Debian does not serve the source of glibc $glibc" >&2
    exit 1
  fi
  rm -rf "$store"
  mv "$store.tmp" "$store"
  touch "$store/.done"
fi

rm -rf "$dest"
mkdir -p "$dest"
cp "$openssl" "$openssl.asc" "$dest/"
cp "$store"/glibc_* "$dest/"
chmod 0644 "$dest"/*
