#!/bin/sh
# The man page as built: renders without a single groff warning and carries the version.
#   man_page.sh PAGE VERSION
set -eu
page=$1 version=$2
if ! command -v groff >/dev/null 2>&1; then
  echo "groff missing (scripts/deps release installs it): skipped"
  exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
if ! grep -q "^\.TH CASTBRIDGE 1 \"[0-9][0-9-]*\" \"castbridge $version\"" "$page"; then
  echo "$page: the .TH line lacks the date or the version $version"
  exit 1
fi
if grep -n '@[A-Z_]*@' "$page"; then
  echo "$page: placeholder left"
  exit 1
fi
