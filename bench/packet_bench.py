#!/usr/bin/env python3
"""Packets packed and read in the process against Info-ZIP, whole program.

The whole-program import of bench/import_run_bench.py (box HB of
examples/network.tln made with tlnet and vusk, a fresh packet from AC of N public
messages of 1,500 bytes zipped by Info-ZIP, `tolvara IMPORT` on a fresh copy of
the box each run, default settings) timed two ways in one run, in turn:

  in the process  the default: the archive's members read as streams
  unzip           `EntpackBefehl := 'unzip -o -C -W'`: Info-ZIP unzip writes the
                  members to disk, the import reads them back

and then the packing of what the import passed on to HB3 (HB's export files for
HB3): bench_pack (the program's packer) against `zip -q -j` at its default level,
sizes compared, both archives tested with `unzip -tq`. Medians of --runs runs.

Run with `cmake --build <build> --target bench_packet` (build with
-DTOLVARA_BENCH=ON -DCMAKE_BUILD_TYPE=Release), or
`TOLVARA_BINARY_DIR=<build> python3 bench/packet_bench.py --runs 5`.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from import_run_bench import make_box, make_packet, one_run  # noqa: E402

UNZIP = "EntpackBefehl := 'unzip -o -C -W'\n"


def median_line(name, times, extra=""):
    return "  %-15s %6.2f s%s  [%s]" % (name, statistics.median(times), extra,
                                         " ".join("%.2f" % t for t in times))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--messages", type=int, default=50000)
    args = ap.parse_args()
    bench_pack = os.path.join(os.environ.get("TOLVARA_BINARY_DIR", "build"), "bench",
                              "bench_pack")
    if not os.path.exists(bench_pack) or not shutil.which("zip"):
        sys.exit("needs bench_pack (cmake -DTOLVARA_BENCH=ON) and Info-ZIP")
    root = tempfile.mkdtemp(prefix="packet-bench-")
    try:
        pristine = make_box(os.path.join(root, "pristine"))
        packet, size = make_packet(root, args.messages)
        print("packet: %d messages, %.1f MB of .par and .dat, %.1f MB zipped" % (
            args.messages, size / 1e6, os.path.getsize(packet) / 1e6))
        run_dir = os.path.join(root, "run")
        imports = {"in the process": [], "unzip": []}
        for i in range(args.runs):  # in turn, so load hits both alike
            ways = [("in the process", ""), ("unzip", UNZIP)]
            for name, config in (ways if i % 2 == 0 else ways[::-1]):
                imports[name].append(one_run(pristine, run_dir, packet, config,
                                             args.messages)[0])
        inp, unz = (statistics.median(imports[k]) for k in ("in the process", "unzip"))
        print("\ntolvara IMPORT (median of %d runs; the runs in brackets)" % args.runs)
        for name, times in imports.items():
            print(median_line(name, times, "  %7.0f messages/s" % (
                args.messages / statistics.median(times))))
        print("  unzip / in the process: %.2f x" % (unz / inp))

        # The last run's export for HB3: what a call to HB3 would pack.
        io = os.path.join(run_dir, "VUSK", "NET", "IO")
        members = sorted(n for n in os.listdir(io) if n.upper().startswith("HB--HB3-.")
                         and not n.upper().endswith(".ZIP"))
        text_bytes = sum(os.path.getsize(os.path.join(io, m)) for m in members)
        packs = {"in the process": [], "zip": []}
        sizes = {}
        for i in range(args.runs):
            ways = ["in the process", "zip"]
            for name in (ways if i % 2 == 0 else ways[::-1]):
                out = os.path.join(root, name.replace(" ", "-") + ".ZIP")
                if os.path.exists(out):
                    os.remove(out)
                command = (["zip", "-q", "-j", out, *members] if name == "zip" else
                           [bench_pack, out, *members])
                t0 = time.monotonic()
                subprocess.run(command, cwd=io, check=True, capture_output=True)
                packs[name].append(time.monotonic() - t0)
                sizes[name] = os.path.getsize(out)
                subprocess.run(["unzip", "-tq", out], check=True, capture_output=True)
        inp, zp = (statistics.median(packs[k]) for k in ("in the process", "zip"))
        print("\npacking the export for HB3 (%s, %.1f MB; median of %d runs)" % (
            " ".join(members), text_bytes / 1e6, args.runs))
        for name, times in packs.items():
            print(median_line(name, times, "  %5.1f MB/s  %6.2f MB" % (
                text_bytes / 1e6 / statistics.median(times), sizes[name] / 1e6)))
        print("  zip / in the process: %.2f x; archive %+.1f %% against zip's" % (
            zp / inp, 100.0 * (sizes["in the process"] - sizes["zip"]) / sizes["zip"]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
