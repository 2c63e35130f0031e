#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR as a distribution's package build would (prefix /usr), then
# checks what an installed system needs: every file in its place, programs that start from there with
# the build folder out of their reach, and an integrator's program built against the installed headers.
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}

fail() { echo "check-install: $*" >&2; exit 1; }
for f in bin/mlift bin/tarvo bin/tarvo-sim libexec/tarvo/TarvoServer \
         "$libdir/libTarvoProxy.so.2" "$libdir/libZelFWSupportPackage.so.2" \
         "$libdir/libTarvoProxy.so" "$libdir/pkgconfig/zelfw-support.pc" "$libdir/cmake/Tarvo/TarvoConfig.cmake" \
         include/tarvo/support/ZelFWInstrument.hpp include/tarvo/proxy/Tarvo_tlb.hpp \
         share/tarvo-sim/scenarios/demo-lab.json share/doc/tarvo/LICENSE; do
  [ -e "$dest/usr/$f" ] || fail "missing /usr/$f"
done
if grep -q '^TARVO_GUI:BOOL=ON' "$build/CMakeCache.txt"; then
  for f in bin/MliftGUI share/mlift/Mlift_Aurelon.pdf; do
    [ -e "$dest/usr/$f" ] || fail "missing /usr/$f"
  done
fi
if grep -q '^TARVO_HELP2MAN:FILEPATH=/' "$build/CMakeCache.txt"; then
  for f in man1/mlift.1 man1/tarvo.1 man1/tarvo-sim.1 man1/TarvoServer.1; do
    [ -s "$dest/usr/share/man/$f" ] || fail "missing man page /usr/share/man/$f"
  done
  MANPATH=$dest/usr/share/man man -w mlift >/dev/null 2>&1 || fail "man -w mlift finds no page"
fi
for f in mlift tarvo; do
  [ -f "$dest/usr/share/bash-completion/completions/$f" ] || fail "missing bash completion for $f"
done

# No installed file may reach back into the build tree.
if grep -rlF "$build" "$dest" >"$work/refs"; then
  # Debug information names the sources; only loadable paths matter.
  while read -r f; do
    if readelf -d "$f" 2>/dev/null | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
      fail "$f has a run path into the build tree"
    fi
  done <"$work/refs"
fi

# The installed programs start with the libraries found beside them (the loader would find them in the
# system's library directory; here the scratch tree stands in for it).
export LD_LIBRARY_PATH=$dest/usr/$libdir
"$dest/usr/bin/mlift" --version >/dev/null || fail "installed mlift --version failed"
"$dest/usr/bin/tarvo-sim" --help >/dev/null || fail "installed tarvo-sim --help failed"
"$dest/usr/bin/tarvo-sim" make-firmware --scenario "$dest/usr/share/tarvo-sim/scenarios/demo-lab.json" \
  --out "$work/fw" >/dev/null || fail "installed tarvo-sim make-firmware failed"
ls "$work/fw"/*.fw >/dev/null 2>&1 || fail "make-firmware made no firmware file"

# The completion scripts answer from the programs' own help and the configured instruments.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  MLIFT_HOME=$work/home PATH=$dest/usr/bin:$PATH "$dest/usr/bin/mlift" instruments add "lab two" 127.0.0.2 >/dev/null
  got=$(MLIFT_HOME=$work/home PATH=$dest/usr/bin:$PATH bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/mlift"
    complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"
                       COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _mlift; printf "%s|" "${COMPREPLY[@]}"; echo; }
    complete_words mlift up
    complete_words mlift update ""
    complete_words mlift update lab --sy' _ "$dest/usr/share/bash-completion/completions")
  [ "$got" = $'update|\nlab two|\n--system|' ] || fail "mlift completion answered: $got"
fi

# An integrator's program, through the CMake package and through pkg-config (CMake hands the prefix
# path to pkg-config as well).
cmake -S "$source_dir/tests/integration/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$dest/usr" -DCMAKE_FIND_ROOT_PATH="" >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the consumer does not configure against the installed package"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the consumer does not build against the installed headers"; }
"$work/consumer/consumer-cmake" | grep -q '^version ' || fail "consumer (CMake package) did not run"
"$work/consumer/consumer-pkgconfig" | grep -q '^version ' || fail "consumer (pkg-config) did not run"
echo "check-install: every file in place, programs and an integrator's build run from the installed tree"
