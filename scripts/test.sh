#!/usr/bin/env bash
# Builds Tolvara and runs all tests (unit tests and whole-program tests) through CTest,
# built with AddressSanitizer and UndefinedBehaviorSanitizer; then builds every fuzz
# target with clang in its own directory and runs each briefly on its seed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
build=${TOLVARA_BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The tests are switched on explicitly: a cache configured without them (by hand
# or by an older demo.sh) would otherwise leave stale test programs to run. The
# one test build has AddressSanitizer and UndefinedBehaviorSanitizer in it.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLVARA_WERROR=$werror -DTOLVARA_TESTS=ON \
  -DTOLVARA_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# Twice as many tests as cores: the whole-network tests mostly wait for their
# boxes' timetables and run side by side with the rest.
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) * 2 ))" --timeout 600

# Fuzz targets: a target that no longer builds, or crashes on its seeds or within
# TOLVARA_FUZZ_SECONDS of fuzzing, fails the run.
fuzz_build=${TOLVARA_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-O1 -DTOLVARA_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j"$(nproc)" --target fuzz_all
ctest --test-dir "$fuzz_build" -L fuzz --output-on-failure -j"$(nproc)"
