"""Whole-program crash tests: a run killed before any change of a file, then run
again, loses nothing and counts nothing twice.

tolvara kills itself with SIGKILL before its Nth change of a file (a write, a
truncation, a rename, a deletion) when TOLVARA_KILL_AT=N is set. Each test makes
a box once, keeps a pristine copy, runs the step once unharmed for the reference,
then for N = 1, 2, ... runs the step on a fresh copy killed at change N, runs the
step again as the next start would, and compares with the reference, until N lies
beyond the last change of the step.

The box HB of four: AC above it, HB3 and OL below it. TOLVARA.INFO is kept by
all four; TECHNIK by AC and HB3 only, so HB passes it on without keeping it.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange_test as ex  # noqa: E402  (its helpers; its tests are not run here)
import routing_test as rt  # noqa: E402
from boxdir import tolvara_binary, tool_binary  # noqa: E402

NETWORK = """\
box 1 AC  -  0241-471100 "Aachen Centrum"
box 2 HB  AC 0421-220815 "Hansebox Bremen"
box 5 HB3 HB 0421-333033 "Bremen Drei"
box 6 OL  HB 0441-170170 "Oldenburg Land"
netgroup 1 TOLVARA.INFO AC:1 HB:1 HB3:1 OL:1
netgroup 2 TECHNIK AC:2 HB3:2
"""
AC, HB, HB3, OL = 1, 2, 5, 6

REPORT_SUBJECT = "Tolvara-Report"


def run(box_dir, *args, kill_at=None):
    """tolvara in box_dir; the completed process (returncode -9 when it was killed)."""
    env = dict(os.environ)
    env.pop("TOLVARA_KILL_AT", None)
    if kill_at is not None:
        env["TOLVARA_KILL_AT"] = str(kill_at)
    return subprocess.run([tolvara_binary(), *args], cwd=box_dir, capture_output=True,
                          timeout=120, input=b"", env=env)


def area(vusk_dir, name):
    """{msg_id: [(text, status), ...]} of the records of an area that are not
    deleted, without the sysop's end-of-run reports (each run writes its own)."""
    recs = ex.par_records(os.path.join(vusk_dir, "MSG-%s.PAR" % name))
    with open(os.path.join(vusk_dir, "MSG-%s.DAT" % name), "rb") as f:
        dat = f.read()
    out = {}
    for r in recs:
        if r["kind"] == "X" or r["subject"] == REPORT_SUBJECT:
            continue
        end = r["offset"] + r["length"]
        text = dat[r["offset"]:end] if end <= len(dat) else b"<past the end of .DAT>"
        out.setdefault(r["id"], []).append((text, r["status"]))
    return out


def packet(base):
    """The records of export files <base>.par/.dat as a set of (kind, msg_id,
    subject, text), and the .sta records as a set of bytes; a record whose text
    is not inside .dat shows as such."""
    items, status = set(), set()
    if os.path.exists(base + ".par"):
        with open(base + ".par", "rb") as f:
            par = f.read()
        with open(base + ".dat", "rb") as f:
            dat = f.read()
        for i in range(0, len(par) - 47, 48):
            r = par[i:i + 48]
            offset, length = struct.unpack_from("<IH", r, 38)
            text = dat[offset:offset + length] if offset + length <= len(dat) else b"<cut>"
            items.add((chr(r[0]), struct.unpack_from("<HB", r, 1), r[5:5 + min(r[4], 30)], text))
    if os.path.exists(base + ".sta"):
        with open(base + ".sta", "rb") as f:
            sta = f.read()
        status = {sta[i:i + 16] for i in range(0, len(sta) - 15, 16)}
    return items, status


def stats_cells(box):
    """TL-MSG.DAT summed over its entries: {(area, from, to): (count, bytes)}."""
    if not os.path.exists(os.path.join(box.net_dir, "TL-MSG.DAT")):
        return {}
    total = {}
    for _, _, _, cells in rt.StatisticsTest.message_entries(box):
        for k, (n, b) in cells.items():
            c = total.get(k, (0, 0))
            total[k] = (c[0] + n, c[1] + b)
    return total


def group_cells(box):
    """TL-GRU.DAT summed over its records: {group: (count, bytes)}."""
    if not os.path.exists(os.path.join(box.net_dir, "TL-GRU.DAT")):
        return {}
    total = {}
    for _, groups in rt.StatisticsTest.group_records(box):
        for g, (n, b) in groups.items():
            c = total.get(g, (0, 0))
            total[g] = (c[0] + n, c[1] + b)
    return total


class Copy:
    """A box directory copied from the pristine one, with the paths the helpers
    of exchange_test use."""

    def __init__(self, pristine, target):
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(pristine, target, symlinks=True)
        self.dir = target
        self.vusk_dir = os.path.join(target, "VUSK")
        self.net_dir = os.path.join(self.vusk_dir, "NET")
        self.io_dir = os.path.join(self.net_dir, "IO")

    def state(self):
        """What must survive a kill: both areas, the export files of the three
        links and the statistics."""
        return {
            "ALLG": area(self.vusk_dir, "ALLG"),
            "PERS": area(self.vusk_dir, "PERS"),
            "links": {name: packet(os.path.join(self.io_dir, name))
                      for name in ("HB--AC--", "HB--HB3-", "HB--OL--")},
            "stats": stats_cells(self),
            "groups": group_cells(self),
        }


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class CrashTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-crash-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.ac = ex.ExchangeBox(self.root, "AC")
        self.hb = ex.ExchangeBox(self.root, "HB")
        self.hb3 = ex.ExchangeBox(self.root, "HB3")
        self.ac.vusk("group", "add", "TECHNIK")
        self.hb3.vusk("group", "add", "TECHNIK")
        self.ac.vusk("user", "add", "EVA", "KUHN")
        self.hb.vusk("user", "add", "MAX", "MEIER")
        self.hb3.vusk("user", "add", "OTTO", "LANG")
        for b in (self.ac, self.hb, self.hb3):
            b.tolvara("EXPORT")  # the first export only makes the baselines
        # The request file is written anew at every start, a line at a time, and
        # read by no one: at HB it would only multiply the runs.
        with open(os.path.join(self.hb.dir, "tolvara.cfg"), "a", newline="\r\n") as f:
            f.write("ConfigRequestFile := FALSE\n")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def send(self, sender, receiver):
        """sender's packet for receiver handed over; the sent files are gone."""
        base = ex.ExchangeTest.hand_over(None, sender, receiver)
        for n in os.listdir(sender.io_dir):
            if n.startswith(base + "."):
                os.remove(os.path.join(sender.io_dir, n))

    @staticmethod
    def export(box):
        box.age_baselines()
        box.tolvara("EXPORT")

    def personal_nr(self, box, subject):
        return [n for n, r in enumerate(ex.par_records(
            os.path.join(box.vusk_dir, "MSG-PERS.PAR")), 1) if r["subject"] == subject][0]

    def make_ac_packet(self):
        """AC's packet for HB in HB's exchange directory: public messages of both
        groups, personal mail for HB and for HB3, and read-status records of
        personal mail written at HB and at HB3."""
        self.hb3.vusk("post", "--from", "1", "--to", "Eva Kuhn @ AC", "--subject", "Von Otto",
                      "--text", "Gruss aus Bremen Drei")
        self.export(self.hb3)
        self.send(self.hb3, self.hb)
        self.hb.tolvara("IMPORT")
        self.hb.vusk("post", "--from", "1", "--to", "Eva Kuhn @ AC", "--subject", "Von Max",
                     "--text", "Gruss aus Bremen")
        self.export(self.hb)
        self.send(self.hb, self.ac)
        self.ac.tolvara("IMPORT")
        for subject in ("Von Otto", "Von Max"):
            self.ac.vusk("mark-read", str(self.personal_nr(self.ac, subject)))
        for i in range(3):
            self.ac.vusk("post", "--from", "1", "--group", "TOLVARA.INFO", "--subject",
                         "Info %d" % i, "--text", "Nachricht %d an alle\rZweite Zeile" % i)
        self.ac.vusk("post", "--from", "1", "--group", "TECHNIK", "--subject", "Technik",
                     "--text", "Nur fuer die Technik")
        self.ac.vusk("post", "--from", "1", "--to", "Max Meier @ HB", "--subject", "An Max",
                     "--text", "Hallo Max")
        self.ac.vusk("post", "--from", "1", "--to", "Otto Lang @ HB3", "--subject", "An Otto",
                     "--text", "Hallo Otto")
        self.export(self.ac)
        self.send(self.ac, self.hb)
        # The export files HB had for AC were sent: what follows is new.
        for n in os.listdir(self.hb.io_dir):
            if n.upper().startswith("HB--AC--."):
                os.remove(os.path.join(self.hb.io_dir, n))

    def kill_at_every_change(self, pristine, args, check):
        """The step `args` on copies of `pristine`: once unharmed (the
        reference), then killed at change 1, 2, ... and run again; `check`
        compares each outcome with the reference. Returns the number of
        changes the step makes."""
        ref = Copy(pristine, os.path.join(self.root, "ref"))
        r = run(ref.dir, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        reference = ref.state()
        n = 0
        while True:
            n += 1
            box = Copy(pristine, os.path.join(self.root, "killed"))
            killed = run(box.dir, *args, kill_at=n)
            if killed.returncode == 0:
                self.assertEqual(box.state(), reference)
                return n - 1
            self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
            where = (killed.stderr.decode("utf-8", "replace").strip().splitlines() or [""])[-1]
            with self.subTest(change=n, where=where):
                again = run(box.dir, *args)
                self.assertEqual(again.returncode, 0, again.stderr)
                check(box, reference)

    def assert_messages_once(self, box, reference):
        """Every message of the reference exactly once with its own text and
        status, and no other."""
        for name in ("ALLG", "PERS"):
            got = box.state()[name]
            self.assertEqual(sorted(got), sorted(reference[name]), name)
            for msg_id, copies in got.items():
                self.assertEqual(copies, reference[name][msg_id], (name, msg_id))

    def assert_links_complete(self, box, reference):
        """Every record the reference passed on is in the link's export files;
        nothing else is, and every record's text lies inside .dat (a copy may
        come twice: the neighbour's duplicate check drops it)."""
        got = box.state()["links"]
        for link, (items, status) in reference["links"].items():
            self.assertEqual(got[link][0], items, link)
            self.assertEqual(got[link][1], status, link)

    def assert_counted_at_most_once(self, box, reference):
        """A killed run's counts may be lost with it, never counted twice."""
        state = box.state()
        for key in ("stats", "groups"):
            for cell, (n, b) in state[key].items():
                self.assertLessEqual(n, reference[key].get(cell, (0, 0))[0], (key, cell))

    def assert_nothing_lost_or_doubled(self, box, reference):
        self.assert_messages_once(box, reference)
        self.assert_links_complete(box, reference)
        self.assert_counted_at_most_once(box, reference)

    def test_distribution_killed_at_every_change(self):
        self.make_ac_packet()
        pristine = os.path.join(self.root, "HB.pristine")
        shutil.copytree(self.hb.dir, pristine, symlinks=True)

        def check(box, reference):
            self.assert_nothing_lost_or_doubled(box, reference)
            # The packet is done with: its files gone, the archive kept aside.
            left = os.listdir(box.io_dir)
            self.assertFalse([n for n in left if n.upper().startswith("AC--HB--")], left)

        start = time.monotonic()
        changes = self.kill_at_every_change(pristine, ["IMPORT"], check)
        self.assertGreater(changes, 10)
        print("distribution: %d changes, %.1f s" % (changes, time.monotonic() - start),
              file=sys.stderr)

    def test_export_killed_at_every_change(self):
        # HB's users wrote since the last export: public mail for everyone, personal
        # mail for AC and HB3, and Max read the personal message from AC.
        self.make_ac_packet()
        self.hb.tolvara("IMPORT")
        self.hb.vusk("mark-read", str(self.personal_nr(self.hb, "An Max")))
        self.hb.vusk("post", "--from", "1", "--group", "TOLVARA.INFO", "--subject", "Von HB",
                     "--text", "Aus Bremen an alle")
        self.hb.vusk("post", "--from", "1", "--to", "Eva Kuhn @ AC", "--subject", "Antwort",
                     "--text", "Danke, Eva")
        self.hb.vusk("post", "--from", "1", "--to", "Otto Lang @ HB3", "--subject", "An Otto",
                     "--text", "Hallo Otto, hier Max")
        self.hb.age_baselines()
        pristine = os.path.join(self.root, "HB.pristine")
        shutil.copytree(self.hb.dir, pristine, symlinks=True)

        def check(box, reference):
            self.assert_nothing_lost_or_doubled(box, reference)
            # The baselines are renewed: one more export finds nothing new.
            before = box.state()["links"]
            again = run(box.dir, "EXPORT")
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(box.state()["links"], before)

        start = time.monotonic()
        changes = self.kill_at_every_change(pristine, ["EXPORT"], check)
        self.assertGreater(changes, 10)
        print("export: %d changes, %.1f s" % (changes, time.monotonic() - start), file=sys.stderr)

    def test_packet_cut_at_every_block(self):
        # A transfer program that leaves the part of a packet it received when the
        # line dropped (the shipped ZMODEM.BAT does not: transfer tests) leaves a
        # cut archive under the packet's name; the next start finds it as a
        # leftover. Nothing of it may be entered or passed on, and the whole
        # packet of the next call is distributed once.
        self.make_ac_packet()
        pristine = os.path.join(self.root, "HB.pristine")
        shutil.copytree(self.hb.dir, pristine, symlinks=True)
        archive = os.path.join(pristine, "VUSK", "NET", "IO", "AC--HB--.ZIP")
        with open(archive, "rb") as f:
            whole = f.read()
        os.remove(archive)
        ref = Copy(pristine, os.path.join(self.root, "ref"))
        before = ref.state()
        with open(os.path.join(ref.io_dir, "AC--HB--.ZIP"), "wb") as f:
            f.write(whole)
        self.assertEqual(run(ref.dir, "IMPORT").returncode, 0)
        reference = ref.state()

        # Every block of 128 bytes, the smallest the transfer protocols send.
        for cut in list(range(0, len(whole), 128)) + [len(whole) - 1]:
            with self.subTest(cut=cut, size=len(whole)):
                box = Copy(pristine, os.path.join(self.root, "cut"))
                with open(os.path.join(box.io_dir, "AC--HB--.ZIP"), "wb") as f:
                    f.write(whole[:cut])
                r = run(box.dir, "IMPORT")
                self.assertEqual(r.returncode, 0, r.stderr)
                state = box.state()
                for key in ("ALLG", "PERS", "links"):
                    self.assertEqual(state[key], before[key], key)
                # The next call brings the whole packet under the same name.
                with open(os.path.join(box.io_dir, "AC--HB--.ZIP"), "wb") as f:
                    f.write(whole)
                r = run(box.dir, "IMPORT")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_messages_once(box, reference)
                self.assert_links_complete(box, reference)


if __name__ == "__main__":
    unittest.main()
