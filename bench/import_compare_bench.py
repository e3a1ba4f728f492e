#!/usr/bin/env python3
"""Import of one packet against a FidoNet tosser, side by side, and the floor.

Both programs get the same messages (public messages of about 1,500 bytes from
one neighbour, in one net group / echo area) and pass each on to two links,
with the duplicate check on, at their default settings:

  tolvara     box HB of examples/network.tln (tlnet, vusk), `tolvara IMPORT` of
              the zipped packet from AC; the messages are entered into
              MSG-ALLG and passed on to HB3 and OL
  crashmail   the Debian package (installed by scripts/setup.sh, or here with
              apt-get), JAM message base, `crashmail TOSS` of an uncompressed
              type-2+ packet from 2:200/2 (MSGID kludges, dupe file on with
              DUPEMODE KILL), exported to 2:200/3 and 2:200/4

each for --sizes messages, fresh (an empty base) and all duplicates (the same
packet a second time), every case on a fresh copy of its base. The cases of both
programs run interleaved in each of --rounds rounds, so that the load of a
shared machine hits them alike; the medians and the ratio are printed.

The floor: the same bytes written with cp (what the import left in MSG-ALLG and
in both links' export files) plus the packet inflated alone by the program's
reader (bench_unpack, built with -DTOLVARA_BENCH=ON) -- what the machine must do
at least.

Run with `cmake --build <build> --target bench_import_compare` (build with
-DTOLVARA_BENCH=ON -DCMAKE_BUILD_TYPE=Release), or
`TOLVARA_BINARY_DIR=<build> python3 bench/import_compare_bench.py`.
"""
import argparse
import glob
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from import_run_bench import make_box, make_packet, text  # noqa: E402
from boxdir import binary_dir, tolvara_binary  # noqa: E402

CRASHMAIL = "/usr/bin/crashmail"
AREA = "TOLVARA.INFO"


def ensure_crashmail():
    if os.path.exists(CRASHMAIL):
        return
    print("installing crashmail ...", flush=True)
    subprocess.run(["apt-get", "install", "-y", "-q", "crashmail"], check=True,
                   stdout=subprocess.DEVNULL)


# ---- tolvara ----

def tolvara_run(box, n, fresh):
    """One `tolvara IMPORT` in `box` (the packet lies in its exchange directory)."""
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    t0 = time.monotonic()
    r = subprocess.run([tolvara_binary(), "IMPORT"], cwd=box, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("tolvara IMPORT ended with %d in %s" % (r.returncode, box))
    entered = os.path.getsize(os.path.join(box, "VUSK", "MSG-ALLG.PAR")) // 80
    io = os.path.join(box, "VUSK", "NET", "IO")
    passed = sorted(os.path.getsize(p) // 48 for p in glob.glob(os.path.join(io, "HB--*.par")))
    want = [n, n] if fresh else []
    if entered != n or passed != want:
        sys.exit("tolvara: %d entered, passed on %s, expected %d and %s (%s)" % (
            entered, passed, n, want, box))
    return seconds


def tolvara_bases(root, n, packet):
    """The pristine box for the fresh case and one holding the packet already."""
    fresh = os.path.join(root, "tl-fresh-%d" % n)
    shutil.copytree(os.path.join(root, "tl-pristine"), fresh)
    shutil.copy(packet, os.path.join(fresh, "VUSK", "NET", "IO", "AC--HB--.ZIP"))
    with open(os.path.join(fresh, "tolvara.cfg"), "w", encoding="cp437", newline="\r\n") as f:
        f.write("UhrStellen := 'NEIN'\n")
    dup = os.path.join(root, "tl-dup-%d" % n)
    shutil.copytree(fresh, dup)
    tolvara_run(dup, n, True)
    # What was passed on and the log are left behind: only the base remains.
    io = os.path.join(dup, "VUSK", "NET", "IO")
    for p in os.listdir(io):
        os.unlink(os.path.join(io, p))
    os.unlink(os.path.join(dup, "VUSK", "NET", "Tolvara.Log"))
    shutil.copy(packet, os.path.join(io, "AC--HB--.ZIP"))
    return fresh, dup


# ---- crashmail ----

def fido_packet(path, n):
    """A type-2+ packet from 2:200/2 to 2:200/1 with n echomail messages."""
    out = bytearray()
    out += struct.pack("<12H", 2, 1, 2026, 11, 13, 12, 0, 0, 0, 2, 200, 200)
    out += bytes([0, 0]) + bytes(8)
    out += struct.pack("<4H", 2, 2, 0, 0x0100) + bytes([0, 0])
    out += struct.pack("<5H", 0x0001, 2, 2, 0, 0) + bytes(4)
    assert len(out) == 58
    for i in range(n):
        body = text(i)
        msg = (b"AREA:" + AREA.encode() + b"\r\x01MSGID: 2:200/2 %08x\r" % (i + 1) + body +
               b"\r--- bench\r * Origin: bench (2:200/2)\rSEEN-BY: 200/2\r\x01PATH: 200/2\r")
        out += struct.pack("<7H", 2, 2, 1, 200, 200, 0, 0)
        out += b"13 Dec 26  12:00:00\0" + b"All\0" + b"Eva Kuhn\0"
        out += b"Technik %d\0" % i + msg + b"\0"
    out += b"\0\0"
    with open(path, "wb") as f:
        f.write(out)


def crashmail_config(base):
    d = os.path.abspath(base)
    lines = [
        'SYSOP "Bench"',
        'LOGFILE "%s/crashmail.log"' % d,
        "LOGLEVEL 1",
        'DUPEFILE "%s/dupes" 200000' % d,
        "DUPEMODE KILL",
        "DEFAULTZONE 2",
        'INBOUND "%s/inb"' % d,
        'OUTBOUND "%s/outb"' % d,
        'TEMPDIR "%s/tmp"' % d,
        'CREATEPKTDIR "%s/tmp"' % d,
        'PACKETDIR "%s/pkt"' % d,
        'STATSFILE "%s/stats"' % d,
        "AKA 2:200/1.0",
        'DOMAIN "FidoNet"',
        'NODE 2:200/2.0 "" ""',
        'NODE 2:200/3.0 "" ""',
        'NODE 2:200/4.0 "" ""',
        'AREA "BAD" 2:200/1.0 JAM "%s/msg/bad"' % d,
        'AREA "%s" 2:200/1.0 JAM "%s/msg/info"' % (AREA, d),
        "EXPORT 2:200/2.0 2:200/3.0 2:200/4.0",
    ]
    for sub in ("inb", "outb", "tmp", "pkt", "msg"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    with open(os.path.join(d, "crashmail.prefs"), "w") as f:
        f.write("\n".join(lines) + "\n")


def crashmail_count(base):
    jdx = os.path.join(base, "msg", "info.jdx")
    return os.path.getsize(jdx) // 8 if os.path.exists(jdx) else 0


def crashmail_run(base, n, fresh):
    t0 = time.monotonic()
    r = subprocess.run([CRASHMAIL, "SETTINGS", os.path.join(base, "crashmail.prefs"), "TOSS"],
                       cwd=base, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("crashmail ended with %d in %s" % (r.returncode, base))
    out = sum(os.path.getsize(p) for p in glob.glob(os.path.join(base, "pkt", "*.pkt")))
    if crashmail_count(base) != n or (out > n * 1500 * 2) != fresh:
        sys.exit("crashmail: %d messages in the area, %d bytes passed on (%s)" % (
            crashmail_count(base), out, base))
    return seconds


def crashmail_bases(root, n):
    fresh = os.path.join(root, "cm-fresh-%d" % n)
    crashmail_config(fresh)
    fido_packet(os.path.join(fresh, "inb", "00000001.pkt"), n)
    dup = os.path.join(root, "cm-dup-%d" % n)
    shutil.copytree(fresh, dup)
    crashmail_config(dup)
    crashmail_run(dup, n, True)
    for sub in ("outb", "pkt"):  # what was passed on goes, the base and dupe file stay
        shutil.rmtree(os.path.join(dup, sub))
        os.makedirs(os.path.join(dup, sub))
    shutil.copy(os.path.join(fresh, "inb", "00000001.pkt"), os.path.join(dup, "inb"))
    return fresh, dup


# ---- the floor ----

def floor_run(root, box, packet):
    """cp of the bytes the import wrote, then the packet inflated alone."""
    files = [os.path.join(box, "VUSK", "MSG-ALLG." + e) for e in ("DAT", "PAR")]
    files += glob.glob(os.path.join(box, "VUSK", "NET", "IO", "HB--*.*"))
    target = os.path.join(root, "floor")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    t0 = time.monotonic()
    subprocess.run(["cp"] + files + [target], check=True)
    cp = time.monotonic() - t0
    unpack = os.path.join(binary_dir(), "bench", "bench_unpack")
    r = subprocess.run([unpack, packet], check=True, capture_output=True, text=True)
    return cp, float(r.stdout)


def run_case(root, pristine, run):
    work = os.path.join(root, "run")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(pristine, work)
    if os.path.basename(pristine).startswith("cm-"):
        crashmail_config(work)  # its paths name the copy
    return run(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="10000,50000")
    args = ap.parse_args()
    ensure_crashmail()
    if not os.path.exists(os.path.join(binary_dir(), "bench", "bench_unpack")):
        sys.exit("needs bench_unpack: build with -DTOLVARA_BENCH=ON")
    root = tempfile.mkdtemp(prefix="import-compare-bench-")
    try:
        shutil.move(make_box(os.path.join(root, "tl")), os.path.join(root, "tl-pristine"))
        sizes = [int(s) for s in args.sizes.split(",")]
        cases = []
        for n in sizes:
            packet, _ = make_packet(root, n)
            tl_fresh, tl_dup = tolvara_bases(root, n, packet)
            cm_fresh, cm_dup = crashmail_bases(root, n)
            cases.append((n, packet, tl_fresh, tl_dup, cm_fresh, cm_dup))
        times = {}

        def note(key, seconds):
            times.setdefault(key, []).append(seconds)

        for rnd in range(args.rounds):
            for n, packet, tl_fresh, tl_dup, cm_fresh, cm_dup in cases:
                for kind, tl, cm in (("fresh", tl_fresh, cm_fresh), ("dup", tl_dup, cm_dup)):
                    fresh = kind == "fresh"
                    note((n, kind, "tolvara"),
                         run_case(root, tl, lambda w: tolvara_run(w, n, fresh)))
                    if fresh:
                        cp, inflate = floor_run(root, os.path.join(root, "run"), packet)
                        note((n, "floor", "cp"), cp)
                        note((n, "floor", "inflate"), inflate)
                    note((n, kind, "crashmail"),
                         run_case(root, cm, lambda w: crashmail_run(w, n, fresh)))
            print("round %d of %d done" % (rnd + 1, args.rounds), flush=True)

        def med(key):
            return statistics.median(times[key])

        print()
        print("| case | tolvara | crashmail | ratio | floor (cp + inflate) | tolvara / floor |")
        print("|---|---|---|---|---|---|")
        for n, *_ in cases:
            floor = med((n, "floor", "cp")) + med((n, "floor", "inflate"))
            for kind, name in (("fresh", "fresh"), ("dup", "all duplicates")):
                tl, cm = med((n, kind, "tolvara")), med((n, kind, "crashmail"))
                extra = ("%.3f s (%.3f + %.3f) | %.2f" % (
                    floor, med((n, "floor", "cp")), med((n, "floor", "inflate")), tl / floor)
                    if kind == "fresh" else "| ")
                print("| %d %s | %.3f s | %.3f s | %.1f x | %s |" % (n, name, tl, cm, cm / tl, extra))
        print()
        for key in sorted(times):
            print("%-32s %s" % (" ".join(str(k) for k in key),
                                " ".join("%.3f" % t for t in times[key])))
        load = os.getloadavg()
        print("load average at the end: %.2f %.2f %.2f" % load)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
