#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: packages already present are
# not touched, and nothing is downloaded when everything is there. Each component lists what it needs
# in scripts/deps/<component>.txt (one package a line, '#' starts a comment). Lists in
# scripts/deps/optional/ are added only when named: `install-deps.sh package` for `make package`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$here"/deps/*.txt)
for extra in "$@"; do
  if [ ! -f "$here/deps/optional/$extra.txt" ]; then
    echo "install-deps: no list scripts/deps/optional/$extra.txt" >&2
    exit 64
  fi
  lists+=("$here/deps/optional/$extra.txt")
done
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
