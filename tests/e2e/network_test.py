"""Whole-network tests: real tolvara processes of several boxes on loopback
vmodems, under libfaketime, built and run by scripts/netsim.py.

NightsTest runs a tree of seven boxes on three levels through two nights:

    R                 level 1
    +-- A             level 2
    |   +-- A1, A2    level 3
    +-- B             level 2
        +-- B1, B2    level 3

Night 1, every box running: a public message from leaf A1 and one from the root
reach every box, a personal message from A1 to a user at B1 arrives. Between the
nights that user reads it. Night 2, B2 does not run: its read status 'G' goes
back to A1, B2 is reported by its neighbour B (and costs B its error
percentages), and a public message from A2 still reaches every other box.

BusyParentTest runs a hub with six leaves below it, which all call it at the
same moment: each leaf hears busy until its turn, and one night with netsim's
default settings brings every message to every box.

ManualModesTest runs two boxes: deadlines of /e and of a box call, and the
take-over of a call answered by `vusk answer`.

Each class is a test of its own in CTest (they run side by side).
"""
import datetime
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("TOLVARA_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import netsim  # noqa: E402

BUILD_DIR = os.environ.get("TOLVARA_BINARY_DIR") or os.path.join(SOURCE_DIR, "build")

TREE = """\
box 1 R  -  040-1  "Wurzel"
box 2 A  R  0241-2 "Aachen"
box 3 B  R  0421-3 "Bremen"
box 4 A1 A  0241-4 "Aachen Eins"
box 5 A2 A  0241-5 "Aachen Zwei"
box 6 B1 B  0421-6 "Bremen Eins"
box 7 B2 B  0421-7 "Bremen Zwei"
netgroup 1 TOLVARA.INFO R:1 A:1 B:1 A1:1 A2:1 B1:1 B2:1
"""

USERS = {"R": ["Rita Wurzel"], "A": ["Anna Alt"], "B": ["Berta Bremer"],
         "A1": ["Albert Eins"], "A2": ["Agnes Zwei"], "B1": ["Bernd Eins"],
         "B2": ["Bruno Zwei"]}
ALL = ["R", "A", "B", "A1", "A2", "B1", "B2"]
LEAVES = ["A1", "A2", "B1", "B2"]


def base_port(slot):
    """Loopback ports of this test run, apart from parallel runs."""
    return 21000 + (os.getpid() % 300) * 60 + slot * 20


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


class NightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Kept after a failure (and with TOLVARA_KEEP_NET) for a look at the logs.
        cls.tmp = tempfile.mkdtemp(prefix="tlnet_")
        net = netsim.Network(os.path.join(cls.tmp, "net"), TREE, build_dir=BUILD_DIR,
                             base_port=base_port(0))
        net.build(users=USERS)
        net.post("pub-A1", "A1", group="TOLVARA.INFO", subject="Hallo aus A1")
        net.post("pub-R", "R", group="TOLVARA.INFO", subject="Hallo von der Wurzel")
        net.post("pers-A1-B1", "A1", to="Bernd Eins @ B1", subject="Post fuer Bernd")
        cls.net = net
        # A faked date later than the real one: files written now never lie in
        # the program's future.
        cls.codes1 = net.night(day(1))
        cls.night1 = {
            "arrivals": {m["label"]: where for m, where in net.arrivals()},
            "reports": {b: net.sysop_reports(b) for b in ALL},
            "connections": {b: net.connections(b) for b in ALL},
            "records": {b: net.night_records(b) for b in ALL},
        }
        net.mark_read("B1", "Post fuer Bernd")
        net.post("pub-A2", "A2", group="TOLVARA.INFO", subject="Zweite Nacht aus A2")
        # B tries B2 all through its phase 4: a busy line costs it 1 % a try.
        # Its phase 4 ends with the minute in which R calls it (R's own phase 4
        # ends then), a minute before the derived timetable's bound.
        b_times = net.boxes["B"].times
        net.write_config(net.boxes["B"], 3 * 60, extra={
            "FehlerBusy": "1", "EndeNachUnten": "'%s'" % netsim.hhmm(b_times[3])})
        cls.codes2 = net.night(day(2), dead=["B2"])
        print(net.summary(), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TOLVARA_KEEP_NET"):
            print("boxes kept in", cls.net.workdir, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def new_reports(self, box):
        """The report messages of night 2 only."""
        return self.net.sysop_reports(box)[len(self.night1["reports"][box]):]

    def test_every_box_ends_regularly(self):
        self.assertEqual(self.codes1, {b: 0 for b in ALL})
        self.assertEqual(self.codes2, {b: 0 for b in ALL if b != "B2"})

    def test_public_message_from_a_leaf_reaches_every_box_in_one_night(self):
        self.assertEqual(sorted(self.night1["arrivals"]["pub-A1"]), sorted(ALL))

    def test_public_message_from_the_root_reaches_every_leaf(self):
        where = self.night1["arrivals"]["pub-R"]
        for leaf in LEAVES:
            self.assertIn(leaf, where)

    def test_personal_message_crosses_subtrees(self):
        where = self.night1["arrivals"]["pers-A1-B1"]
        self.assertIn("B1", where)
        rows = self.net.find("B1", "P", "Post fuer Bernd")
        self.assertIn("Testmitteilung pers-A1-B1 von A1", self.net.read("B1", "P", rows[0]["nr"]))

    def test_read_status_goes_back_to_the_writer_the_next_night(self):
        self.assertNotEqual(self.night1["arrivals"]["pers-A1-B1"].get("A1"), "G")
        rows = self.net.find("A1", "P", "Post fuer Bernd")
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["status"], "G")

    def test_every_sysop_report_names_its_connections(self):
        for box in ALL:
            with self.subTest(box=box):
                conns = self.night1["connections"][box]
                self.assertTrue(conns, "no connection in %s's log" % box)
                text = "\n".join(self.night1["reports"][box])
                for direction, peer in set(conns):
                    self.assertRegex(text, r"Daten (->|<-|<>) VUSK %s\b" % re.escape(peer))

    def test_night_records_of_the_boxes_below_reach_their_uplink(self):
        records = self.night1["records"]
        numbers = {b.name: b.number for b in self.net.boxes.values()}
        for box in ALL:
            parent = self.net.boxes[box].parent
            if parent is None:
                continue
            with self.subTest(box=box):
                self.assertIn(numbers[box], [r[0] for r in records[parent]])

    def test_a_box_that_does_not_answer_is_reported_and_the_rest_gets_its_mail(self):
        report = "\n".join(self.new_reports("B"))
        self.assertRegex(report, r"\d\d:\d\d Minuten gewartet\. Kein Anruf von VUSK B2 erhalten!")
        self.assertIn("Keine Verbindung zu VUSK B2 bekommen!", report)
        # Every dial to B2 cost B its percentage.
        costs = [int(c) for c in re.findall(
            r"Anwahl von VUSK B2,\.*\n[\d:]{8}>Anruf-Err: BUSY, Fehlerkosten: (\d+)%",
            self.net.log_text("B"))]
        self.assertGreater(len(costs), 1)
        self.assertEqual(costs, sorted(costs))
        self.assertLess(costs[-1], 100)
        where = {m["label"]: w for m, w in self.net.arrivals()}["pub-A2"]
        self.assertEqual(sorted(where), sorted(b for b in ALL if b != "B2"))


HUB_TREE = """\
box 1 R  -  040-1  "Wurzel"
box 2 H  R  0241-2 "Hub"
box 3 X  R  0421-3 "Extra"
box 4 H1 H  0241-4 "Hub Eins"
box 5 H2 H  0241-5 "Hub Zwei"
box 6 H3 H  0241-6 "Hub Drei"
box 7 H4 H  0241-7 "Hub Vier"
box 8 H5 H  0241-8 "Hub Fuenf"
box 9 H6 H  0241-9 "Hub Sechs"
netgroup 1 TOLVARA.INFO R:1 H:1 X:1 H1:1 H2:1 H3:1 H4:1 H5:1 H6:1
"""
HUB_ALL = ["R", "H", "X", "H1", "H2", "H3", "H4", "H5", "H6"]
HUB_LEAVES = ["H1", "H2", "H3", "H4", "H5", "H6"]


class BusyParentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tlhub_")
        # A mixed network: every box calls inside TLS but H6, which has no key
        # yet and which the others let call plain.
        net = netsim.Network(os.path.join(cls.tmp, "net"), HUB_TREE, build_dir=BUILD_DIR,
                             base_port=base_port(2), plain_boxes=["H6"])
        net.build(users={"X": ["Xaver Extra"], "H6": ["Hedi Sechs"]})
        net.post("pub-H1", "H1", group="TOLVARA.INFO", subject="Hallo aus H1")
        net.post("pub-X", "X", group="TOLVARA.INFO", subject="Hallo aus X")
        net.post("pub-R", "R", group="TOLVARA.INFO", subject="Hallo von der Wurzel")
        net.post("pers-H6-X", "H6", to="Xaver Extra @ X", subject="Post fuer Xaver")
        net.post("pers-X-H6", "X", to="Hedi Sechs @ H6", subject="Post fuer Hedi")
        cls.net = net
        cls.codes = net.night(day(1))
        cls.arrivals = {m["label"]: where for m, where in net.arrivals()}
        print(net.summary(), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TOLVARA_KEEP_NET"):
            print("boxes kept in", cls.net.workdir, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_message_reaches_every_box_in_one_night(self):
        self.assertEqual(self.codes, {b: 0 for b in HUB_ALL})
        for label in ("pub-H1", "pub-X", "pub-R"):
            with self.subTest(message=label):
                self.assertEqual(sorted(self.arrivals[label]), sorted(HUB_ALL))
        self.assertEqual(self.arrivals["pers-H6-X"].get("X"), "N")
        self.assertEqual(self.arrivals["pers-X-H6"].get("H6"), "N")
        for box in HUB_ALL:
            with self.subTest(box=box):
                self.assertEqual(self.net.failures(box), [])
                self.assertEqual(os.path.exists(os.path.join(self.net.boxes[box].net_dir,
                                                             "TOLVARA.KEY")), box != "H6")

    def test_leaves_calling_at_once_hear_busy_and_lose_no_connection(self):
        busy = 0
        for leaf in HUB_LEAVES:
            with self.subTest(leaf=leaf):
                log = self.net.log_text(leaf)
                self.assertIn("*** Anruf zu VUSK H OK !", log)
                self.assertNotIn("Carrier verloren", log)
                self.assertNotIn("keine Netz-Verbindung", log)
                busy += log.count("Anruf-Err: BUSY")
        # Six leaves started together: the hub took one call at a time.
        self.assertGreater(busy, 0)
        self.assertEqual(sorted(p for d, p in self.net.connections("H") if d == "<-" and p != "R"),
                         sorted(HUB_LEAVES))


class ManualModesTest(unittest.TestCase):
    """Two boxes: HB below AC, on plain lines: the mailbox greets a plain caller
    before the take-over (a TLS caller's take-over: tests/e2e/tls_test.py)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tlman_")
        desc = ('box 1 AC - 0241-1 "Aachen"\nbox 2 HB AC 0421-2 "Bremen"\n'
                "netgroup 1 TOLVARA.INFO AC:1 HB:1\n")
        cls.net = netsim.Network(os.path.join(cls.tmp.name, "net"), desc, build_dir=BUILD_DIR,
                                 base_port=base_port(1), tls=False)
        cls.net.build(users={"AC": ["Anna Alt"], "HB": ["Hanna Hafen"]})

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_box(self, box, *args, clock=None, timeout=180):
        b = self.net.boxes[box]
        cmd = [self.net.tolvara, *args]
        if clock:
            cmd = ["faketime", "-f", self.net.faketime_offset(day(1), clock), *cmd]
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        started = time.monotonic()
        r = subprocess.run(cmd, cwd=b.dir, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        self.last_output = r.stdout.decode("utf-8", errors="replace")
        return r.returncode, time.monotonic() - started

    def log_after(self, box, marker):
        text = self.net.log_text(box)
        return text[text.rfind(marker):] if marker in text else ""

    def test_deadline_more_than_two_hours_ahead_is_a_timeout_at_once(self):
        for args in (["AC", "/t:15:31"], ["/e:AC", "/t:15:31"]):
            with self.subTest(args=args):
                code, seconds = self.run_box("HB", *args, clock="13:30:10")
                self.assertEqual(code, 0)
                log = self.log_after("HB", "Zeit-Limit:")
                self.assertRegex(log, r"^Zeit-Limit: - 15:31\. Es ist 13:30:1\d\. TimeOut!")
                self.assertNotIn("Anwahl von VUSK", log)
                self.assertLess(seconds, 60)

    def test_expecting_a_call_ends_at_its_deadline(self):
        # /t+0 at hh:mm:50: the deadline is this minute, passed ten seconds on;
        # the wait in progress (30 s) ends first.
        code, seconds = self.run_box("HB", "/e:AC", "/t+0", clock="13:40:50")
        self.assertEqual(code, 0)
        log = self.log_after("HB", "Erwarte einen/mehrere Anruf(e)")
        self.assertIn("Zeit-Limit: - 13:40. Es ist 13:40:5", log)
        self.assertNotIn("TimeOut!", log)
        self.assertIn("regul\u00e4r beendet", log)
        self.assertLess(seconds, 90)

    def test_a_deadline_after_midnight_is_kept(self):
        # 00:01 given at 23:59:45 is tomorrow's minute 1441; the wait ends once
        # 00:01 has passed, on the next day.
        code, seconds = self.run_box("HB", "/e:AC", "/t:00:01", clock="23:59:45")
        self.assertEqual(code, 0)
        out = self.last_output.replace("\r", "")
        self.assertIn("Zeit-Limit: - 00:01. Es ist 23:59:4", out)
        self.assertNotIn("TimeOut!", out)
        self.assertIn("Tolvara regul", out)
        self.assertGreater(seconds, 120 - 15)
        self.assertLess(seconds, 180)

    def test_calling_a_box_that_does_not_answer_ends_at_its_deadline(self):
        # Nobody listens on AC's line: BUSY costs 5 % a try, a try every few
        # seconds; the deadline ends the calls long before 100 %.
        self.net.write_config(self.net.boxes["HB"], 3 * 60, extra={"CallDelay": "5"})
        code, seconds = self.run_box("HB", "AC", "/t:13:51", clock="13:50:40")
        self.assertEqual(code, 0)
        log = self.log_after("HB", "Mache Anruf(e) nach AC")
        self.assertIn("Zeit-Limit: - 13:51. Es ist 13:50:4", log)
        self.assertIn("Anruf-Err: BUSY", log)
        self.assertNotIn("nicht erreicht!", log)
        self.assertLess(seconds, 120)
        reports = self.net.sysop_reports("HB")
        self.assertIn("Keine Verbindung zu VUSK AC bekommen!", reports[-1])

    def test_take_over_of_a_call_answered_by_vusk(self):
        ac = self.net.boxes["AC"]
        answer = subprocess.Popen(
            [self.net.vusk, "--dir", ac.vusk_dir, "answer", "--listen",
             "127.0.0.1:%d" % ac.port, "--tolvara", self.net.tolvara, "--wait", "60"],
            cwd=ac.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(0.5)
        code, _ = self.run_box("HB", "AC", "/t+3")
        out = answer.communicate(timeout=120)[0].decode("utf-8", errors="replace")
        self.assertEqual(code, 0)
        self.assertEqual(answer.returncode, 0, out)
        self.assertIn("starte", out)
        hb = self.log_after("HB", "Mache Anruf(e) nach AC")
        self.assertIn('VUSK (!) erreicht: "VUSK', hb)
        self.assertIn("*** Anruf zu VUSK AC OK !", hb)
        ac_log = self.log_after("AC", "\u00dcbernehme einzelnen Anruf")
        self.assertIn("CONNECT: \u00dcbernahme auf Modem 1", ac_log)
        self.assertIn("Verbindungsreport: Anruf\u00fcbernahme von VUSK HB", ac_log)
        with open(os.path.join(ac.vusk_dir, "VUSKVAR.DAT"), "rb") as f:
            self.assertEqual(f.read()[58], 1)


if __name__ == "__main__":
    unittest.main()
