"""Whole-program test of an exchange by handing packets over, without modems.

Three boxes of one net made with tlnet and vusk: AC at the top, HB below it, HB3
below HB; the net group TOLVARA.INFO is kept by all three. A user on AC posts
public messages; `tolvara EXPORT` on AC fills AC's export files for HB; they are
packed with zip as the packer does it, the archive is copied into HB's exchange
directory under the name the receiving step gives it, and `tolvara IMPORT` on HB
enters the messages and passes them on to HB3's export files (never back to AC).
A personal message from AC, read on HB, goes back to AC as a 'G' status record.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import tolvara_binary, tool_binary  # noqa: E402

NETWORK = """\
box 1 AC  -  0241-471100 "Aachen Centrum"
box 2 HB  AC 0421-220815 "Hansebox Bremen"
box 5 HB3 HB 0421-333033 "Bremen Drei"
netgroup 1 TOLVARA.INFO AC:1 HB:1 HB3:1
"""

PAR_SIZE = 80


def par_records(path):
    """(kind, msg_id, text_offset, text_length, subject, status) per record."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for i in range(len(data) // PAR_SIZE):
        r = data[i * PAR_SIZE:(i + 1) * PAR_SIZE]
        serial, box = struct.unpack_from("<HB", r, 3)
        offset, length = struct.unpack_from("<IH", r, 17)
        n = min(r[38], 30)
        out.append({"kind": chr(r[0]), "id": (serial, box), "offset": offset, "length": length,
                    "subject": r[39:39 + n].decode("cp437"), "status": chr(r[71]),
                    "recipient": struct.unpack_from("<h", r, 69)[0]})
    return out


def texts(vusk_dir, area):
    """{msg_id: text bytes} of an area ('ALLG' or 'PERS')."""
    recs = par_records(os.path.join(vusk_dir, "MSG-%s.PAR" % area))
    with open(os.path.join(vusk_dir, "MSG-%s.DAT" % area), "rb") as f:
        dat = f.read()
    return {r["id"]: dat[r["offset"]:r["offset"] + r["length"]] for r in recs
            if r["kind"] != "X"}


def net_records(path):
    """(kind, msg_id) of the 48-byte records of a packet's .par."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    return [(chr(data[i]), struct.unpack_from("<HB", data, i + 1))
            for i in range(0, len(data) - 47, 48)]


def net_record(kind, serial, box, subject, group, offset, length, dist=3):
    """A 48-byte packet record as the layout has it."""
    raw = subject.encode("cp437")[:30]
    return (kind.encode() + struct.pack("<HB", serial, box) + bytes([len(raw)]) + raw +
            bytes(30 - len(raw)) + struct.pack("<HB", 0, group) +
            struct.pack("<IH", offset, length) + bytes(3) + bytes([dist]))


class ExchangeBox:
    def __init__(self, root, name):
        self.name = name
        self.dir = os.path.join(root, name)
        self.vusk_dir = os.path.join(self.dir, "VUSK")
        self.net_dir = os.path.join(self.vusk_dir, "NET")
        self.io_dir = os.path.join(self.net_dir, "IO")
        os.makedirs(self.io_dir)
        desc = os.path.join(root, "network.tln")
        subprocess.run([tool_binary("tlnet"), "build", desc, name, self.net_dir], check=True,
                       capture_output=True)
        self.vusk("init", "VUSK", plain=True)
        self.vusk("group", "add", "TOLVARA.INFO")
        with open(os.path.join(self.dir, "tolvara.cfg"), "w", encoding="cp437",
                  newline="\r\n") as f:
            f.write("UhrStellen := 'NEIN'\n")

    def vusk(self, *args, plain=False):
        cmd = [tool_binary("vusk"), *args] if plain else [tool_binary("vusk"), "--dir", "VUSK", *args]
        r = subprocess.run(cmd, cwd=self.dir, capture_output=True)
        if r.returncode != 0:
            raise AssertionError("vusk %s: %s" % (args, r.stderr.decode("utf-8", "replace")))
        return r.stdout.decode("utf-8", "replace")

    def tolvara(self, *args):
        r = subprocess.run([tolvara_binary(), *args], cwd=self.dir, capture_output=True,
                           timeout=120, input=b"")
        if r.returncode != 0:
            raise AssertionError("tolvara %s ended with %d: %s" % (
                args, r.returncode, r.stderr.decode("utf-8", "replace")))
        return r

    def log(self):
        with open(os.path.join(self.net_dir, "Tolvara.Log"), "rb") as f:
            return f.read().decode("cp437")

    def age_baselines(self):
        """The .NET copies an hour older, so the next export sees every change
        even within the same two seconds (file times have 2-second steps)."""
        past = time.time() - 3600
        for n in ("MSG-ALLG.NET", "MSG-PERS.NET"):
            p = os.path.join(self.vusk_dir, n)
            if os.path.exists(p):
                os.utime(p, (past, past))

    def pack(self, base):
        """The packet for a link as the packer makes it: zip -j PACKET BASE.*"""
        members = [m for m in os.listdir(self.io_dir)
                   if m.startswith(base + ".") and not m.upper().endswith(".ZIP")]
        subprocess.run(["zip", "-q", "-j", base + ".ZIP", *sorted(members)], cwd=self.io_dir,
                       check=True)
        return os.path.join(self.io_dir, base + ".ZIP")


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class ExchangeTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-exchange-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.ac = ExchangeBox(self.root, "AC")
        self.hb = ExchangeBox(self.root, "HB")
        # Names as the mailbox program stores them: in capitals.
        self.ac.vusk("user", "add", "EVA", "KUHN")
        self.hb.vusk("user", "add", "SYSOP", "HB")
        self.hb.vusk("user", "add", "MAX", "MEIER")
        # The first export of a box only makes its baselines.
        self.ac.tolvara("EXPORT")
        self.hb.tolvara("EXPORT")
        self.ac.age_baselines()
        self.hb.age_baselines()

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def hand_over(self, sender, receiver):
        """Pack the sender's packet for the receiver and put it into the
        receiver's exchange directory under the received packet's name."""
        base = "%s%s" % ((sender.name + "---")[:4], (receiver.name + "---")[:4])
        archive = sender.pack(base)
        shutil.copy(archive, os.path.join(receiver.io_dir, base + ".ZIP"))
        return base

    def test_public_messages_travel_once_and_status_comes_back(self):
        bodies = ["Erste Nachricht\r", "Zweite Zeile eins\rZeile zwei\r", "Dritte mit Umlauten: äöü ß\r"]
        for i, body in enumerate(bodies):
            self.ac.vusk("post", "--from", "1", "--group", "TOLVARA.INFO",
                         "--subject", "Test %d" % (i + 1), "--text", body)
        self.ac.vusk("post", "--from", "1", "--to", "Max Meier @ HB", "--subject", "Hallo Max",
                     "--text", "Wie geht es?")
        self.ac.tolvara("EXPORT")
        sent = net_records(os.path.join(self.ac.io_dir, "AC--HB--.par"))
        # Besides the messages the export sends configuration records ('F').
        self.assertEqual(sorted(k for k, _ in sent if k != "F"), ["A", "A", "A", "P"])

        self.hand_over(self.ac, self.hb)
        self.hb.tolvara("IMPORT")
        listing = self.hb.vusk("list", "A")
        for i in range(3):
            self.assertIn("Test %d" % (i + 1), listing)
        ac_texts = texts(self.ac.vusk_dir, "ALLG")
        hb_texts = texts(self.hb.vusk_dir, "ALLG")
        self.assertEqual(len(hb_texts), 3)
        for msg_id, text in ac_texts.items():
            self.assertEqual(hb_texts[msg_id], text)  # byte-identical
        # The archive is kept under the $$$$ name; the packet files are gone.
        left = sorted(os.listdir(self.hb.io_dir))
        self.assertIn("AC--$$$$.ZIP", left)
        self.assertFalse(any(n.lower().startswith("ac--hb--") for n in left), left)

        # Passed on to HB3, never back to AC.
        to_hb3 = net_records(os.path.join(self.hb.io_dir, "HB--HB3-.par"))
        self.assertEqual(sorted(i for k, i in to_hb3 if k == "A"), sorted(ac_texts))
        back = net_records(os.path.join(self.hb.io_dir, "HB--AC--.par"))
        self.assertFalse(any(i in ac_texts for _, i in back))

        # The same packet again: nothing entered, "schon da." in the log.
        self.hand_over(self.ac, self.hb)
        self.hb.tolvara("IMPORT")
        self.assertEqual(len(texts(self.hb.vusk_dir, "ALLG")), 3)
        self.assertIn("schon da.", self.hb.log())
        to_hb3 = net_records(os.path.join(self.hb.io_dir, "HB--HB3-.par"))
        self.assertEqual(len([k for k, _ in to_hb3 if k == "A"]), 3)

        # The personal message is read on HB; HB's export sends 'G' back to AC.
        pers = par_records(os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR"))
        from_ac = [n for n, r in enumerate(pers, 1) if r["id"][1] == 1]  # written on AC
        self.assertEqual(len(from_ac), 1)
        self.assertEqual(pers[from_ac[0] - 1]["status"], "N")
        self.hb.vusk("mark-read", str(from_ac[0]))
        self.hb.tolvara("EXPORT")
        sta = os.path.join(self.hb.io_dir, "HB--AC--.sta")
        with open(sta, "rb") as f:
            status = f.read()
        self.assertEqual(len(status) % 16, 0)
        self.assertIn(b"G", status[5::16])
        self.hand_over(self.hb, self.ac)
        self.ac.tolvara("IMPORT")
        ac_pers = [r for r in par_records(os.path.join(self.ac.vusk_dir, "MSG-PERS.PAR"))
                   if r["subject"] == "Hallo Max"]
        self.assertEqual([r["status"] for r in ac_pers], ["G"])

    def test_user_added_in_mixed_case_receives_network_mail(self):
        """vusk stores names in capitals as the mailbox program does, so the
        upper-cased address finds the user (umlauts by the code page)."""
        self.assertIn("User 3: JÖRG WEIß", self.hb.vusk("user", "add", "Jörg", "Weiß"))
        self.assertIn("JÖRG WEIß", self.hb.vusk("user", "list"))
        self.ac.vusk("post", "--from", "1", "--to", "Jörg Weiß @ HB", "--subject", "Hallo Jörg",
                     "--text", "Angekommen?")
        self.ac.tolvara("EXPORT")
        self.hand_over(self.ac, self.hb)
        self.hb.tolvara("IMPORT")
        got = [r for r in par_records(os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR"))
               if r["subject"] == "Hallo Jörg"]
        self.assertEqual([r["recipient"] for r in got], [3], self.hb.log())
        self.assertNotIn("NICHT zustellbar", self.hb.log())

    def test_damaged_packet_is_read_around(self):
        """A leftover bare packet from AC with damaged records: each is skipped
        with its message, the good ones are entered, the files are removed."""
        good = "VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\rGut\r".encode("cp437")
        long_text = b"VON: EVA KUHN @ AC\r\r" + b"x" * 20000
        junk = b"#!\x01\x02 kein Kopf"
        dat = good + long_text + junk
        par = b"".join([
            net_record("A", 1, 1, "Gut", 1, 0, len(good)),
            net_record("Q", 2, 1, "Art Q", 1, 0, len(good)),
            net_record("A", 3, 1, "Hinter dem Ende", 1, 1000000, 10),
            net_record("A", 4, 1, "Lang", 1, len(good), 20000),
            net_record("A", 5, 1, "Muell", 1, len(good) + len(long_text), len(junk)),
        ]) + net_record("A", 6, 1, "Abgeschnitten", 1, 0, len(good))[:20]
        base = os.path.join(self.hb.io_dir, "AC--HB--")
        for ext, data in ((".par", par), (".dat", dat)):
            with open(base + ext, "wb") as f:
                f.write(data)
        self.hb.tolvara("IMPORT")
        log = self.hb.log()
        for text in ("Altes AC--HB--.par gefunden. Wird importiert.",
                     "Müllparameter Q     2@AC      ",
                     "Lesefehler A     3@AC      ",
                     "<Länge 20000 gekappt>",
                     "Mülldaten: #!<1><2> kein Kopf",
                     "AC--HB--.PAR: 20 Bytes am Ende abgeschnitten, ignoriert."):
            self.assertIn(text, log)
        entered = texts(self.hb.vusk_dir, "ALLG")
        self.assertEqual(sorted(entered), [(1, 1), (4, 1)])
        self.assertEqual(entered[(1, 1)], good)
        self.assertEqual(len(entered[(4, 1)]), 16383)
        self.assertFalse(any(n.lower().startswith("ac--hb--") for n in os.listdir(self.hb.io_dir)))
        # HB3 still gets what was entered.
        to_hb3 = net_records(os.path.join(self.hb.io_dir, "HB--HB3-.par"))
        self.assertEqual(sorted(i for k, i in to_hb3 if k == "A"), [(1, 1), (4, 1)])

    def test_control_characters_from_a_packet_are_shown_escaped(self):
        """A subject with a line feed, a window title and a clear-screen, and a
        personal message whose VON line carries an escape: the log and the
        screen show them as ^X, no line of the log comes from the subject, and
        the message base keeps the bytes as they came."""
        subject = "A\n12:00:01>X\x1b]0;T\x07\x1b[2J\xfcy"
        pub = "VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\rText\r".encode("cp437")
        pers = "VON: EVA\x1b[2J KUHN @ AC\rAN: MAX MEIER @ HB\r\rPrivat\r".encode("cp437")
        par = (net_record("A", 1, 1, subject, 1, 0, len(pub)) +
               net_record("P", 2, 1, "Privat", 0, len(pub), len(pers)))
        base = os.path.join(self.hb.io_dir, "AC--HB--")
        for ext, data in ((".par", par), (".dat", pub + pers)):
            with open(base + ext, "wb") as f:
                f.write(data)
        r = self.hb.tolvara("IMPORT")
        log = self.hb.log()
        self.assertIn("A^J12:00:01>X^[]0;T^G^[[2Jüy", log)
        self.assertIn("Von: EVA^[[2J KUHN @ AC an: MAX MEIER @ HB", log)
        self.assertFalse([l for l in log.split("\r\n") if l.startswith("12:00:01>")])
        for raw in (b"\x1b]0;", b"\x1b[2J", b"\x07"):
            self.assertNotIn(raw, r.stdout)
            self.assertNotIn(raw, log.encode("cp437"))
        self.assertIn("A^J12:00:01>X^[]0;T^G^[[2Jüy", r.stdout.decode("utf-8", "replace"))
        stored = [x for x in par_records(os.path.join(self.hb.vusk_dir, "MSG-ALLG.PAR"))
                  if x["id"] == (1, 1)]
        self.assertEqual(stored[0]["subject"], subject)
        self.assertTrue([t for t in texts(self.hb.vusk_dir, "PERS").values()
                         if b"EVA\x1b[2J KUHN" in t])


if __name__ == "__main__":
    unittest.main()
