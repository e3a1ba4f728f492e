#!/usr/bin/env bash
# The demo: a network of four boxes on three levels on this machine, each box a
# tolvara with a virtual modem on its own loopback port, every box keyed and every
# call inside TLS (docs/tls.md). netsim builds the boxes
# (tlnet, vusk, tlnet keygen), posts two public messages and a personal one, and runs one
# night of every box at once under libfaketime with a timetable of minutes;
# then it prints which message reached which box, the connections made and the
# failures the sysop reports name, and writes the network's night as a page
# (netz.html) and box HB's night report (tlreport). The night takes about a minute and a half.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
# A build directory of its own: the demo builds without tests, and a test run in
# build/ must never find its cache switched to that.
build=${TOLVARA_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLVARA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolvara tlnet vusk tlreport

work=$here/$build/demo-net
echo
echo "== Netz aus scripts/netsim-demo.json in $work (eine Nacht, etwa anderthalb Minuten)"
python3 scripts/netsim.py scripts/netsim-demo.json --build "$build" --workdir "$work" \
  --html "$work/netz.html"

echo
echo "== Sysop-Report der Box HB (Nachricht an den Sysop)"
vusk=$here/$build/tools/vusk/vusk
nr=$("$vusk" --dir "$work/HB/VUSK" list P | awk '$2 == "P" { n = $1 } END { print n }')
[ -n "$nr" ] && "$vusk" --dir "$work/HB/VUSK" read P "$nr"
"$here/$build/tools/tlreport/tlreport" --out "$work/HB.html" "$work/HB" >/dev/null
echo
echo "Die Boxen liegen in $work/<BOX>/ (Log: VUSK/NET/Tolvara.Log, Ausgabe: night1.out)."
echo "Die Nacht des Netzes als Seite: $work/netz.html"
echo "Der Nachtbericht der Box HB:    $work/HB.html"
