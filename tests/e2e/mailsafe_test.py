"""Whole-program tests of a box left alone: no message routed anywhere vanishes,
a sysop report that finds no room goes to the log, a failed end step is not
reported as success, and what the export and routing tell the sysop and the
writer's box is right.

Boxes of one net made with tlnet and vusk (helpers of exchange_test.py): AC at
the top, HB below it, HB3 below HB and HB4 below HB3; on HB the link to HB3 is
switched off. Packets are made by AC's export and handed over, or written by
the tests as bare packet files in HB's exchange directory (a leftover packet,
which `tolvara IMPORT` distributes first).
"""
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange_test as ex  # noqa: E402  (its helpers; its tests are not run here)
import routing_test as rt  # noqa: E402
from boxdir import tolvara_binary, tool_binary  # noqa: E402

NETWORK = """\
box 1 AC  -   0241-471100 "Aachen Centrum"
box 2 HB  AC  0421-220815 "Hansebox Bremen"
box 5 HB3 HB  0421-333033 "Bremen Drei"
box 6 HB4 HB3 0421-444044 "Bremen Vier"
netgroup 1 TOLVARA.INFO AC:1 HB:1 HB3:1 HB4:1
linkoff HB HB3
"""
AC, HB, HB3, HB4 = 1, 2, 5, 6
MAX_MESSAGES = 65534


def personal_record(serial, box, subject, offset, length, target=0):
    """A 48-byte 'P' record; byte 37 the destination the sender resolved."""
    raw = subject.encode("cp437")[:30]
    return (b"P" + struct.pack("<HB", serial, box) + bytes([len(raw)]) + raw +
            bytes(30 - len(raw)) + struct.pack("<HB", 0, target) +
            struct.pack("<IH", offset, length) + bytes(4))


def write_packet(box, sender, records):
    """A bare packet from `sender` in box's exchange directory: records are
    (kind, serial, writer box, subject, text); returns the base path."""
    dat = b""
    par = b""
    for kind, serial, writer, subject, text in records:
        data = text.encode("cp437")
        if kind == "P":
            par += personal_record(serial, writer, subject, len(dat), len(data))
        else:
            par += ex.net_record(kind, serial, writer, subject, 1, len(dat), len(data))
        dat += data
    base = os.path.join(box.io_dir, "%s%s" % ((sender + "---")[:4], (box.name + "---")[:4]))
    for ext, data in ((".par", par), (".dat", dat)):
        with open(base + ext, "wb") as f:
            f.write(data)
    return base


def packet_texts(base):
    """(kind, subject, text) of each record of a packet, its text read from .dat
    at the record's offset."""
    with open(base + ".par", "rb") as f:
        par = f.read()
    with open(base + ".dat", "rb") as f:
        dat = f.read()
    out = []
    for i in range(0, len(par) - 47, 48):
        r = par[i:i + 48]
        n = min(r[4], 30)
        offset, length = struct.unpack_from("<IH", r, 38)
        out.append((chr(r[0]), r[5:5 + n].decode("cp437"),
                    dat[offset:offset + length].decode("cp437")))
    return out


def run(box, *args):
    """tolvara in the box: (exit code, stdout as CP437 text)."""
    r = subprocess.run([tolvara_binary(), *args], cwd=box.dir, capture_output=True, timeout=300,
                       input=b"")
    return r.returncode, r.stdout.decode("utf-8", "replace")


def run_on_terminal(box, *args):
    """tolvara in the box with its output on a pseudo-terminal, as a sysop sees
    it: (exit code, the bytes the terminal got)."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes as the program writes them, no line-end mapping
    p = subprocess.Popen([tolvara_binary(), *args], cwd=box.dir, stdin=subprocess.DEVNULL,
                         stdout=slave, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is closed once the program ended
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return p.wait(timeout=300), out


def configure(box, text):
    with open(os.path.join(box.dir, "tolvara.cfg"), "a", encoding="cp437", newline="\r\n") as f:
        f.write(text)


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class MailSafetyTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-mailsafe-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.ac = ex.ExchangeBox(self.root, "AC")
        self.hb = ex.ExchangeBox(self.root, "HB")
        self.ac.vusk("user", "add", "EVA", "KUHN")
        self.hb.vusk("user", "add", "SYSOP", "HB")
        self.hb.vusk("user", "add", "MAX", "MEIER")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def baselines(self):
        for b in (self.ac, self.hb):
            b.tolvara("EXPORT")  # the first export only makes the baselines
            b.age_baselines()

    def test_mail_for_a_switched_off_link_waits_in_its_packet(self):
        self.baselines()
        # Received: one for a box behind the switched-off link, one that bounces
        # towards its writer behind that link.
        write_packet(self.hb, "AC", [
            ("P", 7, AC, "Nach HB4", "VON: EVA KUHN @ AC\rAN: OTTO LANG @ HB4\r\rHallo Otto\r"),
            ("P", 9, HB4, "Irrläufer", "VON: OTTO LANG @ HB4\rAN: NIEMAND DA @ HB\r\rWer da?\r"),
        ])
        self.hb.tolvara("IMPORT")
        # Written here: exported towards the switched-off link.
        self.hb.vusk("post", "--from", "2", "--to", "Otto Lang @ HB4", "--subject", "Von Max",
                     "--text", "Gruss aus Bremen")
        self.hb.tolvara("EXPORT")

        held = packet_texts(os.path.join(self.hb.io_dir, "HB--HB3-"))
        self.assertEqual([(k, s) for k, s, _ in held],
                         [("P", "Nach HB4"), ("P", "Irrläufer"), ("P", "Von Max")])
        self.assertIn("Hallo Otto", held[0][2])
        self.assertIn("NIEMAND DA @ HB unbekannt!", held[1][2])  # the bounce text
        self.assertIn("An : OTTO LANG @ HB4", held[1][2])
        self.assertIn("Gruss aus Bremen", held[2][2])
        # The message written here counts as sent.
        mine = [m for m in rt.personal_list(self.hb) if m["subject"] == "Von Max"]
        self.assertEqual([m["status"] for m in mine], ["M"])

        log = self.hb.log()
        self.assertEqual(log.count("(Link abgeschaltet, wartet)"), 3, log)
        # The sysop hears of each: the import's report and the export's report.
        reports = "".join(self.hb.vusk("read", "P", str(m["nr"]))
                          for m in rt.personal_list(self.hb) if m["subject"] == "Tolvara-Report")
        for line in ("PM an OTTO LANG @ HB4: Link zu HB3 abgeschaltet, Msg wartet dort.",
                     "Bounce an OTTO LANG @ HB4: Link zu HB3 abgeschaltet, Msg wartet dort.",
                     "PM an Otto Lang @ HB4: Link zu HB3 abgeschaltet, Msg wartet dort."):
            self.assertIn(line, reports)

    def test_failed_index_write_at_the_end_is_a_failed_run(self):
        self.baselines()
        # MSG-ALLG.IDX can not be written: it leads into a missing directory.
        idx = os.path.join(self.hb.vusk_dir, "MSG-ALLG.IDX")
        if os.path.exists(idx):
            os.remove(idx)
        os.symlink(os.path.join(self.root, "fehlt", "MSG-ALLG.IDX"), idx)
        pers_idx = os.path.join(self.hb.vusk_dir, "MSG-PERS.IDX")
        if os.path.exists(pers_idx):
            os.remove(pers_idx)
        code, _ = run(self.hb, "IMPORT")
        self.assertNotEqual(code, 0)
        log = self.hb.log()
        self.assertIn("I/O Error", log)
        self.assertIn("** Grober Schnitzer", log)
        self.assertIn("Programm beendet!", log)
        # The other end steps still ran.
        self.assertTrue(os.path.exists(pers_idx))

    def test_sysop_report_that_cannot_be_entered_goes_to_the_log(self):
        self.baselines()
        # The personal area is full: the report finds no room at the end.
        par = os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR")
        with open(par, "wb") as f:
            for nr in range(1, MAX_MESSAGES + 1):
                f.write(b"X" + struct.pack("<H", nr) + bytes(77))
        write_packet(self.hb, "AC", [
            ("P", 7, AC, "Nach HB4", "VON: EVA KUHN @ AC\rAN: OTTO LANG @ HB4\r\rHallo Otto\r")])
        code, _ = run(self.hb, "IMPORT")
        log = self.hb.log()
        # A full area is no failure of the run.
        self.assertEqual(code, 0, log)
        at = log.find("Sysop-Report konnte nicht eingetragen werden (MSG-PERS.PAR ist voll):")
        self.assertGreater(at, 0, log)
        # The report's lines follow (the held message among them).
        self.assertIn("PM an OTTO LANG @ HB4: Link zu HB3 abgeschaltet", log[at:])
        self.assertIn("Tolvara beendet", log[at:])
        self.assertNotIn("VUSK-Fehler #94", log)
        self.assertEqual(os.path.getsize(par), MAX_MESSAGES * 80)

    def test_mail_the_filter_redirected_sends_no_read_status(self):
        configure(self.hb, "PMMassenFilter := 1\n")
        self.baselines()
        for i in range(6):
            self.ac.vusk("post", "--from", "1", "--to", "Max Meier @ HB", "--subject",
                         "Flut %d" % (i + 1), "--text", ("Zeile %d " % i) * 60)
        self.ac.tolvara("EXPORT")
        ex.ExchangeTest.hand_over(None, self.ac, self.hb)
        self.hb.tolvara("IMPORT")
        pers = [r for r in ex.par_records(os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR"))
                if r["subject"].startswith("Flut")]
        filtered = {r["id"] for r in pers if r["recipient"] == -1}
        delivered = {r["id"] for r in pers if r["recipient"] != -1}
        self.assertTrue(filtered and delivered, pers)
        self.assertEqual({r["status"] for r in pers if r["id"] in filtered}, {"G"})

        self.hb.age_baselines()
        self.hb.tolvara("EXPORT")
        with open(os.path.join(self.hb.io_dir, "HB--AC--.sta"), "rb") as f:
            sta = f.read()
        sent = {struct.unpack_from("<HB", sta, i + 1): chr(sta[i + 5])
                for i in range(0, len(sta), 16)}
        self.assertEqual(sent, {i: "A" for i in delivered})

    def test_long_address_and_long_message_in_the_export(self):
        configure(self.ac, "LangePersMsg := 100\n")
        self.baselines()
        # 100 characters: the box part lies beyond the 80th.
        address = "Max " + "Meier-" * 15 + "Ende @ HB"
        self.assertGreater(len(address), 90)
        self.ac.vusk("post", "--from", "1", "--to", address, "--subject", "Lang",
                     "--text", "x" * 300)
        self.ac.tolvara("EXPORT")
        sent = rt.packet_targets(os.path.join(self.ac.io_dir, "AC--HB--.par"))
        self.assertIn(("P", "Lang", HB), sent)
        log = self.ac.log()
        line = [ln for ln in log.splitlines() if "an: " + address in ln]
        self.assertEqual(len(line), 1, log)
        self.assertRegex(line[0], r"\[\d+ Bytes\]")
        self.assertNotIn("NICHT zustellbar", log)


    def test_screen_of_an_import(self):
        """DontScroll: the lines per message overwrite each other on the screen
        (CR alone), the log file has them all; a MinBaud key set to 0 is shown."""
        configure(self.hb, "MinBaudAC := 0\n")
        self.baselines()
        text = "VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\r%s\r"
        # On the terminal a line the next one overwrites ends with a lone CR, the
        # rest of the line is cleared before the next text.
        for serial, scroll, end in ((21, "TRUE", b"\r\x1b[K"), (31, "FALSE", b"\r\n")):
            with self.subTest(DontScroll=scroll):
                configure(self.hb, "DontScroll := %s\n" % scroll)
                write_packet(self.hb, "AC", [("A", serial, AC, "Eins", text % "eins"),
                                             ("A", serial + 1, AC, "Zwei", text % "zwei")])
                code, out = run_on_terminal(self.hb, "IMPORT")
                self.assertEqual(code, 0, out)
                self.assertIn(b"MinBaudAC := 0\r\n", out)
                self.assertRegex(out, rb"A%d@AC Eins -> #\d+ %s(?!\n)A%d@AC Zwei"
                                 % (serial, re.escape(end), serial + 1))
                log = self.hb.log()
                self.assertRegex(log, r"%d@AC Eins -> #\d+ \r\n\d\d:\d\d:\d\d>A" % serial)
        # The question before a leftover packet outside IMPORT stays on the
        # screen whatever DontScroll says, as do the lines of the export.
        configure(self.hb, "DontScroll := TRUE\n")
        write_packet(self.hb, "AC", [("A", 41, AC, "Drei", text % "drei")])
        code, out = run_on_terminal(self.hb, "EXPORT")
        self.assertEqual(code, 0, out)
        self.assertIn(b"Altes AC--HB--.par gefunden. Importieren?\r\n", out)
        self.assertIn(b"innerhalb von 5 Sekunden <ESC> tippen\r\n", out)
        # The export's lines scroll as any other.
        self.assertIn("Export für allgemeine Msgs\r\n".encode(), out)
        self.assertIn("Export für persönliche Msgs\r\n".encode(), out)


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("faketime"),
                     "needs tlnet, vusk and faketime")
class NightRecordTest(unittest.TestCase):
    """TL-TIM.DAT byte 1 is the uplink the night run calls: none while the
    link to the box above is switched off."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-nightrec-")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def test_uplink_byte_of_the_night_record(self):
        for link_off, want in (("", AC), ("linkoff HB AC\n", 0)):
            with self.subTest(link_off=link_off):
                root = tempfile.mkdtemp(dir=self.root)
                with open(os.path.join(root, "network.tln"), "w") as f:
                    f.write(NETWORK.replace("linkoff HB HB3\n", link_off))
                hb = ex.ExchangeBox(root, "HB")
                # A night run late in its timetable that calls nobody and waits
                # for nobody: its record is written at the end.
                configure(hb, "ModemDa := TRUE\nModemPorts := 1\nModemPort := 0\nComPort := 1\n"
                          "Port0.Device := 'vmodem:127.0.0.1:1'\n"
                          "DontCall := 'AC,HB3'\nDontWaitFor := 'AC,HB3'\n")
                r = subprocess.run(["faketime", "-f", "@2031-06-03 04:30:00", tolvara_binary()],
                                   cwd=hb.dir, capture_output=True, timeout=300, input=b"")
                self.assertEqual(r.returncode, 0, hb.log())
                with open(os.path.join(hb.net_dir, "TL-TIM.DAT"), "rb") as f:
                    data = f.read()
                self.assertEqual(len(data), 128, hb.log())
                self.assertEqual((data[0], data[1]), (HB, want))


if __name__ == "__main__":
    unittest.main()
