#!/usr/bin/env python3
"""Whole-program import: `tolvara IMPORT` of one received packet on a fresh box.

Box HB of examples/network.tln, made with tlnet and vusk (group TOLVARA.INFO,
which HB carries and passes on to its downlinks HB3 and OL). A packet from AC of
N public messages of 1,500 bytes each (random words: they pack to about 40 %), packed with zip as the packer does
it, lies in the exchange directory as a leftover; `tolvara IMPORT` unpacks it,
checks every record, enters every message (duplicate check through the message
index) and appends the forwarded copies to the export files of HB3 and OL. The
wall time of the whole run is measured, for each N at the default settings and
with the public index's reserve raised (`MsgIdxReserveAllg`) so that it never
has to grow; every run starts from a fresh copy of the box.

Run with `cmake --build <build> --target bench_import_run` (build with
-DTOLVARA_BENCH=ON -DCMAKE_BUILD_TYPE=Release), or
`TOLVARA_BINARY_DIR=<build> python3 bench/import_run_bench.py --runs 5`.
Prints the median of the runs of each case and the two ratios the README gives.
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

SOURCE = os.environ.get("TOLVARA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from boxdir import tolvara_binary, tool_binary  # noqa: E402

NETWORK = os.path.join(SOURCE, "examples", "network.tln")
AC = 1
GROUP = 1  # TOLVARA.INFO
RAISED = "MsgIdxReserveAllg := 65534\n"


# Words of 2 to 9 letters, drawn at random, so that the texts pack about as well
# as real mail does (a packet of them zips to well under half its size, not to a
# few percent as a repeated line would).
_WORDS = None


def text(i):
    global _WORDS
    if _WORDS is None:
        rnd = random.Random(7)
        _WORDS = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyzäöü")
                          for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
    rnd = random.Random(i)
    t = "VON: EVA KUHN @ AC (Mo, 12.03.18 18:32)\rAN: TOLVARA.INFO\r\r"
    while len(t) < 1480:
        t += " ".join(rnd.choice(_WORDS) for _ in range(9)) + ".\r"
    return t[:1500].encode("cp437")


def net_record(serial, subject, offset, length):
    raw = subject.encode("cp437")[:30]
    return (b"A" + struct.pack("<HB", serial, AC) + bytes([len(raw)]) + raw +
            bytes(30 - len(raw)) + struct.pack("<HB", 0, GROUP) +
            struct.pack("<IH", offset, length) + bytes(3) + bytes([3]))


def make_box(root):
    box = os.path.join(root, "HB")
    net = os.path.join(box, "VUSK", "NET")
    os.makedirs(os.path.join(net, "IO"))
    subprocess.run([tool_binary("tlnet"), "build", NETWORK, "HB", net], check=True,
                   capture_output=True)
    vusk = [tool_binary("vusk"), "--dir", "VUSK"]
    subprocess.run([tool_binary("vusk"), "init", "VUSK"], cwd=box, check=True,
                   capture_output=True)
    subprocess.run(vusk + ["group", "add", "TOLVARA.INFO"], cwd=box, check=True,
                   capture_output=True)
    return box


def make_packet(root, n):
    """AC--HB--.ZIP with n public messages; its path."""
    work = os.path.join(root, "packet-%d" % n)
    os.makedirs(work)
    par, dat = bytearray(), bytearray()
    for i in range(n):
        t = text(i)
        par += net_record(i % 65535 + 1, "Technik %d" % i, len(dat), len(t))
        dat += t
    for ext, data in ((".par", par), (".dat", dat), (".sta", b"")):
        with open(os.path.join(work, "AC--HB--" + ext), "wb") as f:
            f.write(data)
    subprocess.run(["zip", "-q", "-j", "AC--HB--.ZIP", "AC--HB--.dat", "AC--HB--.par",
                    "AC--HB--.sta"], cwd=work, check=True)
    return os.path.join(work, "AC--HB--.ZIP"), len(dat) + len(par)


def one_run(pristine, run_dir, packet, config, n):
    shutil.rmtree(run_dir, ignore_errors=True)
    shutil.copytree(pristine, run_dir)
    shutil.copy(packet, os.path.join(run_dir, "VUSK", "NET", "IO", "AC--HB--.ZIP"))
    with open(os.path.join(run_dir, "tolvara.cfg"), "w", encoding="cp437",
              newline="\r\n") as f:
        f.write("UhrStellen := 'NEIN'\n" + config)
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    t0 = time.monotonic()
    r = subprocess.run([tolvara_binary(), "IMPORT"], cwd=run_dir, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("tolvara IMPORT ended with %d:\n%s" % (r.returncode,
                                                       r.stdout.decode("cp437", "replace")))
    with open(os.path.join(run_dir, "VUSK", "NET", "Tolvara.Log"), "rb") as f:
        log = f.read().decode("cp437")
    entered = os.path.getsize(os.path.join(run_dir, "VUSK", "MSG-ALLG.PAR")) // 80
    if entered != n:
        sys.exit("%d of %d messages entered; the log:\n%s" % (entered, n, log[-3000:]))
    return seconds, "MsgIdx-Buffer" in log


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="10000,30000,60000")
    args = ap.parse_args()
    if not (tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip")):
        sys.exit("needs tlnet, vusk (TOLVARA_BINARY_DIR) and zip")
    root = tempfile.mkdtemp(prefix="import-run-bench-")
    try:
        pristine = make_box(os.path.join(root, "pristine"))
        sizes = [int(s) for s in args.sizes.split(",")]
        rows = []
        for n in sizes:
            packet, size = make_packet(root, n)
            times = {"default": [], "raised": []}
            overflow = False
            for _ in range(args.runs):  # the two settings in turn, so load hits both alike
                for name, config in (("default", ""), ("raised", RAISED)):
                    s, o = one_run(pristine, os.path.join(root, "run"), packet, config, n)
                    times[name].append(s)
                    overflow |= o
            d, r = statistics.median(times["default"]), statistics.median(times["raised"])
            rows.append((n, size, d, r, overflow, times))
            print("%6d messages (%5.1f MB): default %6.2f s, reserve raised %6.2f s, "
                  "%.2f x; runs %s / %s" % (n, size / 1e6, d, r, d / r,
                                            " ".join("%.2f" % x for x in times["default"]),
                                            " ".join("%.2f" % x for x in times["raised"])),
                  flush=True)
        print()
        print("| messages | default settings | reserve raised | default / raised | "
              "ms per message (default) |")
        print("|---|---|---|---|---|")
        for n, _, d, r, overflow, _ in rows:
            print("| %d | %.2f s | %.2f s | %.2f | %.3f |%s" % (
                n, d, r, d / r, 1000 * d / n, " index overflow!" if overflow else ""))
        if len(rows) > 1:
            first, last = rows[0], rows[-1]
            print("time per message at %d / at %d: %.2f" % (
                last[0], first[0], (last[2] / last[0]) / (first[2] / first[0])))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
