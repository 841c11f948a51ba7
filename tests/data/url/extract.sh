#!/usr/bin/env bash
# Refreshes the WPT URL test data (urltestdata.json, setters_tests.json) beside this script from
# Debian's librust-url-dev package, which ships them as test data. Only the two JSON files are kept.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
apt-get download librust-url-dev
dpkg -x librust-url-dev_*.deb root
for f in urltestdata.json setters_tests.json; do
  cp "$(find root -name "$f" -path '*/tests/*' | head -1)" "$here/$f"
done
