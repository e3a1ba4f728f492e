"""Whole-program tests of the ways a connection between two boxes can go.

Real tolvara processes of boxes of examples/network.tln, each with a virtual
modem on its own loopback port (tests/e2e/callbox.py): link passwords, a called
side killed in the middle of the transfer, a caller that is no Tolvara, noise on
the line before the init blocks, a number that reaches the wrong box, and the
clock set from a radio-clock peer (recorded in a file, never set). Where a line
with something on it is needed, a relay on loopback (LineProxy) sits between the
two modems.

The boxes keep the default timing: a caller that reads the peer's init sooner
than InitToNetDelay's 3 s sends its first clock block while the called side
still reads inits, and the repeat of that block costs more than the delay saves.
Only the wrong-box case needs the shorter delay (to see the other box twice).
"""
import os
import re
import shutil
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callbox import (HB_PHONE, CallBox, LineProxy, free_port, phone_book,  # noqa: E402
                     programs_there)
from e2e_test import BoxTest  # noqa: E402

QUICK = "InitToNetDelay := 500\n"
WAITING = "Erwarte einen/mehrere Anruf(e)"


def big_text(seed, size=15000):
    """Message text that packs badly (so the packet stays large)."""
    import random
    rnd = random.Random(seed)
    lines, total = [], 0
    while total < size:
        line = " ".join("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz")
                                for _ in range(rnd.randint(2, 9))) for _ in range(9))
        lines.append(line)
        total += len(line) + 2
    return "\r\n".join(lines)


def wall_clock_offset():
    """The machine's wall clock against its monotonic clock: jumps when the clock is set."""
    return time.time() - time.monotonic()


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class CallPathsTest(BoxTest):
    def setUp(self):
        super().setUp()
        self.boxes = []
        self.proxies = []

    def tearDown(self):
        for b in self.boxes:
            b.stop()
        for p in self.proxies:
            p.close()
        super().tearDown()

    def make(self, name, port, book="", extra=""):
        box = CallBox(self.root, name, port, phone_book=book, extra=extra)
        box.first_run()
        self.boxes.append(box)
        return box

    def pair(self, ac_extra="", hb_extra="", line=None):
        """AC and HB; AC dials HB's number straight or through `line` (a LineProxy
        made for HB's port)."""
        port_ac, port_hb = free_port(), free_port()
        target = port_hb
        if line is not None:
            proxy = LineProxy(port_hb, **line)
            self.proxies.append(proxy)
            target = proxy.port
        ac = self.make("AC", port_ac, phone_book(HB_PHONE, target), ac_extra)
        hb = self.make("HB", port_hb, extra=hb_extra)
        return ac, hb

    def expect(self, box, *args):
        p = box.start(*args)
        self.assertTrue(box.wait_for_log(WAITING), box.log())
        return p

    def call_hb(self, ac, hb, faketime=None):
        """HB waits (/e), AC calls HB; both exit codes."""
        waiting = self.expect(hb, "/e")
        caller = ac.start("HB", faketime=faketime)
        rc_ac = caller.wait(timeout=150)
        rc_hb = waiting.wait(timeout=60)
        return rc_ac, rc_hb

    def terminate(self, box):
        """Ends a box as Ctrl-Break would (CheckBreak) once it is back to waiting
        after its last connection: its modem lost the carrier and went on hook."""
        self.assertTrue(box.wait_for_modem_log(
            r"CONNECT 38400\n(?:.*\n)*?.*NO CARRIER\n(?:.*\n)*?.*1> <cr>ATM1 H<cr>\n.*\n.*OK\n"),
            box.modem_log())
        time.sleep(1)
        self.assertIsNone(box.process.poll())
        box.process.send_signal(signal.SIGTERM)
        return box.process.wait(timeout=30)

    def assertWholeCall(self, ac, hb):
        a, h = ac.log(), hb.log()
        self.assertIn("*** Anruf zu VUSK HB OK !", a)
        self.assertIn("*** Anruf von VUSK AC OK !", h)
        self.assertIn("Gruss aus Bremen", ac.public_list())
        self.assertIn("Gruss aus Aachen", hb.public_list())

    def post_greetings(self, ac, hb):
        ac.post("Gruss aus Aachen", "Eine Mitteilung von AC nach HB")
        hb.post("Gruss aus Bremen", "Eine Mitteilung von HB nach AC")

    # -- link passwords ---------------------------------------------------------

    def assertSecretOnlyInConfiguration(self, secret, *boxes):
        for box in boxes:
            for name, data in box.all_files().items():
                if name != "tolvara.cfg":
                    self.assertNotIn(secret.encode("cp437"), data, "%s/%s" % (box.name, name))

    def test_equal_link_passwords_are_checked_and_never_written(self):
        ac, hb = self.pair("PasswordHB := 'Kx7Pw9q'\n", "PasswordAC := 'Kx7Pw9q'\n")
        self.post_greetings(ac, hb)
        self.assertEqual(self.call_hb(ac, hb), (0, 0))
        self.assertWholeCall(ac, hb)
        self.assertIn("Verbindung mit VUSK HB, Tolvara Version 2.60, Password gepr\u00fcft",
                      ac.log_texts())
        self.assertIn("Verbindung mit VUSK AC, Tolvara Version 2.60, Password gepr\u00fcft",
                      [t.replace("CRs,", "") for t in hb.log_texts()])
        self.assertSecretOnlyInConfiguration("Kx7Pw9q", ac, hb)

    def test_different_link_passwords_fail_on_both_sides_without_showing_them(self):
        ac, hb = self.pair("PasswordHB := 'Kx7Pw9q'\nFehlerVerbindung := 100\n",
                           "PasswordAC := 'Zt4Rm2v'\nCheckBreak := TRUE\n")
        self.post_greetings(ac, hb)
        self.expect(hb, "/e")
        self.assertEqual(ac.start("HB").wait(timeout=150), 0, ac.log())
        # HB refused the caller and waits for the next one.
        self.assertTrue(hb.wait_for_log("User abgewimmelt,"), hb.log())
        self.assertEqual(self.terminate(hb), 255)

        a, h = ac.log(), hb.log()
        self.assertNotIn("Verbindung mit VUSK HB", a)
        self.assertIn("Anruf-Err: keine Netz-Verbindung,", a)
        self.assertIn("VUSK HB nicht erreicht!", a)
        self.assertNotIn("*** Anruf von VUSK AC OK !", h)
        self.assertEqual(h.count("PasswordAC stimmt nicht (empfangen: 8 Zeichen)"), 1, h)
        reports = hb.sysop_reports()
        self.assertTrue(reports)
        self.assertIn("PasswordAC stimmt nicht (empfangen: 8 Zeichen)", reports[-1])
        self.assertIn("VUSK HB nicht erreicht!", ac.sysop_reports()[-1])
        # Nothing travelled: the exports wait for the next call.
        self.assertNotIn("Gruss aus Aachen", hb.public_list())
        self.assertIn("AC--HB--.par", ac.io_files())
        for secret in ("Kx7Pw9q", "Zt4Rm2v"):
            self.assertSecretOnlyInConfiguration(secret, ac, hb)

    # -- failures that must lose nothing ------------------------------------------

    def test_called_side_killed_during_the_transfer_loses_nothing(self):
        # The line is slowed down so that the packet takes a few seconds.
        ac, hb = self.pair("CallDelay := 3\nFehlerNoCarrier := 1\nFehlerBusy := 1\n",
                           line={"rate": 50000})
        line = self.proxies[0]
        count = 20
        for i in range(count):
            path = os.path.join(self.root, "text.txt")
            with open(path, "w") as f:
                f.write(big_text(i))
            ac.post_file("Gross %d" % i, path)

        self.expect(hb, "/e")
        caller = ac.start("HB")
        end = time.time() + 60
        while line.sent["up"] < 60000 and time.time() < end:
            time.sleep(0.02)
        self.assertGreaterEqual(line.sent["up"], 60000, hb.log())
        hb.kill()

        # The caller sees the transfer fail and keeps its export files.
        self.assertTrue(ac.wait_for_log("Anruf-Err: keine Netz-Verbindung,"), ac.log())
        self.assertIn("OUT:", ac.log())
        self.assertRegex(ac.log(), r"OUT: +[\d.]+ KB, +0 cps -> Nicht Ok")
        self.assertTrue({"AC--HB--.par", "AC--HB--.dat"} <= set(ac.io_files()), ac.io_files())
        packet = os.path.getsize(os.path.join(ac.io_dir, "AC--HB--.ZIP"))
        # The receiver got part of the packet, and not under the packet's name.
        partial = [os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(hb.io_dir)
                   for n in names if n.upper() == "AC--HB--.ZIP"]
        self.assertEqual(partial and max(partial) < packet, True, (partial, packet))
        self.assertNotIn("AC--HB--.ZIP", [n.upper() for n in hb.io_files()])

        # HB comes back; AC, still running, calls again and sends the whole packet.
        restarted_at = len(hb.log())
        waiting = self.expect(hb, "/e")
        self.assertEqual(caller.wait(timeout=150), 0, ac.log())
        self.assertEqual(waiting.wait(timeout=60), 0, hb.log())
        a = ac.log()
        self.assertEqual(a.count("*** Anruf zu VUSK HB OK !"), 1)
        self.assertIn("DSZ.LOG:AC--HB--.ZIP:%d:TRUE" % packet, a)
        self.assertNotIn("AC--HB--.par", ac.io_files())
        h = hb.log()[restarted_at:]
        before_call = h[:h.index("CONNECT:")]
        self.assertNotIn("Gross", before_call)  # the partial packet was not distributed
        subjects = hb.public_subjects()
        for i in range(count):
            self.assertEqual(subjects.count("Gross %d" % i), 1, subjects)
        # The transfer script cleared away the partial file of the cut-off receive.
        self.assertEqual([n for n in hb.io_files() if n.startswith(".rz.")], [])

    def test_transfer_that_trickles_is_ended(self):
        # The line carries 200 bytes a second; HB wants at least 1000 over 5 s.
        # The packet would take minutes at that rate.
        ac, hb = self.pair(hb_extra="TransferMinCps := 1000\nTransferMinCpsZeit := 5\n",
                           line={"rate": 200})
        for i in range(5):
            path = os.path.join(self.root, "text.txt")
            with open(path, "w") as f:
                f.write(big_text(i))
            ac.post_file("Gross %d" % i, path)
        self.expect(hb, "/e")
        ac.start("HB")
        said = "Transfer abgebrochen: weniger als 1000 cps in 5 Sekunden"
        self.assertTrue(hb.wait_for_log(said, seconds=120), hb.log())
        # HB hangs up and waits again; nothing of the partial packet is entered.
        self.terminate(hb)
        h = hb.log_texts()
        self.assertRegex("\n".join(h), r"IN: +[\d.]+ KB, +0 cps -> Nicht Ok\nError: -9")
        self.assertNotIn("Gross", hb.public_list())
        self.assertTrue([r for r in hb.sysop_reports() if said in r])
        self.assertEqual([n for n in hb.io_files() if n.upper() == "AC--HB--.ZIP"], [])
        # The caller sees the transfer fail and keeps its export files.
        self.assertTrue(ac.wait_for_log("OUT:", seconds=60), ac.log())
        self.assertTrue({"AC--HB--.par", "AC--HB--.dat"} <= set(ac.io_files()), ac.io_files())

    def test_caller_that_is_no_tolvara_is_turned_away(self):
        ac, hb = self.pair()
        self.post_greetings(ac, hb)
        waiting = self.expect(hb, "/e")
        got = b""
        # The line rings once HB has packed and hung up its modem.
        end = time.time() + 30
        while True:
            try:
                user = socket.create_connection(("127.0.0.1", hb.port))
                break
            except ConnectionRefusedError:
                self.assertLess(time.time(), end, hb.log())
                time.sleep(0.2)
        with user:
            user.settimeout(0.5)
            end = time.time() + 40
            while time.time() < end:
                try:
                    user.sendall(b"Hallo? Ist da wer?\r\n")
                    chunk = user.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                except socket.timeout:
                    continue
                except OSError:
                    break
        text = got.decode("cp437")
        self.assertIn("\r\n" * 4 + "VUSK HB - Zugang momentan gesperrt - Tolvara l\u00e4uft" +
                      "\r\n" * 2, text)
        self.assertIn("Hallo WerDaAuchImmerHierAnruft,\r\nsorry, z.Zt. laeuft das manuelle "
                      "Tolvara! Bitte einige Zeit nicht anrufen.\r\n", text)
        self.assertIn("\r" * 10, text)  # HB looked for a Tolvara first
        h = hb.log()
        self.assertIn("User abgewimmelt,", h)
        self.assertNotIn("Verbindung mit VUSK", h)
        self.assertEqual(h.count("CRs,"), 7)

        # The box goes on waiting, and its neighbour's call goes through.
        self.assertIsNone(waiting.poll())
        caller = ac.start("HB")
        self.assertEqual(caller.wait(timeout=150), 0, ac.log())
        self.assertEqual(waiting.wait(timeout=60), 0, hb.log())
        self.assertWholeCall(ac, hb)

    def test_line_noise_before_the_init_blocks(self):
        noise = bytes([0x00, 0x7F, 0xFF, 0x1B, 0x5B, 0x30, 0x6D, 0x7E, 0x23, 0x25, 0x8A, 0x9C,
                       0xE1, 0xEA, 0x67, 0x40])
        # In front of the called side's block the caller also finds carriage
        # returns: those it did not count and those of a second attempt when its
        # own init came late. Put there always, they make the slow case the rule.
        ac, hb = self.pair(line={"noise": {"up": noise, "down": b"\r" * 10 + noise},
                                 "damage_first_init": True})
        self.post_greetings(ac, hb)
        self.assertEqual(self.call_hb(ac, hb), (0, 0))
        self.assertWholeCall(ac, hb)
        # Each side read past the noise, found the damaged first copy of the
        # other's block and took the second.
        for box in (ac, hb):
            crc_lines = [t for t in box.log_texts() if "SeineCrc" in t]
            self.assertEqual(len(crc_lines), 1, box.log())
            self.assertRegex(crc_lines[0], r"SeineCrc \d+ <> MeineCrc \d+$")

    def test_number_that_reaches_another_box_twice_gives_the_box_up(self):
        # AC dials HB's number, but K2 (also AC's neighbour) answers.
        port_ac, port_k2 = free_port(), free_port()
        ac = self.make("AC", port_ac, phone_book(HB_PHONE, port_k2), QUICK)
        k2 = self.make("K2", port_k2, extra="CheckBreak := TRUE\n")
        ac.post("Gruss aus Aachen", "Eine Mitteilung von AC nach HB")
        self.expect(k2, "/e")
        self.assertEqual(ac.start("HB").wait(timeout=150), 0, ac.log())

        a = ac.log()
        self.assertIn("Tolvara in HB falsch konfiguriert!", a)
        self.assertIn("Fehlerkosten: 100%", a)
        self.assertIn("VUSK HB nicht erreicht!", ac.log_texts())
        self.assertIn("VUSK HB nicht erreicht!", ac.sysop_reports()[-1])
        self.assertEqual(ac.log().count("Anwahl von VUSK HB,"), 1)
        self.assertNotIn("SendBlock", ac.log())
        out = ac.file("TL-OUT.LOG").split("\r\n")
        self.assertRegex(out[2], r"^\d\d\.\d\d\.\d\d \d\d:\d\d HB       VUSK erreicht ")
        # Nothing was sent: the export for HB waits.
        self.assertIn("AC--HB--.par", ac.io_files())
        # K2 took AC for its caller, lost it, reported it and waited on.
        self.assertEqual(self.terminate(k2), 255)
        k = k2.log()
        self.assertIn("Verbindung mit VUSK AC", k)
        self.assertNotIn("*** Anruf von VUSK AC OK !", k)
        self.assertIn("Verbindungsreport: Anruf von VUSK AC", k)
        self.assertIn("Status:            Nicht Ok", k)

    # -- the clock ----------------------------------------------------------------

    def clock_call(self, ac_extra):
        if not shutil.which("faketime"):
            self.skipTest("needs faketime")
        """HB has a radio clock, AC's clock runs 90 s ahead; AC records the time it
        would set in UHRZEIT.NEU."""
        ac, hb = self.pair("UhrStellen := 'DATEI'\n" + ac_extra, "Funkuhr := TRUE\n")
        self.post_greetings(ac, hb)
        before = wall_clock_offset()
        self.assertEqual(self.call_hb(ac, hb, faketime="+90s"), (0, 0))
        self.assertLess(abs(wall_clock_offset() - before), 2)  # the machine's clock is untouched
        self.assertWholeCall(ac, hb)
        texts = ac.log_texts()
        seen = [re.match(r"Uhrzeit in AC: (\d\d):(\d\d):(\d\d), in HB: (\d\d):(\d\d):(\d\d)$", t)
                for t in texts]
        seen = [m for m in seen if m]
        self.assertEqual(len(seen), 1, texts)
        v = [int(x) for x in seen[0].groups()]
        difference = (v[0] - v[3]) * 3600 + (v[1] - v[4]) * 60 + v[2] - v[5]
        # Each side takes its time when its own block is made, and the two make
        # them a moment apart: the difference seen is 90 s give or take that.
        self.assertLessEqual(abs(difference - 90), 3, seen[0].group(0))
        return ac, hb, texts, difference

    def records(self, box):
        found = [os.path.join(d, n) for d, _, names in os.walk(box.dir) for n in names
                 if n.upper() == "UHRZEIT.NEU"]
        out = []
        for path in found:
            with open(path, "rb") as f:
                out.append(f.read().decode("cp437"))
        return out

    def test_clock_behind_a_radio_clock_is_set_back(self):
        ac, _, texts, difference = self.clock_call("")
        after = [t for t in texts if t.startswith("Uhrzeit nachher: ")]
        self.assertEqual(len(after), 1, texts)
        new_time = after[0][len("Uhrzeit nachher: "):]
        self.assertTrue([t for t in texts if t.startswith("Uhrzeit vorher : ")])
        records = self.records(ac)
        self.assertEqual(len(records), 1)
        self.assertRegex(records[0], r"^\d\d\.\d\d\.\d\d %s\r\n$" % re.escape(new_time))
        # The recorded time is the real time (AC's clock minus its 90 s lead).
        now = time.localtime()
        h, m, s = (int(x) for x in new_time.split(":"))
        real = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec
        self.assertLessEqual(abs((real - (h * 3600 + m * 60 + s)) % 86400), 30)
        line = "Uhr um 01:%02d Minuten zur\u00fcckgestellt" % (difference - 60)
        self.assertIn(line, ac.sysop_reports()[-1])
        self.assertNotIn("Uhr nicht gestellt", ac.log())

    def test_clock_difference_beyond_the_maximum_is_only_reported(self):
        ac, _, texts, difference = self.clock_call("UhrAbgleichMax := 60\n")
        self.assertFalse([t for t in texts if t.startswith("Uhrzeit nachher")], texts)
        self.assertEqual(self.records(ac), [])
        report = ac.sysop_reports()[-1]
        self.assertIn("Uhr nicht gestellt. Abweichung um 01:%02d Minuten." % (difference - 60),
                      report)
        self.assertNotIn("zur\u00fcckgestellt", report)


if __name__ == "__main__":
    unittest.main()
