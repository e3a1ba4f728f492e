#!/usr/bin/env bash
# Runs the demo network. Until the network parts exist this runs one box in
# options-only mode on the sample configuration and shows its log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build -j"$(nproc)" --target tolvara
echo "demo: tolvara built"
