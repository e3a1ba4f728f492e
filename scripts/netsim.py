#!/usr/bin/env python3
"""netsim: a whole Tolvara network on one machine.

Builds every box of a network description (the tlnet format) in a directory of
its own: the net definition files with `tlnet build-all`, an empty mailbox with
`vusk init`, users and the local groups of the net groups, a tolvara.cfg with a
virtual modem on its own loopback port, the neighbours' numbers mapped to their
ports, a key pair for every box (its fingerprint in the description, so that
every call runs inside TLS; --plain leaves the boxes without keys), and a night
timetable compressed to minutes. Then it runs nights: every
box's `tolvara` night run at once, under libfaketime at a chosen date and time,
and afterwards tells where every test message arrived.

    scripts/netsim.py SCENARIO.json [--workdir DIR] [--build BUILD] [--html FILE]

docs/netsim.md describes the scenario file and the Python interface, which the
whole-network test (tests/e2e/network_test.py) and scripts/demo.sh use.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

NIGHT_RECORD_SIZE = 128  # TL-TIM.DAT

# Report lines that mean a box was not reached or did not call.
FAILURE_PATTERNS = ("Keine Verbindung zu VUSK", "Kein Anruf von VUSK", "nicht erreicht!")


def keyed_description(description, fingerprints):
    """The description with key=FINGERPRINT at the end of the named boxes' lines
    (before a comment)."""
    out = []
    for line in description.split("\n"):
        words = line.split()
        if len(words) > 2 and words[0] == "box" and words[2] in fingerprints:
            m = re.search(r"(^|\s)#", line)
            body, comment = (line[:m.start()], line[m.start():]) if m else (line, "")
            line = body.rstrip() + "  key=" + fingerprints[words[2]] + comment
        out.append(line)
    return "\n".join(out)


def cp437(raw):
    return raw.decode("cp437")


class Box:
    """One box of the network: its number, name, place in the tree, directory."""

    def __init__(self, number, name, parent, phone, long_name):
        self.number = number
        self.name = name
        self.parent = parent
        self.phone = phone
        self.long_name = long_name
        self.children = []
        self.level = 0
        self.port = 0
        self.dir = ""
        self.users = []

    @property
    def vusk_dir(self):
        return os.path.join(self.dir, "VUSK")

    @property
    def net_dir(self):
        return os.path.join(self.dir, "VUSK", "NET")

    def neighbours(self):
        return ([self.parent] if self.parent else []) + self.children


def tokens(line):
    """The words of a description line (double quotes hold blanks)."""
    out, word, quoted, i = [], "", False, 0
    had = False
    while i < len(line):
        c = line[i]
        if quoted:
            if c == '"' and i + 1 < len(line) and line[i + 1] == '"':
                word += '"'
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted, had = True, True
        elif c == "#" and not word and not had:
            break
        elif c in " \t":
            if word or had:
                out.append(word)
            word, had = "", False
        else:
            word += c
        i += 1
    if word or had:
        out.append(word)
    return out


def parse_description(text):
    """The boxes and net groups of a tlnet description (what netsim needs of it)."""
    boxes, groups = {}, []
    for line in text.splitlines():
        w = tokens(line)
        if not w:
            continue
        if w[0] == "box" and len(w) >= 5:
            boxes[w[2]] = Box(int(w[1]), w[2], None if w[3] == "-" else w[3], w[4],
                              w[5] if len(w) > 5 else "")
        elif w[0] == "netgroup" and len(w) >= 3:
            places = {}
            for p in w[3:]:
                if ":" in p and "=" not in p:
                    b, local = p.split(":", 1)
                    places[b] = int(local)
            groups.append((int(w[1]), w[2], places))
    for b in boxes.values():
        if b.parent:
            boxes[b.parent].children.append(b.name)
    for b in boxes.values():
        level, p = 1, b.parent
        while p:
            level, p = level + 1, boxes[p].parent
        b.level = level
    return boxes, groups


# Seconds one call between two boxes takes (about 11 on a quiet machine), with
# room for a loaded one.
CALL_SECONDS = 20


def level_steps(boxes, call_seconds=CALL_SECONDS):
    """Minutes the boxes of each level need for the calls with their children.

    A box takes the calls of its children one after the other (the others hear
    busy and call again) and calls them one after the other, so a level needs
    as many calls as the most children of one of its boxes. {level: minutes};
    the deepest level has no children and no step."""
    most = {}
    for b in boxes.values():
        most[b.level] = max(most.get(b.level, 0), len(b.children))
    return {level: -(-n * call_seconds // 60) for level, n in most.items() if n > 0}


# Seconds at least between two dials of a box whose parent is busy (the modem
# dialogue's hang-up, reset and dial; about 2.3 s measured).
BUSY_DIAL_SECONDS = 2


def busy_settings(boxes, call_seconds=CALL_SECONDS):
    """FehlerBusy and CallDelay that let a box hear busy for as long as its
    parent takes the calls of all its other children: a busy line costs 5 % a
    dial (at most 20 dials) while that is enough, else less, down to 1 %, and a
    pause between the dials when even 100 are too few."""
    most = max([len(b.children) for b in boxes.values()] + [1])
    wait = (most - 1) * call_seconds  # the longest a child hears busy
    dials = -(-wait // BUSY_DIAL_SECONDS)
    cost = min(5, max(1, 100 // (dials + 1)))
    delay = 0
    if cost * dials >= 100:
        delay = max(0, -(-wait // 99) - BUSY_DIAL_SECONDS)
    return {"FehlerBusy": str(cost), "CallDelay": str(delay)}


def timetable(level, depth, start_minute, steps):
    """The five times of a box of `level` in a tree `depth` levels deep.

    `steps` holds the minutes of each level (level_steps; a number gives every
    level the same). The upward wave: the deepest boxes send at T, each level
    above waits its step longer for the one below; the downward wave mirrors
    it, each level calling its children in its step. A night in which every box
    answers ends as soon as the last call is done; the times only bound the
    waits for boxes that do not call.
    """
    if not isinstance(steps, dict):
        steps = {lv: steps for lv in range(1, depth)}
    t = start_minute

    def up_done(lv):  # the calls from below level lv are done
        return t + sum(steps.get(k, 0) for k in range(lv, depth))

    ende_von_unten = up_done(level)
    ende_nach_oben = up_done(level - 1) if level > 1 else ende_von_unten
    ende_von_oben = up_done(1) + sum(steps.get(k, 0) for k in range(1, level))
    ende_nach_unten = ende_von_oben + (steps.get(level, 0) if level < depth else 0)
    return [t, ende_von_unten, ende_nach_oben, ende_von_oben, ende_nach_unten]


def hhmm(minute):
    minute %= 1440
    return "%02d:%02d" % (minute // 60, minute % 60)


class Network:
    """A network of boxes under `workdir`, built from a tlnet description."""

    def __init__(self, workdir, description, build_dir=None, base_port=6400, step=None,
                 settings=None, call_seconds=CALL_SECONDS, tls=True, plain_boxes=()):
        self.workdir = os.path.abspath(workdir)
        self.description = description
        build_dir = build_dir or os.path.join(SOURCE_DIR, "build")
        self.tolvara = os.path.join(build_dir, "tolvara")
        self.tlnet = os.path.join(build_dir, "tools", "tlnet", "tlnet")
        self.vusk = os.path.join(build_dir, "tools", "vusk", "vusk")
        self.base_port = base_port
        self.settings = dict(settings or {})
        self.boxes, self.groups = parse_description(description)
        self.depth = max(b.level for b in self.boxes.values())
        # Minutes per level: derived from the tree unless a fixed step is given.
        self.steps = (level_steps(self.boxes, call_seconds) if step is None
                      else {lv: step for lv in range(1, self.depth)})
        self.call_seconds = call_seconds
        # Keyed boxes call each other inside TLS; the boxes in `plain_boxes` get
        # no key (a mixed network: the others let them call plain).
        self.tls = tls
        self.plain_boxes = set(plain_boxes)
        self.start_minute = 3 * 60
        self.nights = []
        self.messages = []  # (label, box, area, subject, to)

    # ---- building ---------------------------------------------------------

    def build(self, users=None, start_minute=3 * 60):
        """Every box's directory, net files, mailbox, users, groups and config."""
        if os.path.exists(self.workdir):
            shutil.rmtree(self.workdir)
        os.makedirs(self.workdir)
        desc = os.path.join(self.workdir, "network.tln")
        keys = self.make_keys() if self.tls else {}
        with open(desc, "w", encoding="utf-8") as f:
            f.write(keyed_description(self.description,
                                      {name: fp for name, (_, fp) in keys.items()}))
        netroot = os.path.join(self.workdir, "net")
        self._run([self.tlnet, "build-all", desc, netroot])
        for i, box in enumerate(sorted(self.boxes.values(), key=lambda b: b.number)):
            box.port = self.base_port + i
            box.dir = os.path.join(self.workdir, box.name)
            os.makedirs(box.dir)
            self._run([self.vusk, "init", box.vusk_dir])
            for name in os.listdir(os.path.join(netroot, box.name)):
                shutil.copy(os.path.join(netroot, box.name, name), box.net_dir)
            if box.name in keys:
                key = os.path.join(box.net_dir, "TOLVARA.KEY")
                shutil.copy(keys[box.name][0], key)
                os.chmod(key, 0o600)
            # The box's own net configuration, which the export publishes.
            os.makedirs(os.path.join(box.net_dir, "Conf"), exist_ok=True)
            with open(os.path.join(box.net_dir, "Conf", box.name + ".CNF"), "w",
                      encoding="cp437", newline="\r\n") as f:
                f.write("; Netzkonfiguration der Box %s (netsim)\n%s %s\n"
                        % (box.name, box.name, box.phone))
            shutil.copy(os.path.join(SOURCE_DIR, "examples", "ZMODEM.BAT"), box.net_dir)
            os.chmod(os.path.join(box.net_dir, "ZMODEM.BAT"), 0o755)
            box.users = list((users or {}).get(box.name, [])) or ["Sys Op"]
            for u in box.users:
                first, last = u.split(" ", 1)
                self.vusk_cmd(box, "user", "add", first, last)
            # Local groups in the order of their numbers at this box.
            local = sorted((places[box.name], name) for _, name, places in self.groups
                           if box.name in places)
            for number, name in local:
                have = self._group_count(box)
                while have + 1 < number:  # fill gaps with groups of no net group
                    self.vusk_cmd(box, "group", "add", "LOKAL%d" % (have + 1))
                    have += 1
                self.vusk_cmd(box, "group", "add", name)
        self.write_configs(start_minute)
        # A box's first export takes what its base holds as already sent: run it
        # once now, so that the test messages posted next are new.
        for box in self.boxes.values():
            self._run([self.tolvara, "EXPORT"], cwd=box.dir)

    def make_keys(self):
        """A key pair for every box but the plain ones, made as a sysop makes it
        (tlnet keygen): name -> (key file, fingerprint)."""
        key_dir = os.path.join(self.workdir, "keys")
        os.makedirs(key_dir)
        keys = {}
        for name in self.boxes:
            if name in self.plain_boxes:
                continue
            path = os.path.join(key_dir, name + ".KEY")
            out = subprocess.run([self.tlnet, "keygen", path], check=True,
                                 capture_output=True, text=True).stdout
            keys[name] = (path, out.strip())
        return keys

    def _group_count(self, box):
        out = self.vusk_cmd(box, "group", "list")
        return max(0, len([l for l in out.splitlines() if l.strip()]) - 1)

    def write_configs(self, start_minute):
        for box in self.boxes.values():
            self.write_config(box, start_minute)

    def write_config(self, box, start_minute, extra=None):
        self.start_minute = start_minute
        times = timetable(box.level, self.depth, start_minute, self.steps)
        values = {
            "ModemDa": "TRUE",
            "ModemPorts": "1",
            "ModemPort": "0",
            "ComPort": "1",
            "Port0.Device": "'vmodem:127.0.0.1:%d'" % box.port,
            "VModemConnect": "'CONNECT 38400'",
            "ConnectString4": "'CONNECT 38400*'",
            "ConnectBaud4": "38400",
            "ModemInit1": "'E1 V1 S0=0'",
            "MaxConnectWait": "30",
            "ModemLog": "TRUE",
            # The machine's clock is never set by a simulated box.
            "UhrStellen": "'NEIN'",
            # A mixed network: the boxes without a key may call the others plain.
            **({"VModemPlainBoxes": "'%s'" % " ".join(sorted(self.plain_boxes))}
               if self.tls and self.plain_boxes else {}),
            "FehlerVerbindung": "25",
            # The caller reads the called box's init block soon, before that box
            # has packed and greets again (the take-over announces packing).
            "InitToNetDelay": "500",
        }
        # A box that has just called upward sits CallDelay seconds in phase 2
        # and turns away the call from above that comes meanwhile, so CallDelay
        # stays 0 unless the busy retries need a pause.
        values.update(busy_settings(self.boxes, self.call_seconds))
        for n in box.neighbours():
            other = self.boxes[n]
            values["VModem.Nummer." + other.phone] = "'127.0.0.1:%d'" % other.port
        keys = ["AnfangSenden", "EndeVonUnten", "EndeNachOben", "EndeVonOben", "EndeNachUnten"]
        for k, m in zip(keys, times):
            values[k] = "'%s'" % hhmm(m)
        # The scenario's settings and `extra` replace these.
        values.update(self.settings)
        values.update(extra or {})
        lines = ["; written by netsim: box %s, level %d" % (box.name, box.level)]
        lines += ["%s := %s" % kv for kv in values.items()]
        with open(os.path.join(box.dir, "tolvara.cfg"), "w", encoding="cp437",
                  newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        box.times = times

    # ---- tools ------------------------------------------------------------

    def _run(self, cmd, cwd=None, check=True):
        r = subprocess.run(cmd, cwd=cwd, capture_output=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s %s" % (" ".join(cmd), r.returncode,
                                                          r.stdout.decode(errors="replace"),
                                                          r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="replace")

    def vusk_cmd(self, box, *args, check=True):
        return self._run([self.vusk, "--dir", box.vusk_dir, *args], check=check)

    def post(self, label, box, user=1, group=None, to=None, subject=None, text=None):
        """A message written at `box`: public in `group` or personal `to`."""
        box = self.boxes[box]
        subject = subject or label
        args = ["post", "--from", str(user), "--subject", subject,
                "--text", text or ("Testmitteilung %s von %s" % (label, box.name))]
        args += ["--group", group] if group else ["--to", to]
        self.vusk_cmd(box, *args)
        self.messages.append({"label": label, "box": box.name, "area": "A" if group else "P",
                              "subject": subject, "to": to, "group": group})

    def listing(self, box, area):
        """The messages of an area: dicts with nr, msgid, subject, status."""
        out = self.vusk_cmd(self.boxes[box], "list", area, check=False)
        rows = []
        for line in out.splitlines():
            m = re.match(r"\s*(\d+)\s+([AP])\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S)\s+(\S)\s(.*)$",
                         line)
            if m:
                rows.append({"nr": int(m.group(1)), "msgid": m.group(3), "date": m.group(4),
                             "time": m.group(5), "from": m.group(6),
                             "to": m.group(7), "status": m.group(8), "subject": m.group(10).strip()})
        return rows

    def find(self, box, area, subject):
        return [r for r in self.listing(box, area) if r["subject"] == subject]

    def read(self, box, area, nr):
        return self.vusk_cmd(self.boxes[box], "read", area, str(nr), check=False)

    def mark_read(self, box, subject):
        """The recipient at `box` reads the personal message `subject`."""
        rows = self.find(box, "P", subject)
        if not rows:
            raise RuntimeError("%s: no personal message %r" % (box, subject))
        self.vusk_cmd(self.boxes[box], "mark-read", str(rows[0]["nr"]))

    # ---- running ----------------------------------------------------------

    def faketime_offset(self, date, clock):
        """A libfaketime offset that puts the clock at `date` `clock` now.

        An offset, not an absolute start, so the children (packer, transfer)
        see the same time as tolvara."""
        target = datetime.datetime.strptime(date + " " + clock, "%Y-%m-%d %H:%M:%S")
        offset = int((target - datetime.datetime.now()).total_seconds())
        return "%+d" % offset

    def night_length(self, clock="02:59:40"):
        """Seconds from `clock` to the end of the timetable's last phase, with
        room for the call then in progress and the boxes' closing work."""
        h, m, sec = (int(x) for x in clock.split(":"))
        last = max(timetable(b.level, self.depth, self.start_minute, self.steps)[4]
                   for b in self.boxes.values())
        to_end = ((last + 1) * 60 - (h * 3600 + m * 60 + sec)) % 86400
        return to_end + 2 * self.call_seconds + 60

    def night(self, date, clock="02:59:40", dead=(), args=(), timeout=None, monitor=None):
        """One night run of every box not in `dead`, all at once. Boxes still
        running after `timeout` seconds (default: night_length) are killed.
        `monitor`, if given, is called about twice a second with the running
        boxes' processes ({box: Popen})."""
        if timeout is None:
            timeout = self.night_length(clock)
        offset = self.faketime_offset(date, clock)
        procs = {}
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        env["DSZLOG"] = "DSZ.LOG"
        for box in sorted(self.boxes.values(), key=lambda b: -b.level):
            if box.name in dead:
                continue
            out = open(os.path.join(box.dir, "night%d.out" % (len(self.nights) + 1)), "wb")
            procs[box.name] = (subprocess.Popen(
                ["faketime", "-f", offset, self.tolvara, *args], cwd=box.dir, env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT), out)
        started = time.monotonic()
        codes = {}
        while len(codes) < len(procs):
            for name, (p, out) in procs.items():
                if name not in codes and p.poll() is not None:
                    codes[name] = p.returncode
                    out.close()
            if len(codes) == len(procs):
                break
            if time.monotonic() - started >= timeout:
                for name, (p, out) in procs.items():
                    if name not in codes:
                        p.kill()
                        codes[name] = p.wait()
                        out.close()
                break
            if monitor:
                monitor({n: p for n, (p, _) in procs.items() if n not in codes})
            time.sleep(0.5)
        self.nights.append({"date": date, "clock": clock, "dead": list(dead), "codes": codes,
                            "seconds": time.monotonic() - started})
        return codes

    # ---- what happened ----------------------------------------------------

    def log_text(self, box):
        path = os.path.join(self.boxes[box].net_dir, "Tolvara.Log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return cp437(f.read()).replace("\r\n", "\n")

    def sysop_reports(self, box):
        """The texts of the sysop's report messages at `box` (personal area)."""
        texts = []
        for r in self.listing(box, "P"):
            text = self.read(box, "P", r["nr"])
            if "Tolvara Version" in text:
                texts.append(text)
        return texts

    def connections(self, box):
        """The successful connections in `box`'s log: ("->" or "<-", peer)."""
        out = []
        for line in self.log_text(box).splitlines():
            m = re.search(r"\*\*\* Anruf (zu|von) VUSK (\S+) OK !", line)
            if m:
                out.append(("->" if m.group(1) == "zu" else "<-", m.group(2)))
        return out

    def failures(self, box):
        out = []
        for text in self.sysop_reports(box):
            for line in text.splitlines():
                if any(p in line for p in FAILURE_PATTERNS):
                    out.append(line.strip())
        return out

    def night_records(self, box):
        """(box number, day) of every record in `box`'s TL-TIM.DAT."""
        path = os.path.join(self.boxes[box].net_dir, "TL-TIM.DAT")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()
        return [(data[i], struct.unpack_from("<H", data, i + 2)[0])
                for i in range(0, len(data) - NIGHT_RECORD_SIZE + 1, NIGHT_RECORD_SIZE)]

    def arrivals(self):
        """For every test message: the boxes that hold it (with its status)."""
        result = []
        for m in self.messages:
            where = {}
            for name in sorted(self.boxes, key=lambda n: self.boxes[n].number):
                rows = self.find(name, m["area"], m["subject"])
                if rows:
                    where[name] = rows[0]["status"]
            result.append((m, where))
        return result

    def summary(self):
        lines = []
        names = sorted(self.boxes, key=lambda n: self.boxes[n].number)
        lines.append("Netz: " + ", ".join("%s (Ebene %d, Port %d)" % (n, self.boxes[n].level,
                                                                       self.boxes[n].port)
                                            for n in names))
        for i, n in enumerate(self.nights, 1):
            lines.append("Nacht %d: %s ab %s, %d s, Exitcodes %s%s" % (
                i, n["date"], n["clock"], n["seconds"],
                " ".join("%s=%d" % kv for kv in sorted(n["codes"].items())),
                ("; ohne " + ", ".join(n["dead"])) if n["dead"] else ""))
        lines.append("")
        lines.append("Mitteilungen:")
        for m, where in self.arrivals():
            target = m["group"] if m["area"] == "A" else m["to"]
            want = set(names) if m["area"] == "A" else set()
            lines.append("  %-10s %s -> %s" % (m["label"], m["box"], target))
            lines.append("             angekommen in: %s" % (
                ", ".join("%s[%s]" % (b, s) for b, s in where.items()) or "-"))
            if m["area"] == "A":
                missing = [b for b in names if b not in where]
                if missing:
                    lines.append("             fehlt in: " + ", ".join(missing))
        lines.append("")
        lines.append("Verbindungen:")
        for n in names:
            c = self.connections(n)
            lines.append("  %-8s %s" % (n, " ".join("%s%s" % x for x in c) or "-"))
        lines.append("")
        lines.append("Fehler laut Sysop-Report:")
        any_failure = False
        for n in names:
            for f in self.failures(n):
                lines.append("  %-8s %s" % (n, f))
                any_failure = True
        if not any_failure:
            lines.append("  keine")
        return "\n".join(lines)


def positive(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("%r is no positive number of seconds" % text)
    return n


def main():
    ap = argparse.ArgumentParser(description="Run a simulated Tolvara network.")
    ap.add_argument("scenario", help="scenario file (JSON, docs/netsim.md)")
    ap.add_argument("--workdir", default=None, help="where the boxes live")
    ap.add_argument("--build", default=os.environ.get("TOLVARA_BUILD_DIR"),
                    help="build directory with tolvara, tools/tlnet, tools/vusk")
    ap.add_argument("--html", default=None,
                    help="write the network's night as an HTML page to this file")
    ap.add_argument("--call-seconds", type=positive, default=None,
                    help="seconds a call takes, for the timetable (default %d)" % CALL_SECONDS)
    ap.add_argument("--plain", action="store_true",
                    help="no keys: every call on a plain line (default: TLS)")
    ap.add_argument("--stop-after", type=positive, default=None, metavar="SECONDS",
                    help="stop a night after this many seconds (default: from the timetable)")
    a = ap.parse_args()
    with open(a.scenario, encoding="utf-8") as f:
        sc = json.load(f)
    for key in ("step", "call_seconds", "stop_after"):
        if key in sc and (not isinstance(sc[key], int) or isinstance(sc[key], bool)
                          or sc[key] < 1):
            ap.error("%s: %s must be a positive whole number, not %r" % (a.scenario, key, sc[key]))
    base = os.path.dirname(os.path.abspath(a.scenario))
    network = sc["network"]
    if not network.lstrip().startswith("box") and os.path.exists(os.path.join(base, network)):
        with open(os.path.join(base, network), encoding="utf-8") as f:
            network = f.read()
    build = a.build or os.path.join(SOURCE_DIR, "build")
    if not os.path.isabs(build):
        build = os.path.join(SOURCE_DIR, build)
    net = Network(a.workdir or os.path.join(build, "netsim"), network, build_dir=build,
                  base_port=sc.get("base_port", 6400), step=sc.get("step"),
                  settings=sc.get("settings"),
                  call_seconds=a.call_seconds or sc.get("call_seconds", CALL_SECONDS),
                  tls=not a.plain and sc.get("tls", True),
                  plain_boxes=sc.get("plain_boxes", ()))
    net.build(users=sc.get("users"))
    for m in sc.get("messages", []):
        net.post(m["label"], m["box"], user=m.get("user", 1), group=m.get("group"),
                 to=m.get("to"), subject=m.get("subject"), text=m.get("text"))
    date = sc.get("date") or (datetime.date.today() + datetime.timedelta(days=1)).isoformat()
    day = datetime.date.fromisoformat(date)
    for i, night in enumerate(sc.get("nights", [{}])):
        for r in night.get("read", []):
            net.mark_read(r["box"], r["subject"])
        d = (day + datetime.timedelta(days=i)).isoformat()
        print("Nacht %d (%s) läuft ..." % (i + 1, d), flush=True)
        net.night(d, sc.get("clock", "02:59:40"), dead=night.get("dead", []),
                  timeout=a.stop_after or sc.get("stop_after"))
    print(net.summary())
    if a.html:
        import netsim_page
        print("\nNetzseite: %s" % netsim_page.write_page(net, os.path.abspath(a.html), build))
    return 0


if __name__ == "__main__":
    sys.exit(main())
