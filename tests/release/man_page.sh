#!/bin/sh
# The man page as built: renders without a single groff warning, carries the version, fits 80
# columns, has ENVIRONMENT (naming OpenSSL's two capability variables) before FILES, and refers
# in SEE ALSO to no page that the install does not put beside it.
#   man_page.sh PAGE VERSION
set -eu
page=$1 version=$2
if ! command -v groff >/dev/null 2>&1 || ! command -v col >/dev/null 2>&1; then
  echo "groff or col missing (scripts/deps release installs them): skipped"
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
wide=$(groff -man -Tascii -rLL=80n "$page" 2>/dev/null | col -bx | awk 'length > 80')
if [ -n "$wide" ]; then
  echo "$page: lines wider than 80 columns:"
  printf '%s\n' "$wide"
  exit 1
fi
sections=$(grep '^\.SH' "$page" | tr '\n' ' ')
case $sections in
  *ENVIRONMENT*FILES*) ;;
  *) echo "$page: ENVIRONMENT does not come before FILES: $sections"; exit 1 ;;
esac
for variable in OPENSSL_ia32cap OPENSSL_armcap; do
  sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page" | grep -q "$variable" ||
    { echo "$page: ENVIRONMENT does not name $variable"; exit 1; }
done
if sed -n '/^\.SH SEE ALSO/,$p' "$page" | grep -E '\([1-9][a-z]*\)' | grep -v 'castbridge (1)'; then
  echo "$page: SEE ALSO names a page that is not installed"
  exit 1
fi
