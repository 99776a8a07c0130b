#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite. The tests
# start private sound servers of their own and never touch the user's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh" -DBUILD_TESTING=ON -DTEMBREL_WERROR="${TEMBREL_WERROR:-OFF}"
cd "${TEMBREL_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"${TEMBREL_TEST_JOBS:-4}" "$@"
