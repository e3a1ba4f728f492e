"""Whole-program tests of one connection between two boxes on this machine.

Boxes AC and HB of examples/network.tln, each made with tlnet and vusk, each
running tolvara with a virtual modem on its own loopback port: HB waits for a
call (/e), AC calls HB. They hand-shake, move their packets both ways with lrzsz
through ZMODEM.BAT, hang up and distribute. A call to a box whose line nobody
answers costs its error percentage and is reported.
"""
import os
import re
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callbox import HB_PHONE, CallBox, free_port, programs_there  # noqa: E402
from e2e_test import BoxTest  # noqa: E402


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class CallTest(BoxTest):
    def call_with_mail_both_ways(self, ac_extra="", hb_extra="", before_call=None):
        """AC and HB each post a public message; HB waits for calls (/e), AC calls
        HB; both runs must end with 0. `before_call(ac, hb)` runs after the posts.
        Returns the two boxes."""
        port_ac, port_hb = free_port(), free_port()
        ac = CallBox(self.root, "AC", port_ac, extra=ac_extra,
                     phone_book="VModem.Nummer.%s := '127.0.0.1:%d'" % (HB_PHONE, port_hb))
        hb = CallBox(self.root, "HB", port_hb, extra=hb_extra)
        for box in (ac, hb):
            self.addCleanup(box.stop)
            box.first_run()
        ac.post("Gruss aus Aachen", "Eine Mitteilung von AC nach HB")
        hb.post("Gruss aus Bremen", "Eine Mitteilung von HB nach AC")
        if before_call:
            before_call(ac, hb)

        waiting = hb.start("/e")
        self.assertTrue(hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), hb.log())
        time.sleep(1)
        caller = ac.start("HB")
        self.assertEqual(caller.wait(timeout=150), 0, ac.log())
        self.assertEqual(waiting.wait(timeout=60), 0, hb.log())
        return ac, hb

    def test_call_both_ways_between_two_boxes(self):
        ac, hb = self.call_with_mail_both_ways()

        # The whole connection on each side, in this order (stamps left out;
        # a control block that needed a second try shows "Nichts" or "Nak" first;
        # the dial line gets a dot for every second the answer takes).
        clock = r"\d\d:\d\d:\d\d"
        received = r"\nReceiveBlock: (?:\n?(?:Nichts|Nak))*\n?TRUE\n"
        sent = r"\nSendBlock: TRUE\n"
        self.assertLogSequence(ac, [
            r"\nAnwahl von VUSK HB,\.*\n", r"\nCONNECT: 384\n",
            r"\nWarte auf CR,CRCRCRCRCR = 5 CRs,Init-Sequenz\n",
            r"\nVerbindung mit VUSK HB, Tolvara Version 2\.60\n",
            sent, received, r"\nUhrzeit in AC: %s, in HB: %s\n" % (clock, clock), sent, received,
            r"\nSend: \S+/IO/AC--HB--\.ZIP\n", r"\nOUT: +[\d.]+ KB, +\d+ cps -> Ok\n",
            r"\nError: 0\n", received, sent,
            r"\nReceive: \S+/IO/HB--AC--\.ZIP\n", r"\nIN: +[\d.]+ KB, +\d+ cps -> Ok\n",
            r"\nError: 0\n", r"\n\*\*\* Anruf zu VUSK HB OK !\n", r"\nFehlerkosten: 0%\n",
            r"\nVerbindungsreport: Anruf zur VUSK HB\n", r"\nDauer: +\d+ Sekunden\n",
            r"\nGesendet: +[\d.]+ KB, \d+ cps\n", r"\nEmpfangen: +[\d.]+ KB, \d+ cps\n",
            r"\nStatus:            Ok\n"])
        self.assertLogSequence(hb, [
            r"\nErwarte einen/mehrere Anruf\(e\)\n", r"\nCONNECT: 384\n",
            r"\nCRs,Verbindung mit VUSK AC, Tolvara Version 2\.60\n", r"\nInit-Sequenz\n",
            received, sent, r"\nUhrzeit in HB: %s, in AC: %s\n" % (clock, clock), received, sent,
            r"\nReceive: \S+/IO/AC--HB--\.ZIP\n", r"\nIN: +[\d.]+ KB, +\d+ cps -> Ok\n",
            r"\nError: 0\n", sent, received,
            r"\nSend: \S+/IO/HB--AC--\.ZIP\n", r"\nOUT: +[\d.]+ KB, +\d+ cps -> Ok\n",
            r"\nError: 0\n", r"\n\*\*\* Anruf von VUSK AC OK !\n",
            r"\nVerbindungsreport: Anruf von VUSK AC\n", r"\nDauer: +\d+ Sekunden\n",
            r"\nEmpfangen: +[\d.]+ KB, \d+ cps\n", r"\nGesendet: +[\d.]+ KB, \d+ cps\n",
            r"\nStatus:            Ok\n"])
        a, h = ac.log(), hb.log()

        # Each message went out in the packet and arrived in the other side's public
        # base in the same connection.
        self.assertIn("A1@AC Gruss aus Aachen -> HB", a)
        self.assertIn("A1@HB Gruss aus Bremen -> AC", h)
        self.assertIn("Gruss aus Bremen", ac.public_list())
        self.assertIn("Gruss aus Aachen", hb.public_list())

        # The report files: header, rule and one record each way.
        rule = "\u2500" * 55
        for box, peer in ((ac, "HB"), (hb, "AC")):
            for name in ("TL-IN.LOG", "TL-OUT.LOG"):
                lines = box.file(name).split("\r\n")
                self.assertEqual(lines[0],
                                 "Datum          Box      Ergebnis       Secs  Recs   cps")
                self.assertEqual(lines[1], rule)
                self.assertRegex(lines[2], r"^\d\d\.\d\d\.\d\d \d\d:\d\d %s       Ok           "
                                 r"[ \d]{5}\d[ \d]{5}\d[ \d]{5}\d$" % peer, name)
                self.assertEqual(lines[3:], [""], name)

        # The export files that were sent are gone; those of the other links stay.
        for box, sent_to, other in ((ac, "AC--HB--", "AC--K2--"), (hb, "HB--AC--", "HB--OL--")):
            left = box.io_files()
            self.assertFalse([n for n in left if n.startswith(sent_to + ".") and
                              not n.upper().endswith(".ZIP")], left)
            self.assertIn(other + ".par", left)

    def test_protocol_both_ways_at_once_runs_one_way_after_the_other(self):
        """ZMODEM.BAT (lrzsz) has no both-ways mode: a link with protocol H is
        announced at start-up and its call sends, then receives."""
        ac, hb = self.call_with_mail_both_ways(ac_extra="Protokoll.HB := 'H'",
                                               hb_extra="Protokoll.AC := 'H'")

        note = ("Protokoll beider Richtungen zugleich bei %s (H): ZMODEM.BAT kann das nicht, "
                "es wird nacheinander übertragen.")
        for box, peer in ((ac, "HB"), (hb, "AC")):
            log = box.log()
            self.assertIn(note % peer, log)
            with open(os.path.join(box.dir, "TOLVARA.Req"), encoding="cp437") as f:
                self.assertIn(note % peer, f.read())
            self.assertNotIn("& Receive:", log)
        self.assertLogSequence(ac, [r"\nSend: \S+/IO/AC--HB--\.ZIP\n", r"\nError: 0\n",
                                    r"\nReceive: \S+/IO/HB--AC--\.ZIP\n", r"\nError: 0\n",
                                    r"\n\*\*\* Anruf zu VUSK HB OK !\n"])
        self.assertIn("Gruss aus Bremen", ac.public_list())
        self.assertIn("Gruss aus Aachen", hb.public_list())

    def test_full_area_at_the_receiver_ends_no_run(self):
        def fill_hb(_, hb):
            # HB's public area full: deleted headers after its own post.
            par = os.path.join(hb.dir, "VUSK", "MSG-ALLG.PAR")
            have = os.path.getsize(par) // 80
            with open(par, "ab") as f:
                for nr in range(have + 1, 65534 + 1):
                    f.write(b"X" + struct.pack("<H", nr) + bytes(77))
            for n in os.listdir(os.path.join(hb.dir, "VUSK")):
                if n.upper().endswith(".IDX"):
                    os.remove(os.path.join(hb.dir, "VUSK", n))

        ac, hb = self.call_with_mail_both_ways(before_call=fill_hb)
        # Both runs ended normally (checked by the helper); AC's message went on
        # to HB's links below and waits for room at HB itself.
        h = hb.log()
        self.assertIn("A1@AC Gruss aus Aachen -> HB3 OL wartet", h)
        self.assertEqual(h.count("MSG-ALLG.PAR ist voll (65534 Msgs)"), 1, h)
        self.assertIn("Gruss aus Bremen", ac.public_list())
        self.assertNotIn("Gruss aus Aachen", hb.public_list())

    def assertLogSequence(self, box, patterns):
        """The patterns match Tolvara.Log (without stamps) one after the other."""
        text = "\n" + "\n".join(box.log_texts())
        at = 0
        for p in patterns:
            m = re.compile(p).search(text, at)
            self.assertIsNotNone(m, "%s: %r not found after\n%s" %
                                 (box.name, p, text[at:at + 3000]))
            at = m.end() - 1  # the line end belongs to the next pattern too

    def test_call_nobody_answers_costs_and_is_reported(self):
        port_ac = free_port()
        dead = free_port()  # nothing listens there
        ac = CallBox(self.root, "AC", port_ac,
                     phone_book="VModem.Nummer.%s := '127.0.0.1:%d'" % (HB_PHONE, dead),
                     extra="FehlerBusy := 60\nFehlerNoCarrier := 60\nCallDelay := 1\n")
        self.addCleanup(ac.stop)
        caller = ac.start("HB", "/t+2")
        caller.wait(timeout=200)
        a = ac.log()
        self.assertIn("Anwahl von VUSK HB,", a)
        self.assertIn("Anruf-Err: ", a)
        self.assertIn("Fehlerkosten: 60%", a)
        self.assertIn("Fehlerkosten: 120%", a)
        self.assertIn("VUSK HB nicht erreicht!", a)


if __name__ == "__main__":
    unittest.main()
