#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage (binary only, unsigned) from a copy of the tracked
# source, so that neither the work tree's build folders nor the parent directory (where
# dpkg-buildpackage leaves its results) are touched, then runs lintian over them: an error fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/packages}
case $out in /*) ;; *) out=$root/$out ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tarvo"
# The tracked files as they are in the work tree (uncommitted changes included).
git -C "$root" ls-files -z --cached --others --exclude-standard | (cd "$root" && xargs -0 cp --parents -t "$work/tarvo" 2>/dev/null || true)
(cd "$work/tarvo" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { grep -E "error|warning: |dh_[a-z_]+: " "$work/build.log" | tail -n 40; echo "package: dpkg-buildpackage failed (log above)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
echo "package: built $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$out"/*.changes
fi
