#!/usr/bin/env python3
"""One complete connection between two boxes on loopback, 1 MB of messages each way.

Boxes AC and HB of examples/network.tln (made with tlnet and vusk, as the
whole-program tests make them: tests/e2e/callbox.py), each tolvara with a
virtual modem on its own loopback port, ZMODEM.BAT with lrzsz, Info-ZIP. Each
side posts about 1 MB of public message text (70 messages of 15,000 bytes that
pack badly), HB waits for a call (/e), AC calls HB (AC HB): export, packing,
dial, handshake, clock and protocol blocks, both transfers, hang-up,
distribution.

Measured per run (median of --runs):
  run       wall time of AC's whole run (process start to exit), split into
            export and packing, the manual mode's wait for calls before the
            first dial, the call, distribution and the rest (start-up, modem
            commands, dialling, end)
  call      the connection on the caller's side (profiler section Verbind.Zu:
            from CONNECT to the hang-up, transfers included)
  transfer  the two runs of ZMODEM.BAT (profiler sections Send and Receive)
  pauses    the protocol's fixed pauses on the caller's critical path, counted
            from the logs: the called side's 2 s before its carriage returns,
            InitToNetDelay per init the caller sent, 1 s before each control
            block (3 s before a repeat) of both sides in turn
  rest      call - transfer - pauses: reading, purging, modem commands, waiting
            for the other side beyond its pauses

Each run makes the call twice, once on a plain line and once inside TLS (both
boxes keyed with tlnet keygen, docs/tls.md), and then moves a 50 MB file on
each kind of line: AC's ZMODEM.BAT sends it in the same ZMODEM session ahead of
its packet, and its transfer time (profiler section Send) gives the throughput.
The report compares the two: a TLS call takes at most 1.05 x a plain one, and a
TLS line carries at least 90 % of the plain line's throughput.

Run it with
  cmake -S . -B build -DTOLVARA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
  cmake --build build --target bench_call
or directly: TOLVARA_BINARY_DIR=build python3 bench/call_bench.py [--runs N] [--keep]
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
os.environ.setdefault("TOLVARA_SOURCE_DIR", SOURCE)
os.environ.setdefault("TOLVARA_BINARY_DIR", os.path.join(SOURCE, "build"))
os.environ.setdefault("TOLVARA_BINARY",
                      os.path.join(os.environ["TOLVARA_BINARY_DIR"], "tolvara"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from callbox import (HB_PHONE, ZMODEM_BAT, CallBox, free_port, keyed_network,  # noqa: E402
                     make_key, phone_book, programs_there)

MESSAGES = 70
MESSAGE_BYTES = 15000        # a message holds at most 16383 bytes with its header lines
INIT_TO_NET_DELAY = 3.0      # the default of InitToNetDelay, seconds
CALLED_GREETING_PAUSE = 2.0  # the called side's pause after the answer
BLOCK_PAUSE, BLOCK_REPEAT_PAUSE = 1.0, 3.0
BLOB_BYTES = 50 * 1000 * 1000
BLOB = "0000.BIN"  # sorts before the packet: the receiver's last DSZ.LOG line is the packet's


def text(seed):
    rnd = random.Random(seed)
    lines, total = [], 0
    while total < MESSAGE_BYTES:
        line = " ".join("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz")
                                for _ in range(rnd.randint(2, 9))) for _ in range(9))
        lines.append(line)
        total += len(line) + 2
    return "\r\n".join(lines)[:MESSAGE_BYTES]


def post_megabyte(box, root, seed):
    path = os.path.join(root, "text.txt")
    for i in range(MESSAGES):
        with open(path, "w") as f:
            f.write(text(seed * 1000 + i))
        box.post_file("Messlauf %d" % i, path)
    return MESSAGES * MESSAGE_BYTES


def profile(log, name):
    """Seconds of a profiler section in the last profile of a log."""
    last = log.rsplit("\nProfile", 1)[-1]
    m = re.search(r"^\d\d:\d\d:\d\d>\s*%s\s+\d+\s+([\d.]+)" % re.escape(name), last, re.M)
    return float(m.group(1)) if m else 0.0


def block_tries(screen):
    """Tries of the control-block sender: "Send " once per try on the screen."""
    return len(re.findall(r"Send (?=GA|\r?\n|Send)", screen))


def make_boxes(root, tls):
    port_ac, port_hb = free_port(), free_port()
    network, keys = None, {}
    if tls:
        for name in ("AC", "HB"):
            keys[name] = os.path.join(root, name + ".KEY")
        network = keyed_network(os.path.join(root, "keyed.tln"),
                                {n: make_key(f) for n, f in keys.items()})
    extra = {"network": network} if network else {}
    ac = CallBox(root, "AC", port_ac, phone_book=phone_book(HB_PHONE, port_hb),
                 key=keys.get("AC"), **extra)
    hb = CallBox(root, "HB", port_hb, key=keys.get("HB"), **extra)
    for box in (ac, hb):
        box.first_run()
    return ac, hb


def blob_run(root, tls):
    """A call in which AC sends a 50 MB file ahead of its packet; seconds of
    AC's sz, timed by its ZMODEM.BAT."""
    ac, hb = make_boxes(root, tls)
    ac.post("Messlauf", "ein kurzer Text")
    with open(ZMODEM_BAT) as f:
        script = f.read()
    line = 'run_lrzsz sz $mode -b -q "./$file"'
    assert line in script
    bat = os.path.join(ac.net_dir, "ZMODEM.BAT")
    # The sender times its sz itself: the profiler's tenths are too coarse here.
    timed = ('timed_sz() {\n  t0=$(date +%s.%N)\n  run_lrzsz "$@"\n  rc=$?\n'
             '  echo "$t0 $(date +%s.%N)" >"$here/blob.time"\n  return $rc\n}\n\n')
    script = script.replace("rm -f zmodem.ok\n", timed + "rm -f zmodem.ok\n", 1)
    with open(bat, "w") as f:
        f.write(script.replace(line, 'timed_sz sz $mode -b -q ./%s "./$file"' % BLOB))
    os.makedirs(ac.io_dir, exist_ok=True)
    with open(os.path.join(ac.io_dir, BLOB), "wb") as f:
        f.write(os.urandom(BLOB_BYTES))
    try:
        waiting = hb.start("/e")
        if not hb.wait_for_log("Erwarte einen/mehrere Anruf(e)", 60):
            raise RuntimeError("HB does not wait:\n" + hb.log())
        if ac.start("HB").wait(timeout=600) != 0 or waiting.wait(timeout=120) != 0:
            raise RuntimeError("the call failed:\n" + ac.log())
    finally:
        for box in (ac, hb):
            box.stop()
    a = ac.log()
    if "*** Anruf zu VUSK HB OK !" not in a:
        raise RuntimeError("the call failed:\n" + a)
    with open(os.path.join(ac.io_dir, "blob.time")) as f:
        t0, t1 = (float(x) for x in f.read().split())
    return t1 - t0


def one_run(root, seed, tls=False):
    ac, hb = make_boxes(root, tls)
    sent = post_megabyte(ac, root, seed)
    post_megabyte(hb, root, seed + 1)
    try:
        waiting = hb.start("/e")
        if not hb.wait_for_log("Erwarte einen/mehrere Anruf(e)", 60):
            raise RuntimeError("HB does not wait:\n" + hb.log())
        start = time.monotonic()
        caller = ac.start("HB")
        if caller.wait(timeout=600) != 0:
            raise RuntimeError("AC failed:\n" + ac.log())
        run = time.monotonic() - start
        if waiting.wait(timeout=120) != 0:
            raise RuntimeError("HB failed:\n" + hb.log())
    finally:
        for box in (ac, hb):
            box.stop()
    a, h = ac.log(), hb.log()
    for box, peer in ((ac, "HB"), (hb, "AC")):
        if len(re.findall(r"Messlauf \d+", box.public_list())) != 2 * MESSAGES:
            raise RuntimeError("%s did not get all messages of %s" % (box.name, peer))
    inits = a.rsplit("Anwahl von VUSK HB", 1)[-1].count("Init-Sequenz")
    blocks_ac = len(re.findall(r"SendBlock: ", a))
    blocks_hb = len(re.findall(r"SendBlock: ", h))
    tries = block_tries(ac.screen()) + block_tries(hb.screen())
    repeats = max(tries - blocks_ac - blocks_hb, 0)
    pauses = (CALLED_GREETING_PAUSE + INIT_TO_NET_DELAY * inits +
              BLOCK_PAUSE * (blocks_ac + blocks_hb) + BLOCK_REPEAT_PAUSE * repeats)
    call = profile(a, "Verbind.Zu")
    transfer = profile(a, "Send") + profile(a, "Receive")
    packets = [int(x) for x in re.findall(r"<DSZ\.LOG:(?:AC--HB--|HB--AC--)\.ZIP:(\d+):TRUE>", a)]
    return {
        "run": run, "call": call, "transfer": transfer, "pauses": pauses,
        "rest": call - transfer - pauses, "export": profile(a, "Export"),
        "pack": profile(a, "Packen"), "distribute": profile(a, "Verteilen"),
        "wait": profile(a, "ErwarteA"),
        "inits": inits, "blocks": blocks_ac + blocks_hb, "repeats": repeats,
        "text": sent, "packets": packets,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the box directories")
    args = parser.parse_args()
    if not programs_there() or not os.path.exists(os.environ["TOLVARA_BINARY"]):
        sys.exit("needs tolvara, tlnet and vusk in %s, and lrzsz and zip" %
                 os.environ["TOLVARA_BINARY_DIR"])
    results, secure, blobs = [], [], {False: [], True: []}

    def in_root(work):
        root = tempfile.mkdtemp(prefix="tl-bench-call-")
        try:
            return work(root)
        finally:
            if args.keep:
                print("boxes in", root)
            else:
                shutil.rmtree(root, ignore_errors=True)

    for i in range(args.runs):
        # Plain and TLS in turn, the first of each pair alternating, so that a
        # change of the machine's load falls on both alike.
        for tls in ((False, True) if i % 2 == 0 else (True, False)):
            r = in_root(lambda root: one_run(root, i + 1, tls))
            (secure if tls else results).append(r)
            print("run %d %s: %.1f s run, %.1f s call, %.1f s transfer, %.1f s pauses "
                  "(%d inits, %d blocks, %d repeated)" %
                  (i + 1, "TLS  " if tls else "plain", r["run"], r["call"], r["transfer"],
                   r["pauses"], r["inits"], r["blocks"], r["repeats"]))
        for tls in ((True, False) if i % 2 == 0 else (False, True)):
            seconds = in_root(lambda root: blob_run(root, tls))
            blobs[tls].append(seconds)
            print("run %d %s: 50 MB sent in %.2f s" % (i + 1, "TLS  " if tls else "plain", seconds))

    def med(key, rs=None):
        return statistics.median(r[key] for r in (rs or results))

    run, call = med("run"), med("call")
    outside = med("export") + med("pack") + med("wait") + call + med("distribute")
    print()
    print("One connection AC -> HB on loopback, %.2f MB of message text each way, "
          "packets %s bytes (median of %d runs)" %
          (results[0]["text"] / 1e6, " and ".join(str(p) for p in results[0]["packets"]),
           len(results)))
    print()
    print("| part of the caller's run | seconds | share |")
    print("|---|---|---|")
    print("| the whole run (`tolvara HB`, start to exit) | %.1f | 100 %% |" % run)
    for value, label in (
            (med("export") + med("pack"), "export and packing"),
            (med("wait"), "waiting for calls before the first dial (manual mode)"),
            (call, "the call, CONNECT to hang-up"),
            (med("distribute"), "distribution of the received packet"),
            (run - outside, "start-up, modem commands, dialling, end")):
        print("| %s | %.1f | %.0f %% |" % (label, value, 100 * value / run))
    print()
    print("| part of the call | seconds | share |")
    print("|---|---|---|")
    for key, label in (("pauses", "fixed pauses of the protocol"),
                       ("transfer", "transfer (ZMODEM.BAT both ways)"),
                       ("rest", "rest (reading, purging, modem commands, waiting)")):
        print("| %s | %.1f | %.0f %% |" % (label, med(key), 100 * med(key) / call if call else 0))
    print()
    print("Plain line and TLS (median of %d runs each)" % len(results))
    print()
    print("| | plain | TLS | TLS / plain |")
    print("|---|---|---|---|")
    for key, label in (("run", "the whole run (s)"), ("call", "the call, CONNECT to hang-up (s)"),
                       ("transfer", "transfer of the 1.3 MB both ways (s)")):
        p, t = med(key), med(key, secure)
        print("| %s | %.2f | %.2f | %.3f |" % (label, p, t, t / p if p else 0))
    p, t = (BLOB_BYTES / 1e6 / statistics.median(blobs[k]) for k in (False, True))
    print("| 50 MB in one transfer (MB/s) | %.1f | %.1f | %.3f |" % (p, t, t / p))

if __name__ == "__main__":
    main()
