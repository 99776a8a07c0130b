#!/usr/bin/env bash
# Builds the Debian package build-package/tembrel_<version>_amd64.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TEMBREL_PACKAGE_DIR:-$root/build-package}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tembrel
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/tembrel_*.deb
