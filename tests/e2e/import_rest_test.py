"""Whole-program tests of an import that cannot take a whole packet at once: a
full message area keeps what waits and lets the rest flow on to the links, a
stop signal ends the run between two records, and a killed run resends at most
one batch when its packet is distributed again.

The box HB of four: AC above it, HB3 and OL below it; TOLVARA.INFO is kept by
all (the net of crash_test.py). AC's packets are crafted, zipped and put into HB's exchange directory
under the received archive's name, and `tolvara IMPORT` distributes them.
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
import crash_test as ct  # noqa: E402  (its helpers; its tests are not run here)
import exchange_test as ex  # noqa: E402
import mailsafe_test as ms  # noqa: E402
import routing_test as rt  # noqa: E402
from boxdir import tolvara_binary, tool_binary  # noqa: E402

NETWORK = ct.NETWORK
AC = ct.AC
LINKS = ("HB--HB3-", "HB--OL--")
# Records between two progress marks of a distribution.
PROGRESS_RECORDS = 2000
TEXT = "VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\r%s\r"
UNZIP = "EntpackBefehl := 'unzip -o -C -W'\n"


def public(n):
    return ("A", n, AC, "Info %d" % n, TEXT % ("Nachricht %d" % n))


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class ImportRestTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-rest-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.hb = ex.ExchangeBox(self.root, "HB")
        self.hb.vusk("user", "add", "SYSOP", "HB")
        self.hb.vusk("user", "add", "MAX", "MEIER")
        self.hb.tolvara("EXPORT")  # the first export only makes the baselines
        self.base = os.path.join(self.hb.io_dir, "AC--HB--")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def receive(self, records):
        """AC's packet of `records` as a received archive AC--HB--.ZIP."""
        ms.write_packet(self.hb, "AC", records)
        subprocess.run(["zip", "-q", "-j", "AC--HB--.ZIP", "AC--HB--.par", "AC--HB--.dat"],
                       cwd=self.hb.io_dir, check=True)
        for ext in (".par", ".dat"):
            os.remove(self.base + ext)

    def area_path(self, area):
        return os.path.join(self.hb.vusk_dir, "MSG-%s.PAR" % area)

    def fill(self, area, free):
        """The area `free` messages short of full (deleted headers)."""
        with open(self.area_path(area), "wb") as f:
            for nr in range(1, ms.MAX_MESSAGES - free + 1):
                f.write(b"X" + struct.pack("<H", nr) + bytes(77))
        for n in os.listdir(self.hb.vusk_dir):
            if n.upper().endswith(".IDX"):
                os.remove(os.path.join(self.hb.vusk_dir, n))

    def make_room(self, area):
        """The sysop reorganises the area without its first 100 headers."""
        with open(self.area_path(area), "rb") as f:
            kept = bytearray(f.read()[100 * 80:])
        for i in range(0, len(kept), 80):
            struct.pack_into("<H", kept, i + 1, i // 80 + 1)
        with open(self.area_path(area), "wb") as f:
            f.write(kept)
        for n in os.listdir(self.hb.vusk_dir):
            if n.upper().endswith(".IDX"):
                os.remove(os.path.join(self.hb.vusk_dir, n))

    def entered(self, area, kind):
        return [r["subject"] for r in ex.par_records(self.area_path(area)) if r["kind"] == kind]

    def passed_on(self, link):
        """The subjects of the messages in the link's export (no file records)."""
        return [s for k, s, _ in ms.packet_texts(os.path.join(self.hb.io_dir, link)) if k != "F"]

    def log_since(self, before):
        return self.hb.log()[len(before):]

    def check_full_area_keeps_the_rest(self, unpack):
        if unpack:
            ms.configure(self.hb, UNZIP)
        self.fill("ALLG", 2)
        subjects = ["Info %d" % n for n in range(11, 16)]
        self.receive([public(n) for n in range(11, 16)])

        # Two find room; all five go on to both links; the run ends normally.
        code, out = ms.run(self.hb, "IMPORT")
        log = self.hb.log()
        self.assertEqual(code, 0, log)
        self.assertEqual(self.entered("ALLG", "A"), subjects[:2])
        for link in LINKS:
            self.assertEqual(self.passed_on(link), subjects)
        self.assertEqual(log.count("MSG-ALLG.PAR ist voll (65534 Msgs): bitte Platz schaffen!"),
                         1, log)
        self.assertIn("MSG-ALLG.PAR ist voll", out)  # on the screen as well
        self.assertIn("AC--HB--: 3 Msgs warten auf Platz (AC--HB--_W.PAR).", log)
        self.assertIn("Tolvara regulär beendet", log)
        self.assertIn("MSG-ALLG.PAR ist voll", rt.last_sysop_report(self.hb))
        # The packet is done: the archive is filed, no mark stays.
        self.assertTrue(os.path.exists(os.path.join(self.hb.io_dir, "AC--$$$$.ZIP")))
        self.assertEqual(sorted(n for n in os.listdir(self.hb.io_dir) if n.startswith("AC--HB--")),
                         ["AC--HB--_W.DAT", "AC--HB--_W.PAR"])

        # Still full: the next run enters nothing, passes nothing on again and
        # says so once more.
        before = self.hb.log()
        code, _ = ms.run(self.hb, "IMPORT")
        log = self.log_since(before)
        self.assertEqual(code, 0, log)
        self.assertEqual(log.count("MSG-ALLG.PAR ist voll"), 1, log)
        self.assertEqual(self.entered("ALLG", "A"), subjects[:2])

        # Room made: the three are entered once, in order, and not passed on again.
        self.make_room("ALLG")
        code, _ = ms.run(self.hb, "IMPORT")
        self.assertEqual(code, 0)
        code, _ = ms.run(self.hb, "IMPORT")
        self.assertEqual(code, 0)
        self.assertEqual(self.entered("ALLG", "A"), subjects)
        self.assert_all_done_once(subjects)

    def test_full_area_keeps_the_rest_read_in_the_process(self):
        self.check_full_area_keeps_the_rest(unpack=False)

    @unittest.skipUnless(shutil.which("unzip"), "needs unzip")
    def test_full_area_keeps_the_rest_with_an_unpack_command(self):
        self.check_full_area_keeps_the_rest(unpack=True)

    def test_full_personal_area_lets_the_run_end_normally(self):
        self.fill("PERS", 0)
        self.receive([
            ("P", 7, AC, "An Max", "VON: EVA KUHN @ AC\rAN: MAX MEIER @ HB\r\rHallo Max\r"),
            ("P", 8, AC, "An Otto", "VON: EVA KUHN @ AC\rAN: OTTO LANG @ HB3\r\rHallo Otto\r"),
            public(9),
        ])
        code, _ = ms.run(self.hb, "IMPORT")
        log = self.hb.log()
        self.assertEqual(code, 0, log)
        self.assertNotIn("#94", log)
        # Mail for the box below and the public message flow on; only the
        # entry for Max waits.
        self.assertEqual(self.passed_on("HB--HB3-"), ["An Otto", "Info 9"])
        self.assertEqual(self.entered("ALLG", "A"), ["Info 9"])
        # Told once, and the report says so in the log.
        self.assertEqual(log.count("MSG-PERS.PAR ist voll (65534 Msgs)"), 2, log)
        at = log.find("Sysop-Report konnte nicht eingetragen werden (MSG-PERS.PAR ist voll):")
        self.assertGreater(at, 0, log)
        self.assertIn("Tolvara beendet", log[at:])
        self.assertIn("Tolvara regulär beendet", log)

        # A run with nothing to import ends normally too.
        before = self.hb.log()
        code, _ = ms.run(self.hb, "IMPORT")
        self.assertEqual(code, 0, self.log_since(before))

        # Room made: Max's message is entered once, and the report finds room.
        self.make_room("PERS")
        ms.run(self.hb, "IMPORT")
        self.assertIn("AC--HB--: 1 wartende Msgs eingetragen.", rt.last_sysop_report(self.hb))
        ms.run(self.hb, "IMPORT")
        self.assertEqual(self.entered("PERS", "P").count("An Max"), 1)

    def big_packet(self, count):
        self.receive([public(n) for n in range(1, count + 1)])
        return ["Info %d" % n for n in range(1, count + 1)]

    def assert_each_entered_once(self, subjects):
        self.assertEqual(sorted(self.entered("ALLG", "A")), sorted(subjects))

    def assert_all_done_once(self, subjects):
        """Each message entered once and passed on once to each link; nothing
        of the packet is left."""
        self.assert_each_entered_once(subjects)
        for link in LINKS:
            self.assertEqual(sorted(self.passed_on(link)), sorted(subjects))
        self.assertFalse([n for n in os.listdir(self.hb.io_dir) if n.startswith("AC--HB--")])

    def check_stop_signal_ends_a_long_import_soon_and_keeps_the_rest(self, unpack):
        if unpack:
            ms.configure(self.hb, UNZIP)
        subjects = self.big_packet(20000)
        p = subprocess.Popen([tolvara_binary(), "IMPORT"], cwd=self.hb.dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        # Well inside the distribution: a hundred messages entered.
        log_path = os.path.join(self.hb.net_dir, "Tolvara.Log")
        while p.poll() is None:
            if os.path.exists(log_path):
                with open(log_path, "rb") as f:
                    if f.read().count(b"#") >= 100:
                        break
            time.sleep(0.05)
        p.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        code = p.wait(timeout=60)
        took = time.monotonic() - sent
        log = self.hb.log()
        self.assertEqual(code, 255, log)
        # Seen between two records, long before the packet's end.
        self.assertLess(took, 5, log)
        self.assertLess(len(self.entered("ALLG", "A")), len(subjects) // 2)
        self.assertIn("Tolvara durch SIGTERM beendet", log)
        self.assertIn("Import von AC--HB-- unterbrochen bei Record", log)
        # The archive and the mark stay for the next start.
        self.assertTrue(os.path.exists(self.base + ".ZIP"))
        self.assertTrue(os.path.exists(self.base + ".IMP"))

        # The next run goes on where it stopped: each message entered and
        # passed on once.
        code, _ = ms.run(self.hb, "IMPORT")
        self.assertEqual(code, 0)
        self.assert_all_done_once(subjects)

    def test_stop_signal_ends_a_long_import_soon_and_keeps_the_rest(self):
        self.check_stop_signal_ends_a_long_import_soon_and_keeps_the_rest(unpack=False)

    @unittest.skipUnless(shutil.which("unzip"), "needs unzip")
    def test_stop_signal_keeps_the_rest_with_an_unpack_command(self):
        self.check_stop_signal_ends_a_long_import_soon_and_keeps_the_rest(unpack=True)

    def run_killed_at(self, saved, kill_at, count):
        """The box as saved, then `tolvara IMPORT` stopped before its file change
        `kill_at`: the records its mark names done, or None when the stop came
        after the packet (its mark gone with all entered, or the run ended)."""
        shutil.rmtree(self.hb.dir)
        shutil.copytree(saved, self.hb.dir, symlinks=True)
        env = dict(os.environ, TOLVARA_KILL_AT=str(kill_at))
        r = subprocess.run([tolvara_binary(), "IMPORT"], cwd=self.hb.dir, capture_output=True,
                           input=b"", env=env, timeout=300)
        if r.returncode != -signal.SIGKILL:
            self.assertEqual(r.returncode, 0)
            return None
        done = 0
        if os.path.exists(self.base + ".IMP"):
            with open(self.base + ".IMP", "rb") as f:
                mark = f.read()
            if len(mark) >= 8:
                done = struct.unpack_from("<Q", mark)[0] // 48
        if done == 0 and len(self.entered("ALLG", "A")) == count:
            return None
        return done

    def last_change_before_mark(self, saved, count, done, lo):
        """The file change that writes the mark past `done` records: the last
        kill point (from `lo`) whose run still leaves a mark of `done` at most."""
        hi = lo
        while True:  # doubled until past that mark (or the packet)
            hi *= 2
            got = self.run_killed_at(saved, hi, count)
            if got is None or got > done:
                break
            lo = hi
        while hi - lo > 1:
            mid = (lo + hi) // 2
            got = self.run_killed_at(saved, mid, count)
            if got is not None and got <= done:
                lo = mid
            else:
                hi = mid
        return lo

    def test_killed_import_resends_at_most_one_batch(self):
        count = 3 * PROGRESS_RECORDS
        subjects = self.big_packet(count)
        # Batches end by their record count only: the file changes come in the
        # same order in every run, so the worst kill point can be found. It is
        # the change that would write the second mark: the second batch is then
        # entered and its copies written, but the mark still names the first.
        ms.configure(self.hb, "MsgSperreMaxMs := 65000\n")
        saved = self.root + "-saved"
        shutil.copytree(self.hb.dir, saved, symlinks=True)
        self.addCleanup(shutil.rmtree, saved, True)
        first = self.last_change_before_mark(saved, count, 0, 1)
        second = self.last_change_before_mark(saved, count, PROGRESS_RECORDS, first + 1)
        done = self.run_killed_at(saved, second, count)
        self.assertEqual(done, PROGRESS_RECORDS)
        self.assertEqual(len(self.entered("ALLG", "A")), 2 * PROGRESS_RECORDS)

        before = {link: len(self.passed_on(link)) for link in LINKS}
        self.assertEqual(before, {link: 2 * PROGRESS_RECORDS for link in LINKS})
        code, _ = ms.run(self.hb, "IMPORT")
        self.assertEqual(code, 0)
        self.assert_each_entered_once(subjects)
        for link in LINKS:
            copies = self.passed_on(link)
            self.assertEqual(set(copies), set(subjects))
            # Everything from the mark on goes on once more: the one batch
            # written past the mark arrives twice, nothing more.
            self.assertEqual(len(copies), before[link] + count - done)
            self.assertEqual(len(copies) - count, PROGRESS_RECORDS)

if __name__ == "__main__":
    unittest.main()
