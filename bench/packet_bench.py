#!/usr/bin/env python3
"""Packets packed and read in the process against Info-ZIP, whole program.

Box HB of a three-box net (AC above it, HB3 below it; made with tlnet and vusk as
the whole-program tests make them) receives a fresh packet from AC: 50,000 public
messages of about 1,500 bytes (75 MB of text that packs to about a third), zipped
by Info-ZIP as a neighbour's packer would. Measured, each on a fresh copy of the
box, default settings but the unpacker:

  import  `tolvara IMPORT` start to exit: the archive read in the process (the
          default) and with `EntpackBefehl := 'unzip -o -C -W'` (Info-ZIP unzip
          writes the members to disk, the import reads them back); every message
          must be in the base both ways
  pack    the 50,000 messages the import passed on to HB3 (HB's export files
          for HB3, 75 MB) packed by bench_pack (the program's packer) and by
          `zip -q -j` at its default level; sizes compared, both archives
          tested with `unzip -tq`

Medians of --runs runs, the two ways alternating. Run it with
  cmake -S . -B build -DTOLVARA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
  cmake --build build --target bench_packet
or directly: TOLVARA_BINARY_DIR=build python3 bench/packet_bench.py [--runs N] [--messages N]
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
os.environ.setdefault("TOLVARA_SOURCE_DIR", SOURCE)
os.environ.setdefault("TOLVARA_BINARY_DIR", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from boxdir import tolvara_binary  # noqa: E402
from exchange_test import NETWORK, ExchangeBox, net_record, par_records  # noqa: E402

MESSAGE_BYTES = 1500
UNZIP = "unzip -o -C -W"


def words(rnd):
    letters = "abcdefghijklmnopqrstuvwxyzäöü"
    return ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 9))) for _ in range(3000)]


def write_packet(io_dir, messages):
    """AC's packet for HB: the .par records and .dat texts, zipped by Info-ZIP."""
    rnd = random.Random(7)
    vocabulary = words(rnd)
    par, dat = bytearray(), bytearray()
    for i in range(1, messages + 1):
        head = ("VON: USER%d@AC\rBETREFF: Nachricht %d\r\r" % (i, i)).encode("cp437")
        body = bytearray(head)
        while len(body) < MESSAGE_BYTES:
            body += (" ".join(rnd.choice(vocabulary) for _ in range(9)) + ".\r").encode("cp437")
        body = bytes(body[:MESSAGE_BYTES])
        serial, box = (i - 1) % 65000 + 1, 1 + (i - 1) // 65000
        par += net_record("A", serial, box, "Nachricht %d" % i, 1, len(dat), len(body))
        dat += body
    base = os.path.join(io_dir, "AC--HB--")
    with open(base + ".par", "wb") as f:
        f.write(par)
    with open(base + ".dat", "wb") as f:
        f.write(dat)
    open(base + ".sta", "wb").close()
    subprocess.run(["zip", "-q", "-j", "AC--HB--.ZIP", "AC--HB--.dat", "AC--HB--.par",
                    "AC--HB--.sta"], cwd=io_dir, check=True)
    for ext in (".par", ".dat", ".sta"):
        os.remove(base + ext)
    return len(dat), os.path.getsize(base + ".ZIP")


def run_import(template, work, unpack_command):
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(template, work)
    if unpack_command:
        with open(os.path.join(work, "tolvara.cfg"), "a", encoding="cp437", newline="\r\n") as f:
            f.write("EntpackBefehl := '%s'\n" % unpack_command)
    start = time.perf_counter()
    r = subprocess.run([tolvara_binary(), "IMPORT"], cwd=work, capture_output=True, input=b"",
                       timeout=900)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit("tolvara IMPORT ended with %d" % r.returncode)
    return took


def entered(work):
    return len(par_records(os.path.join(work, "VUSK", "MSG-ALLG.PAR")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--messages", type=int, default=50000)
    ap.add_argument("--reserve", type=int, default=0,
                    help="MsgIdxReserveAllg for both ways (default: the program's default)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    bench_pack = os.path.join(os.environ["TOLVARA_BINARY_DIR"], "bench", "bench_pack")
    if not os.path.exists(bench_pack):
        raise SystemExit("bench_pack not built (cmake -DTOLVARA_BENCH=ON)")

    root = tempfile.mkdtemp(prefix="tl-packet-bench-")
    with open(os.path.join(root, "network.tln"), "w", encoding="utf-8") as f:
        f.write(NETWORK)
    hb = ExchangeBox(root, "HB")
    if args.reserve:
        with open(os.path.join(hb.dir, "tolvara.cfg"), "a", encoding="cp437", newline="\r\n") as f:
            f.write("MsgIdxReserveAllg := %d\n" % args.reserve)
    text_bytes, zip_bytes = write_packet(hb.io_dir, args.messages)
    print("packet: %d messages, %.1f MB of text, %.1f MB zipped" % (
        args.messages, text_bytes / 1e6, zip_bytes / 1e6))

    times = {"in the process": [], "unzip": []}
    work = os.path.join(root, "work")
    for i in range(args.runs):
        order = [("in the process", ""), ("unzip", UNZIP)]
        if i % 2:
            order.reverse()
        for name, command in order:
            times[name].append(run_import(hb.dir, work, command))
            if entered(work) != args.messages:
                raise SystemExit("%s: %d of %d messages entered" % (name, entered(work),
                                                                    args.messages))
    med = {k: statistics.median(v) for k, v in times.items()}
    print("\ntolvara IMPORT (median of %d runs; single runs in brackets)" % args.runs)
    for name, t in med.items():
        print("  %-16s %6.2f s  %7.0f messages/s  [%s]" % (
            name, t, args.messages / t, " ".join("%.2f" % x for x in times[name])))
    print("  speed-up         %6.2f x" % (med["unzip"] / med["in the process"]))

    # The export for HB3 that the last import filled: what a call to HB3 packs.
    io = os.path.join(work, "VUSK", "NET", "IO")
    base = [n[:-4] for n in os.listdir(io) if n.upper().endswith(".PAR") and n.startswith("HB--")]
    if not base:
        raise SystemExit("no export for HB3 after the import")
    members = sorted(n for n in os.listdir(io) if n.startswith(base[0] + "."))
    export_bytes = sum(os.path.getsize(os.path.join(io, m)) for m in members)
    pack = {"in the process": [], "zip": []}
    sizes = {}
    for i in range(args.runs):
        for name in (["in the process", "zip"] if i % 2 == 0 else ["zip", "in the process"]):
            out = os.path.join(root, "%s.ZIP" % name.replace(" ", "-"))
            if os.path.exists(out):
                os.remove(out)
            start = time.perf_counter()
            if name == "zip":
                subprocess.run(["zip", "-q", "-j", out, *members], cwd=io, check=True)
            else:
                subprocess.run([bench_pack, out, *[os.path.join(io, m) for m in members]],
                               check=True, capture_output=True)
            pack[name].append(time.perf_counter() - start)
            sizes[name] = os.path.getsize(out)
            subprocess.run(["unzip", "-tq", out], check=True, capture_output=True)
    med = {k: statistics.median(v) for k, v in pack.items()}
    print("\npacking the export for HB3 (%s, %.1f MB; median of %d runs)" % (
        ", ".join(members), export_bytes / 1e6, args.runs))
    for name, t in med.items():
        print("  %-16s %6.2f s  %6.1f MB/s  %.2f MB  [%s]" % (
            name, t, export_bytes / 1e6 / t, sizes[name] / 1e6,
            " ".join("%.2f" % x for x in pack[name])))
    print("  speed-up         %6.2f x, archive %+.1f %%" % (
        med["zip"] / med["in the process"],
        100.0 * (sizes["in the process"] - sizes["zip"]) / sizes["zip"]))
    if args.keep:
        print("\nkept:", root)
    else:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
