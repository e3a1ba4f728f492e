"""Whole-program tests of boxes that meet over TLS.

Boxes AC and HB of the sample network, keyed with `tlnet keygen` and their
fingerprints written into a copy of the network description: HB waits for a
call (/e), AC calls it, through a relay on loopback where a test needs to see or
touch the line. What crosses the line, what a damaged line does, who is refused,
a stranger flooding the line, and a real TLS client reaching a box.
"""
import os
import random
import socket
import string
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callbox import (HB_PHONE, CallBox, LineProxy, free_port, keyed_network,  # noqa: E402
                     make_key, phone_book, programs_there)
from e2e_test import BoxTest  # noqa: E402

PASSWORD = "Zq7Xw9Pk"
# Two tries, a second apart: a refused call ends the run soon.
SHORT_TRIES = "FehlerBusy := 60\nFehlerNoCarrier := 60\nCallDelay := 1\n"


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class TlsTest(BoxTest):
    def keys(self):
        """Key files made with tlnet keygen: name -> (file, fingerprint), for AC,
        HB, K2 and a stray key of no box."""
        if not hasattr(self, "_keys"):
            d = os.path.join(self._tmp.name, "keys")
            os.makedirs(d)
            self._keys = {}
            for name in ("AC", "HB", "K2", "stray"):
                f = os.path.join(d, name + ".KEY")
                self._keys[name] = (f, make_key(f))
        return self._keys

    def boxes(self, ac_key="AC", hb_key="HB", ac_sees=None, hb_sees=None, hb_name="HB",
              proxy=None, ac_extra=""):
        """AC and, at HB's number, box `hb_name`, each with its own copy of the
        network description: `ac_sees` / `hb_sees` map a box to the key file whose
        fingerprint its description carries (default: AC and HB their own). Each
        runs with the key file named by ac_key / hb_key (None: no key)."""
        keys = self.keys()
        nets = []
        for who, sees in (("ac", ac_sees), ("hb", hb_sees)):
            sees = sees or {"AC": "AC", "HB": "HB"}
            nets.append(keyed_network(os.path.join(self.root, who + ".tln"),
                                      {box: keys[k][1] for box, k in sees.items()}))
        port_ac, port_hb = free_port(), free_port()
        self.line = proxy(port_hb) if proxy else None
        pick = lambda k: keys[k][0] if k else None  # noqa: E731
        ac = CallBox(self.root, "AC", port_ac, network=nets[0], key=pick(ac_key),
                     phone_book=phone_book(HB_PHONE, self.line.port if self.line else port_hb),
                     extra="PasswordHB := '%s'\n%s" % (PASSWORD, ac_extra))
        hb = CallBox(self.root, hb_name, port_hb, network=nets[1], key=pick(hb_key),
                     extra="PasswordAC := '%s'\n" % PASSWORD)
        for box in (ac, hb):
            self.addCleanup(box.stop)
            box.first_run()
        return ac, hb

    def call(self, ac, hb, *args):
        """HB waits for calls, AC calls it; returns AC's exit code. HB is left
        running (a refused caller does not end its wait)."""
        hb.start("/e")
        self.assertTrue(hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), hb.log())
        time.sleep(1)
        return ac.start("HB", *args).wait(timeout=200)

    def test_nothing_of_a_call_crosses_in_clear(self):
        ac, hb = self.boxes(proxy=lambda port: LineProxy(port, record=True))
        ac.post("Betreff aus Aachen", "Ein vertraulicher Text von AC")
        hb.post("Betreff aus Bremen", "Ein vertraulicher Text von HB")
        self.assertEqual(self.call(ac, hb), 0, ac.log())
        self.assertEqual(hb.process.wait(timeout=60), 0, hb.log())
        self.assertIn("Betreff aus Aachen", hb.public_list())
        self.assertIn("Betreff aus Bremen", ac.public_list())
        # Each log names the far end's key after CONNECT.
        keys = self.keys()
        self.assertIn("Verbindung in TLS, Schluessel " + keys["HB"][1], ac.log())
        self.assertIn("Verbindung in TLS, Schluessel " + keys["AC"][1], hb.log())
        for way in ("up", "down"):
            line = bytes(self.line.record[way])
            self.assertGreater(len(line), 1000, way)
            self.assertEqual(line[0], 0x16, way)  # a TLS handshake, no call request
            for secret in (PASSWORD, "VMODEM", "vertraulicher", "Betreff aus", "g@i.p"):
                self.assertNotIn(secret.encode(), line, (way, secret))

    def test_a_damaged_byte_fails_the_call_and_the_next_call_delivers_once(self):
        # A packet of about 170 KB that zip cannot shrink (14 messages of random
        # letters): the byte flipped at 60 000 lies in the middle of its transfer.
        ac, hb = self.boxes(proxy=lambda port: LineProxy(port, flip=("up", 60000)))
        rnd = random.Random(21)
        subjects = ["Langer Text %d" % n for n in range(14)]
        for subject in subjects:
            text = os.path.join(self.root, "text.txt")
            with open(text, "w") as f:
                for _ in range(150):
                    f.write("".join(rnd.choice(string.ascii_letters) for _ in range(78)) + "\n")
            ac.post_file(subject, text)

        # The first call fails at the damaged record; AC calls again within its
        # run and the packet that stayed goes through, each message once.
        self.assertEqual(self.call(ac, hb), 0, ac.log())
        self.assertEqual(hb.process.wait(timeout=60), 0, hb.log())
        self.assertTrue(self.line.flipped)
        self.assertEqual(self.line.calls, 2)
        a = ac.log()
        self.assertRegex(a, r"vmodem: TLS read: .*bad record mac")
        self.assertRegex(a, r"OUT: .* -> Nicht Ok[\s\S]*\*\*\* Anruf zu VUSK HB OK !")
        got = hb.public_subjects()
        for subject in subjects:
            self.assertEqual(got.count(subject), 1, subject)

    def test_refused_callers_never_ring(self):
        both = {"AC": "AC", "HB": "HB"}
        # what is wrong: boxes() arguments, what AC logs, what the called box logs
        cases = [
            ("AC pins another key for HB than HB has",
             dict(ac_sees={"AC": "AC", "HB": "stray"}),
             "ist nicht der von " + HB_PHONE, "Fremder von 127.0.0.1"),
            ("K2, another box of the network, answers at HB's number",
             dict(hb_key="K2", hb_name="K2", hb_sees={"AC": "AC", "K2": "K2"}),
             "ist nicht der von " + HB_PHONE, "Fremder von 127.0.0.1"),
            ("AC has no key and calls plain", dict(ac_key=None, ac_sees={"HB": "HB"}),
             "", "abgewiesen: plain caller refused"),
            ("AC shows a key that is no box's",
             dict(ac_key="stray", ac_sees={"AC": "stray", "HB": "HB"}, hb_sees=both),
             "vmodem: " + HB_PHONE + ": TLS", "Fremder von 127.0.0.1 (Schluessel SHA256:"),
        ]
        for n, (what, setup, ac_says, hb_says) in enumerate(cases):
            with self.subTest(what):
                self.root = os.path.join(self._tmp.name, str(n))
                os.makedirs(self.root)
                ac, hb = self.boxes(ac_extra=SHORT_TRIES, **setup)
                self.call(ac, hb, "/t+1")
                self.assertIn("VUSK HB nicht erreicht!", ac.log())
                hb.kill()
                self.assertIn(ac_says, ac.log())
                self.assertNotIn("CONNECT", ac.log())
                self.assertIn(hb_says, hb.log())
                self.assertNotIn("CONNECT", hb.log())
                self.assertNotIn("RING", hb.modem_log())

    def test_a_key_of_another_box_cannot_log_in_as_the_caller(self):
        # K2's key is known to HB, so the call rings; its init block names AC.
        ac, hb = self.boxes(ac_key="K2", ac_sees={"AC": "K2", "HB": "HB"},
                            hb_sees={"AC": "AC", "HB": "HB", "K2": "K2"}, ac_extra=SHORT_TRIES)
        self.call(ac, hb, "/t+1")
        self.assertIn("VUSK HB nicht erreicht!", ac.log())
        hb.kill()
        self.assertRegex(hb.log(), r"Anrufer abgewiesen: Schluessel SHA256:[0-9a-f]{64} "
                                   r"gehoert VUSK K2, nicht VUSK AC")
        # HB's own init, with its password, never went out.
        self.assertNotIn("Init-Sequenz", hb.log())

    def test_a_neighbour_gets_through_while_a_stranger_floods_the_line(self):
        ac, hb = self.boxes()
        hb.start("/e")
        self.assertTrue(hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), hb.log())
        stop = threading.Event()
        flood = threading.Thread(target=_flood, args=(hb.port, stop), daemon=True)
        flood.start()
        self.addCleanup(stop.set)
        time.sleep(2)
        caller = ac.start("HB")
        self.assertEqual(caller.wait(timeout=200), 0, ac.log())
        self.assertEqual(hb.process.wait(timeout=60), 0, hb.log())
        stop.set()
        flood.join()
        self.assertIn("*** Anruf zu VUSK HB OK !", ac.log())
        self.assertRegex(hb.log(), r"vmodem: Fremder von 127\.0\.0\.2 .*abgewiesen")
        self.assertTrue(any("Fremde Anrufer von 127.0.0.2" in r for r in hb.sysop_reports()),
                        hb.sysop_reports())

    def test_the_mailbox_hands_a_tls_caller_to_tolvara_before_the_handshake(self):
        # The caller reads the taken-over box's init soon, before that box has
        # packed and greets again (as netsim's boxes do).
        ac, hb = self.boxes(ac_extra="InitToNetDelay := 500\n")
        from boxdir import tolvara_binary
        answer = subprocess.Popen(
            [hb.vusk_tool, "--dir", "VUSK", "answer", "--listen", "127.0.0.1:%d" % hb.port,
             "--tolvara", tolvara_binary(), "--wait", "60"],
            cwd=hb.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(answer.kill)
        time.sleep(0.5)
        self.assertEqual(ac.start("HB").wait(timeout=200), 0, ac.log())
        out = answer.communicate(timeout=120)[0].decode("utf-8", errors="replace")
        self.assertEqual(answer.returncode, 0, out)
        self.assertIn("TLS-Anruf", out)
        self.assertNotIn("BENUTZER", out)
        self.assertIn("*** Anruf zu VUSK HB OK !", ac.log())
        self.assertIn("CONNECT: \u00dcbernahme auf Modem 1", hb.log())
        self.assertIn("*** Anruf von VUSK AC OK !", hb.log())

    def test_openssl_s_client_with_a_box_key_reaches_the_line_protocol(self):
        ac, hb = self.boxes()
        key = self.keys()["AC"][0]
        cert = os.path.join(self.root, "ac.crt")
        subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=AC",
                        "-days", "1", "-out", cert], check=True, capture_output=True)
        hb.start("/e")
        self.assertTrue(hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), hb.log())
        # The box takes calls once its modem is on hook, a moment after its log
        # says it waits: a client refused before that tries again.
        seen = b""
        end = time.time() + 30
        while not seen and time.time() < end:
            client = subprocess.Popen(
                ["openssl", "s_client", "-quiet", "-tls1_3", "-connect",
                 "127.0.0.1:%d" % hb.port, "-cert", cert, "-key", key],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(client.kill)
            client.stdin.write(b"\0VMODEM CALL\r")
            client.stdin.flush()
            while b"\0VMODEM ANSWER\r" not in seen and time.time() < end:
                chunk = os.read(client.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
            if not seen:
                client.wait()
                time.sleep(0.5)
        self.assertIn(b"\0VMODEM ANSWER\r", seen)
        # After the answer the box greets its caller as it greets a neighbour.
        while seen.count(b"\r") < 6 and time.time() < end:
            seen += os.read(client.stdout.fileno(), 4096)
        self.assertIn(b"\r\r\r\r\r", seen)


def _flood(port, stop):
    """A stranger at 127.0.0.2: 200 connections held open (silent, garbage, half
    a TLS handshake), and new ones opened in a loop while the test runs."""
    hello = bytes.fromhex("16030100f4010000f00303") + bytes(32)  # a ClientHello's start
    held = []

    def connect(kind):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
            if kind == 1:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n" * 4)
            elif kind == 2:
                s.sendall(hello)
        except OSError:
            s.close()
            return None
        return s

    for i in range(200):
        s = connect(i % 3)
        if s:
            held.append(s)
    i = 0
    while not stop.is_set():
        s = connect(i % 3)
        i += 1
        if s:
            held.append(s)
        if len(held) > 400:
            for s in held[:100]:
                s.close()
            del held[:100]
    for s in held:
        s.close()


if __name__ == "__main__":
    unittest.main()
