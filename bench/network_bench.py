#!/usr/bin/env python3
"""The largest network in one night: 255 boxes, six children per box, four levels.

scripts/netsim.py builds the tree (1 root, 6 boxes on level 2, 36 on level 3,
212 leaves), every box a real tolvara with a virtual modem on its own loopback
port, every box keyed and every call inside TLS (--plain: without keys), and
runs one night with netsim's default settings (the timetable and the
busy settings derived from the tree, docs/netsim.md). Test messages: a public
message from a leaf, one from the root, a personal message between leaves of
different subtrees.

Printed:
  wall      the night from the start of the boxes to the last one's exit
  waves     when the upward wave ended on each level (the last successful call
            of a box of that level to its parent) and when the downward wave
            ended on each level (the last call from above that reached a box of
            that level), in seconds after the start
  cpu       user + system time of all boxes and their children (packer, transfer)
  pss       the highest sum of the boxes' proportional set size during the night,
            each box with its child processes (sampled twice a second from
            /proc/PID/smaps_rollup)
  calls     successful connections, busy results, other failed dials, and the
            failure lines of the sysop reports
  delivery  for each test message the boxes that hold it

Run it with
  cmake --build build --target bench_network
or directly: TOLVARA_BINARY_DIR=build python3 bench/network_bench.py [--keep] [--workdir DIR]
It runs for several minutes with 255 processes: run it on a quiet machine.
"""
import argparse
import datetime
import os
import re
import resource
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import netsim  # noqa: E402

CHILDREN = 6
LEVELS = 4
BOXES = 255
CLOCK = "02:59:40"


def tree():
    """The description: boxes numbered level by level, six children each."""
    lines, level, number = ['box 1 B1 - 100-1 "Box 1"'], ["B1"], 1
    for _ in range(LEVELS - 1):
        below = []
        for parent in level:
            for _ in range(CHILDREN):
                if number == BOXES:
                    break
                number += 1
                name = "B%d" % number
                lines.append('box %d %s %s 100-%d "Box %d"' % (number, name, parent, number, number))
                below.append(name)
        level = below
    names = " ".join("B%d:1" % n for n in range(1, number + 1))
    lines.append("netgroup 1 TOLVARA.INFO " + names)
    return "\n".join(lines) + "\n"


def pss_kb(pid):
    """The PSS of a process and all its descendants (faketime runs tolvara as
    its child; the packer and ZMODEM.BAT are tolvara's)."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except (OSError, ValueError):
        return total
    return total + sum(pss_kb(c) for c in children)


def seconds_after(stamp, start):
    """A log time hh:mm:ss as seconds after the night's start (faked clock)."""
    h, m, s = (int(x) for x in stamp.split(":"))
    sh, sm, ss = (int(x) for x in start.split(":"))
    return ((h * 3600 + m * 60 + s) - (sh * 3600 + sm * 60 + ss)) % 86400


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workdir", help="where the boxes go (default: a temporary directory)")
    ap.add_argument("--keep", action="store_true", help="keep the boxes afterwards")
    ap.add_argument("--base-port", type=int, default=30000)
    ap.add_argument("--plain", action="store_true",
                    help="boxes without keys, every call plain (default: TLS, as netsim)")
    a = ap.parse_args()
    build = os.environ.get("TOLVARA_BINARY_DIR") or os.path.join(SOURCE, "build")
    tmp = a.workdir or tempfile.mkdtemp(prefix="tlbench_")
    net = netsim.Network(os.path.join(tmp, "net"), tree(), build_dir=build,
                         base_port=a.base_port, tls=not a.plain)
    boxes = net.boxes
    leaves = sorted((b for b in boxes.values() if b.level == LEVELS), key=lambda b: b.number)
    first_leaf, last_leaf = leaves[0].name, leaves[-1].name
    users = {first_leaf: ["Erna Erste"], last_leaf: ["Lutz Letzter"]}
    t0 = time.monotonic()
    net.build(users=users)
    print("Aufbau: %d Boxen, Tiefe %d, in %.0f s" % (len(boxes), net.depth, time.monotonic() - t0))
    net.post("pub-leaf", first_leaf, group="TOLVARA.INFO", subject="Hallo vom Blatt")
    net.post("pub-root", "B1", group="TOLVARA.INFO", subject="Hallo von der Wurzel")
    net.post("pers-leaves", first_leaf, to="Lutz Letzter @ %s" % last_leaf,
             subject="Post fuer Lutz")

    peak = [0]

    def monitor(procs):
        peak[0] = max(peak[0], sum(pss_kb(p.pid) for p in procs.values()))

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    day = (datetime.date.today() + datetime.timedelta(days=1)).isoformat()
    codes = net.night(day, CLOCK, monitor=monitor)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    night = net.nights[-1]
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    # The waves, from the logs: "*** Anruf zu/von VUSK X OK !" with its time.
    up, down = {}, {}
    calls = busy = failed = 0
    for b in boxes.values():
        log = net.log_text(b.name)
        calls += len(re.findall(r"\*\*\* Anruf zu VUSK \S+ OK !", log))
        busy += log.count("Anruf-Err: BUSY")
        failed += len(re.findall(r"Anruf-Err: (?!BUSY)", log))
        for m in re.finditer(r"^(\d\d:\d\d:\d\d)>\*\*\* Anruf (zu|von) VUSK (\S+) OK !", log, re.M):
            t = seconds_after(m.group(1), CLOCK)
            if m.group(2) == "zu" and m.group(3) == b.parent:
                up[b.level] = max(up.get(b.level, 0), t)
            if m.group(2) == "von" and m.group(3) == b.parent:
                down[b.level] = max(down.get(b.level, 0), t)
    failures = [(n, f) for n in boxes for f in net.failures(n)]

    print("Nacht: %.0f s Wandzeit, Exitcodes %s" % (
        night["seconds"], "alle 0" if set(codes.values()) == {0} else
        " ".join("%s=%d" % kv for kv in sorted(codes.items()) if kv[1] != 0)))
    print("Welle nach oben, Ende je Ebene (s nach Start): " +
          ", ".join("Ebene %d: %d" % (lv, up[lv]) for lv in sorted(up, reverse=True)))
    print("Welle nach unten, Ende je Ebene (s nach Start): " +
          ", ".join("Ebene %d: %d" % (lv, down[lv]) for lv in sorted(down)))
    print("CPU: %.1f s (Benutzer + System, alle Boxen mit Packer und Transfer)" % cpu)
    print("PSS: %.0f MB höchstens, Summe aller Boxen" % (peak[0] / 1024))
    print("Anrufe: %d erfolgreich, %d BUSY, %d andere Fehler; Fehler laut Sysop-Report: %d" % (
        calls, busy, failed, len(failures)))
    for n, f in failures[:10]:
        print("  %s: %s" % (n, f))
    all_ok = not failures and set(codes.values()) == {0}
    for m, where in net.arrivals():
        if m["area"] == "A":
            missing = sorted(set(boxes) - set(where), key=lambda n: boxes[n].number)
            print("%-12s in %d von %d Boxen%s" % (m["label"], len(where), len(boxes),
                                                  (", fehlt in " + " ".join(missing[:20]))
                                                  if missing else ""))
            all_ok = all_ok and not missing
        else:
            got = where.get(last_leaf)
            print("%-12s bei %s: %s" % (m["label"], last_leaf, got or "fehlt"))
            all_ok = all_ok and got is not None
    if a.keep or not all_ok:
        print("Boxen in", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
