#!/usr/bin/env bash
# Builds Cap'n Proto/KJ under ThreadSanitizer for the `tsan` preset, once, into build/tsan-capnproto.
#
# Why: the distribution's KJ is not instrumented. Its mutexes sit directly on futexes, so
# ThreadSanitizer sees no happens-before through them and reports every hand-over between the RPC
# threads as a race; an instrumented KJ of the same version makes those reports mean something.
#
# The source is the distribution's own upstream tarball of the installed version, pinned by its SHA-256
# (the value in the signed source description of that version): nothing downloaded is built unchecked.
# Later runs find the stamp and return at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

version=0.9.2
sha256=4031e9c9158fce1979baf3c5234315c1be74b273c0be9f6c4aaf4d0dfda52542
tarball=capnproto_${version}.orig.tar.gz

cache=${1:-$root/build/tsan-capnproto}
prefix=$cache/install
jobs=${JOBS:-2}
flags="-fsanitize=thread -fno-omit-frame-pointer"
# The stamp carries everything the result depends on, so a change of version or flags rebuilds.
stamp_text="$version $sha256 $flags $(c++ --version | head -n1)"

if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp_text" ]; then
  exit 0
fi

mkdir -p "$cache"
if [ ! -f "$cache/$tarball" ] || ! echo "$sha256  $cache/$tarball" | sha256sum --check --status; then
  # The tarball lies in the archive's pool beside the binary package, so its address comes from the
  # machine's own package sources (apt's URI for the installed binary), never from a name of ours.
  if [ -n "${TARVO_DEBIAN_MIRROR:-}" ]; then
    pool=$TARVO_DEBIAN_MIRROR/pool/main/c/capnproto
  else
    binary_uri=$(apt-get download --print-uris capnproto 2>/dev/null | head -n1 | cut -d"'" -f2)
    if [ -z "$binary_uri" ]; then
      echo "tsan-capnproto: apt knows no source for the package capnproto (run apt-get update, or set TARVO_DEBIAN_MIRROR)" >&2
      exit 1
    fi
    pool=${binary_uri%/*}
  fi
  url=$pool/$tarball
  echo "tsan-capnproto: fetching $url"
  curl --fail --silent --show-error --location --retry 3 --output "$cache/$tarball.part" "$url"
  mv "$cache/$tarball.part" "$cache/$tarball"
fi
if ! echo "$sha256  $cache/$tarball" | sha256sum --check --status; then
  echo "tsan-capnproto: $tarball does not have the pinned SHA-256 $sha256; refusing to build it" >&2
  rm -f "$cache/$tarball"
  exit 1
fi

rm -rf "$cache/src" "$cache/build" "$prefix"
mkdir -p "$cache/src"
tar -xzf "$cache/$tarball" -C "$cache/src" --strip-components=1

echo "tsan-capnproto: building Cap'n Proto $version with ThreadSanitizer into $prefix"
# Shared libraries: the proxy library and the programs that load it must share one KJ (its event loop
# and exception callbacks are per-process state). Their soname equals the distribution's, so every
# instrumented library carries a run path to its own folder and never picks up the system copy.
cmake -S "$cache/src" -B "$cache/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_INSTALL_RPATH="$prefix/lib" \
  -DBUILD_SHARED_LIBS=ON \
  -DBUILD_TESTING=OFF \
  -DWITH_OPENSSL=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >/dev/null
cmake --build "$cache/build" -j "$jobs"
cmake --install "$cache/build" >/dev/null
echo "$stamp_text" >"$prefix/.complete"
