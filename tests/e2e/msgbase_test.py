"""Whole-program test of the message base as the mailbox stand-in leaves it.

A box made with tlnet and vusk (users, a group, public and personal messages):
`tolvara /x` loads the indexes by reading the areas, writes the .IDX files at
its regular end, and the next run reads them instead of scanning; the sysop
report arrives as personal message "Tolvara-Report" from "Tolvara" to the
sysop, readable with `vusk read P N`.

The mailbox stays usable while tolvara runs: with `tolvara /e` waiting for a
call, vusk lists the users and posts a personal message; a call in the same run
brings a read status for that message and a reply to it, and both land on it.
A program waiting for the public area's lock while a large packet is imported
gets it at the end of a batch, with the import half done.
"""
import fcntl
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import tolvara_binary, tool_binary  # noqa: E402
from callbox import HB_PHONE, CallBox, free_port, phone_book, programs_there  # noqa: E402
from exchange_test import NETWORK, ExchangeBox, net_record, par_records  # noqa: E402

INDEX_FILES = ("MSG-ALLG.IDX", "MSG-PERS.IDX", "MUSER.IDX")


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk"), "needs tlnet and vusk")
class MessageBaseRunTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-msgbase-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.hb = ExchangeBox(self.root, "HB")
        self.hb.vusk("user", "add", "SYSOP", "HB")
        self.hb.vusk("user", "add", "MAX", "MEIER")
        self.hb.vusk("post", "--from", "2", "--group", "TOLVARA.INFO", "--subject", "Hallo Netz",
                     "--text", "Erste Zeile")
        self.hb.vusk("post", "--from", "2", "--to", "SYSOP HB", "--subject", "An den Sysop",
                     "--text", "Bitte lesen")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def run_x(self):
        r = self.hb.tolvara("/x")
        return r.stdout.decode("cp437", "replace")

    def test_indexes_are_written_at_the_end_and_read_by_the_next_run(self):
        for name in INDEX_FILES:
            self.assertFalse(os.path.exists(os.path.join(self.hb.vusk_dir, name)), name)
        first = self.run_x()
        self.assertIn("Msg-Index[A]:", first)
        self.assertNotIn("wird eingelesen", first)
        for name in INDEX_FILES:
            self.assertTrue(os.path.exists(os.path.join(self.hb.vusk_dir, name)), name)
        second = self.run_x()
        self.assertEqual(second.count("wird eingelesen..."), 3, second)

    def test_sysop_report_arrives_as_personal_message(self):
        self.run_x()
        recs = par_records(os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR"))
        reports = [i + 1 for i, r in enumerate(recs) if r["subject"] == "Tolvara-Report"]
        self.assertEqual(len(reports), 1, recs)
        self.assertEqual(recs[reports[0] - 1]["recipient"], -1)  # -1: the sysop
        text = self.hb.vusk("read", "P", str(reports[0]))
        self.assertIn("Tolvara-Report", text)
        self.assertIn("Von : Tolvara @ HB", text)
        self.assertIn("Kein Modem konfiguriert.", text)
        self.assertIn("Tolvara beendet", text)


AC, HB = 1, 2  # box numbers in examples/network.tln


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk"), "needs tlnet and vusk")
class LockDuringImportTest(unittest.TestCase):
    MESSAGES = 20000

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-lockwait-")
        self.addCleanup(shutil.rmtree, self.root, True)
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.hb = ExchangeBox(self.root, "HB")
        # A packet from AC of short public messages in TOLVARA.INFO, left over
        # in HB's exchange directory (the leftover import takes it).
        text = "VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\rKurz.\r".encode("cp437")
        par = b"".join(net_record("A", i + 1, AC, "Nr %d" % i, 1, i * len(text), len(text))
                       for i in range(self.MESSAGES))
        base = os.path.join(self.hb.io_dir, "AC--HB--")
        for ext, data in ((".par", par), (".dat", text * self.MESSAGES), (".sta", b"")):
            with open(base + ext, "wb") as f:
                f.write(data)

    def test_a_program_waiting_for_the_lock_gets_it_at_the_end_of_a_batch(self):
        area = os.path.join(self.hb.vusk_dir, "MSG-ALLG.PAR")
        run = subprocess.Popen([tolvara_binary(), "IMPORT"], cwd=self.hb.dir,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        self.addCleanup(run.kill)
        # The import has begun once its first batch is in the area; from then
        # on this program waits for the lock the way a mailbox program does,
        # blocked in the kernel, and the import hands the lock over at the end
        # of the batch it is in.
        while os.path.getsize(area) == 0 and run.poll() is None:
            time.sleep(0.001)
        with open(area, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            entered = os.path.getsize(area) // 80
            time.sleep(0.3)  # meanwhile the import waits for the lock
            fcntl.flock(f, fcntl.LOCK_UN)
        self.assertEqual(run.wait(timeout=120), 0, run.stderr.read())
        self.assertGreater(entered, 0)
        self.assertLess(entered, self.MESSAGES, "the lock came only at the end of the import")
        self.assertEqual(os.path.getsize(area), self.MESSAGES * 80)


def day_number(t):
    """Day number (1 = 1 January 1978) and minute of the day of a local time."""
    import datetime
    lt = time.localtime(t)
    d = datetime.date(lt.tm_year, lt.tm_mon, lt.tm_mday) - datetime.date(1977, 12, 31)
    return d.days, lt.tm_hour * 60 + lt.tm_min


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class MailboxDuringRunTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-mailbox-")
        port_ac, port_hb = free_port(), free_port()
        self.ac = CallBox(self.root, "AC", port_ac, phone_book=phone_book(HB_PHONE, port_hb))
        self.hb = CallBox(self.root, "HB", port_hb)
        for box in (self.ac, self.hb):
            self.addCleanup(box.stop)
            box.first_run()
        self.hb.vusk(self.hb.vusk_tool, "user", "add", "Max", "Meier")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def vusk_hb(self, *args):
        """vusk on HB, waiting at most 3 s for a locked base."""
        return subprocess.run([self.hb.vusk_tool, "--dir", "VUSK", "--wait", "3", *args],
                              cwd=self.hb.dir, capture_output=True)

    def write_packet_for_hb(self, serial):
        """Appends to AC's export files for HB a reply from AC to the message
        serial@HB and a read status ('G') for it."""
        text = "VON: SYSOP AC @ AC\rAN: MAX MEIER @ HB\r\rDanke fuer die Frage.\r".encode("cp437")
        base = os.path.join(self.ac.io_dir, "AC--HB--")
        os.makedirs(self.ac.io_dir, exist_ok=True)
        at = os.path.getsize(base + ".dat") if os.path.exists(base + ".dat") else 0
        rec = bytearray(net_record("P", 4711, AC, "Re: Frage", HB, at, len(text), dist=0))
        rec[44:47] = struct.pack("<HB", serial, HB)
        day, minute = day_number(time.time())
        status = b"P" + struct.pack("<HBBcHH", serial, HB, HB, b"G", day, minute) + bytes(6)
        for ext, data in ((".par", bytes(rec)), (".dat", text), (".sta", status)):
            with open(base + ext, "ab") as f:
                f.write(data)

    def test_vusk_posts_during_the_run_and_the_call_lands_on_its_message(self):
        waiting = self.hb.start("/e")
        self.assertTrue(self.hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), self.hb.log())

        users = self.vusk_hb("user", "list")
        self.assertEqual(users.returncode, 0, users.stderr.decode("utf-8", "replace"))
        self.assertIn("MAX MEIER", users.stdout.decode("utf-8", "replace"))
        public = self.vusk_hb("post", "--from", "2", "--group", "TOLVARA.INFO", "--subject",
                              "Hallo", "--text", "Oeffentlich")
        self.assertEqual(public.returncode, 0, public.stderr.decode("utf-8", "replace"))
        posted = self.vusk_hb("post", "--from", "2", "--to", "SYSOP AC @ AC", "--subject", "Frage",
                              "--text", "Wie geht es?")
        self.assertEqual(posted.returncode, 0, posted.stderr.decode("utf-8", "replace"))
        m = re.search(r"Msg P (\d+): (\d+)@HB", posted.stdout.decode("utf-8", "replace"))
        self.assertIsNotNone(m, posted.stdout)
        nr, serial = int(m.group(1)), int(m.group(2))

        self.write_packet_for_hb(serial)
        caller = self.ac.start("HB")
        self.assertEqual(caller.wait(timeout=150), 0, self.ac.log())
        self.assertEqual(waiting.wait(timeout=60), 0, self.hb.log())

        recs = par_records(os.path.join(self.hb.dir, "VUSK", "MSG-PERS.PAR"))
        asked = recs[nr - 1]
        self.assertEqual((asked["id"], asked["subject"]), ((serial, HB), "Frage"))
        self.assertEqual(asked["status"], "G")
        replies = [i + 1 for i, r in enumerate(recs) if r["id"] == (4711, AC)]
        self.assertEqual(len(replies), 1, recs)
        with open(os.path.join(self.hb.dir, "VUSK", "MSG-PERS.PAR"), "rb") as f:
            raw = f.read()
        answered, = struct.unpack_from("<H", raw, (replies[0] - 1) * 80 + 25)
        first_answer, = struct.unpack_from("<H", raw, (nr - 1) * 80 + 27)
        self.assertEqual(answered, nr)
        self.assertEqual(first_answer, replies[0])
        log = self.hb.log()
        self.assertRegex(log, r"S *%d@HB *G .*-> #%d\r\n" % (serial, nr))
        self.assertNotIn("nicht gefunden.", log)


if __name__ == "__main__":
    unittest.main()
