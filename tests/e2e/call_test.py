"""Whole-program tests of one connection between two boxes on this machine.

Boxes AC and HB of examples/network.tln, each made with tlnet and vusk, each
running tolvara with a virtual modem on its own loopback port: HB waits for a
call (/e), AC calls HB. They hand-shake, move their packets both ways with lrzsz
through ZMODEM.BAT, hang up and distribute. A call to a box whose line nobody
answers costs its error percentage and is reported.
"""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import tolvara_binary, tool_binary  # noqa: E402
from e2e_test import BoxTest  # noqa: E402

SOURCE = os.environ.get("TOLVARA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NETWORK = os.path.join(SOURCE, "examples", "network.tln")
ZMODEM_BAT = os.path.join(SOURCE, "examples", "ZMODEM.BAT")
HB_PHONE = "0421-220815"

CONFIG = """\
ModemDa := TRUE
ModemPorts := 1
ModemPort := 0
ComPort := 1
Port0.Device := 'vmodem:127.0.0.1:{port}'
VModemConnect := 'CONNECT 38400'
{phone_book}
ModemInit1 := 'E1 V1 S0=0'
ConnectString4 := 'CONNECT 38400*'
ConnectBaud4 := 38400
ModemLog := TRUE
UhrStellen := 'NEIN'
{extra}
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class CallBox:
    """A box directory of the sample network made with tlnet and vusk."""

    def __init__(self, root, name, port, phone_book="", extra=""):
        self.name = name
        self.dir = os.path.join(root, name)
        self.net_dir = os.path.join(self.dir, "VUSK", "NET")
        os.makedirs(self.net_dir)
        tlnet, vusk = tool_binary("tlnet"), tool_binary("vusk")
        subprocess.run([tlnet, "build", NETWORK, name, self.net_dir], check=True,
                       capture_output=True)
        self.vusk(vusk, "init", "VUSK", plain=True)
        self.vusk(vusk, "user", "add", "Sysop", name)
        self.vusk(vusk, "group", "add", "TOLVARA.INFO")
        self.vusk_tool = vusk
        bat = os.path.join(self.net_dir, "ZMODEM.BAT")
        shutil.copy(ZMODEM_BAT, bat)
        os.chmod(bat, 0o755)
        with open(os.path.join(self.dir, "tolvara.cfg"), "w", encoding="cp437",
                  newline="\r\n") as f:
            f.write(CONFIG.format(port=port, phone_book=phone_book, extra=extra))

    def vusk(self, tool, *args, plain=False):
        cmd = [tool, *args] if plain else [tool, "--dir", "VUSK", *args]
        return subprocess.run(cmd, cwd=self.dir, check=True, capture_output=True).stdout

    def first_run(self):
        """The box's first export takes its base as already sent (a newly set up box
        does not flood the network with old mail): only what is posted later goes."""
        r = subprocess.run([tolvara_binary(), "Export"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           capture_output=True)
        assert r.returncode == 0, r.stdout.decode("cp437", "replace")

    def post(self, subject, text):
        self.vusk(self.vusk_tool, "post", "--from", "1", "--group", "TOLVARA.INFO",
                  "--subject", subject, "--text", text)

    def public_list(self):
        return self.vusk(self.vusk_tool, "list", "A").decode("cp437", "replace")

    def start(self, *args):
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        self.out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        return subprocess.Popen([tolvara_binary(), *args], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=self.out,
                                stderr=subprocess.STDOUT)

    def log(self):
        with open(os.path.join(self.net_dir, "Tolvara.Log"), "rb") as f:
            return f.read().decode("cp437")

    def wait_for_log(self, text, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if text in self.log():
                    return True
            except FileNotFoundError:
                pass
            time.sleep(0.2)
        return False

    def file(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read().decode("cp437")


def programs_there():
    return tool_binary("tlnet") and tool_binary("vusk") and shutil.which("sz") and \
        shutil.which("zip")


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class CallTest(BoxTest):
    def test_call_both_ways_between_two_boxes(self):
        port_ac, port_hb = free_port(), free_port()
        ac = CallBox(self.root, "AC", port_ac,
                     phone_book="VModem.Nummer.%s := '127.0.0.1:%d'" % (HB_PHONE, port_hb))
        hb = CallBox(self.root, "HB", port_hb)
        for box in (ac, hb):
            box.first_run()
        ac.post("Gruss aus Aachen", "Eine Mitteilung von AC nach HB")
        hb.post("Gruss aus Bremen", "Eine Mitteilung von HB nach AC")

        waiting = hb.start("/e")
        try:
            self.assertTrue(hb.wait_for_log("Erwarte einen/mehrere Anruf(e)"), hb.log())
            time.sleep(1)
            caller = ac.start("HB")
            self.assertEqual(caller.wait(timeout=150), 0, ac.log())
            self.assertEqual(waiting.wait(timeout=60), 0, hb.log())
        finally:
            for p in (waiting,):
                if p.poll() is None:
                    p.kill()

        a, h = ac.log(), hb.log()
        for text in ("Anwahl von VUSK HB,", "Warte auf CR,", " = 5 CRs,", "Init-Sequenz",
                     "Verbindung mit VUSK HB", "SendBlock: TRUE", "Error: 0",
                     "*** Anruf zu VUSK HB OK !", "Verbindungsreport: Anruf zur VUSK HB",
                     "Status:            Ok", "Fehlerkosten: 0%"):
            self.assertIn(text, a)
        for text in ("CONNECT: ", "Verbindung mit VUSK AC", "ReceiveBlock: TRUE",
                     "*** Anruf von VUSK AC OK !", "Verbindungsreport: Anruf von VUSK AC",
                     "Status:            Ok"):
            self.assertIn(text, h)

        # Each message went out in the packet and arrived in the other side's public
        # base in the same connection.
        self.assertIn("A1@AC Gruss aus Aachen -> HB", a)
        self.assertIn("A1@HB Gruss aus Bremen -> AC", h)
        self.assertIn("Gruss aus Bremen", ac.public_list())
        self.assertIn("Gruss aus Aachen", hb.public_list())

        # The report files: header, rule and one record each way.
        rule = "\u2500" * 55
        for box in (ac, hb):
            for name in ("TL-IN.LOG", "TL-OUT.LOG"):
                lines = box.file(name).split("\r\n")
                self.assertTrue(lines[0].startswith("Datum          Box"), name)
                self.assertEqual(lines[1], rule)
                self.assertIn(" Ok ", lines[2])
        self.assertIn(" HB ", ac.file("TL-OUT.LOG").split("\r\n")[2])
        self.assertIn(" AC ", hb.file("TL-IN.LOG").split("\r\n")[2])

        # The export files that were sent are gone.
        io = os.path.join(ac.net_dir, "IO")
        left = [n for n in os.listdir(io)] if os.path.isdir(io) else []
        self.assertFalse([n for n in left if n.upper().startswith("AC--HB--.") and
                          not n.upper().endswith(".ZIP")], left)

    def test_call_nobody_answers_costs_and_is_reported(self):
        port_ac = free_port()
        dead = free_port()  # nothing listens there
        ac = CallBox(self.root, "AC", port_ac,
                     phone_book="VModem.Nummer.%s := '127.0.0.1:%d'" % (HB_PHONE, dead),
                     extra="FehlerBusy := 60\nFehlerNoCarrier := 60\nCallDelay := 1\n")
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
