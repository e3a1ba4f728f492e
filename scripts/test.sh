#!/usr/bin/env bash
# Builds Tolvara and runs all tests (unit tests and whole-program tests) through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
build=${TOLVARA_BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The tests are switched on explicitly: a cache configured without them (by hand
# or by an older demo.sh) would otherwise leave stale test programs to run.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLVARA_WERROR=$werror -DTOLVARA_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# Twice as many tests as cores: the whole-network tests mostly wait for their
# boxes' timetables and run side by side with the rest.
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) * 2 ))" --timeout 600
