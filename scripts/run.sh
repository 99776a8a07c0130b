#!/usr/bin/env bash
# Installs what is missing, builds and starts Tembrel. Needs a desktop session
# with a PulseAudio-compatible sound server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=OFF
exec "${TEMBREL_BUILD_DIR:-$root/build}/app/tembrel" "$@"
