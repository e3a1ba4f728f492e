#!/usr/bin/env bash
# Runs the demo: builds the programs, sets up box HB of the sample network
# (examples/network.tln) with tlnet and vusk, posts a message, runs tolvara in
# EXPORT mode (Phase 0: the export of the new local message) and then in IMPORT
# mode, and shows the box's log and the sysop's report message.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
build=${TOLVARA_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLVARA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolvara tlnet vusk

tolvara=$here/$build/tolvara
tlnet=$here/$build/tools/tlnet/tlnet
vusk=$here/$build/tools/vusk/vusk

box=$here/$build/demo/HB
rm -rf "$box"
mkdir -p "$box"
cd "$box"

echo
echo "== box HB of the sample network: net definition and an empty mailbox"
"$tlnet" build "$here/examples/network.tln" HB VUSK/NET
"$vusk" init VUSK
"$vusk" --dir VUSK user add Hanna Sysop
"$vusk" --dir VUSK group add TOLVARA.INFO
"$vusk" --dir VUSK post --from 1 --group TOLVARA.INFO --subject "Hallo Netz" \
  --text "Erste Mitteilung aus Bremen"

echo
echo "== tolvara --version"
"$tolvara" --version

echo
echo "== tolvara EXPORT (Phase 0), then tolvara IMPORT"
"$tolvara" EXPORT </dev/null
echo "exit code $?"
"$tolvara" IMPORT </dev/null
echo "exit code $?"

echo
echo "== $box/VUSK/NET/Tolvara.Log"
iconv -f CP437 -t UTF-8 VUSK/NET/Tolvara.Log | tr -d '\r'

echo
echo "== the sysop's report messages (personal area)"
"$vusk" --dir VUSK list P
echo
echo "== the first report message"
"$vusk" --dir VUSK read P 1
