"""Whole-program tests of personal mail routing, received file records and the
statistics files, with packets handed over between boxes as in exchange_test.py.

Three boxes of one net made with tlnet and vusk: HH at the root, BRE below it,
OL (the leaf) below BRE. Users write with `vusk post`; `tolvara EXPORT` fills
the export files of a box; the packet is packed with zip and copied into the
next box's exchange directory under the name the receiving side expects; the
sent files are removed as after a transfer; `tolvara IMPORT` distributes it.
What the boxes did is read back with vusk (list, read, packet) and by decoding
the files independently.
"""
import datetime
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange_test as ex  # noqa: E402  (its helpers; its tests are not run here)
from boxdir import tool_binary  # noqa: E402

NETWORK = """\
box 1 HH  -   040-111111  "Hamburg Hafen"
box 2 BRE HH  0421-222222 "Bremen Mitte"
box 3 OL  BRE 0441-333333 "Oldenburg Land"
netgroup 1 TOLVARA.INFO HH:1 BRE:1 OL:1
"""
HH, BRE, OL = 1, 2, 3

NET_PAR_SIZE = 48
STATUS_SIZE = 16
MSG_STATS_SIZE = 2759
GROUP_STATS_SIZE = 3074


def day_number(d):
    """Day 1 is 1 January 1978."""
    return (d - datetime.date(1977, 12, 31)).days


def packet_targets(path):
    """(kind, subject, byte 37) of each 48-byte record of a packet's .par."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for i in range(0, len(data) - NET_PAR_SIZE + 1, NET_PAR_SIZE):
        n = min(data[i + 4], 30)
        out.append((chr(data[i]), data[i + 5:i + 5 + n].decode("cp437"), data[i + 37]))
    return out


def file_record(name, data, target=1, day=17000, box=OL):
    """A 48-byte 'F' record: MsgId = (sending day, sending box), the file name
    as subject, byte 37 the target; its text at offset 0 of the .dat."""
    raw = name.encode("cp437")
    return (b"F" + struct.pack("<HB", day, box) + bytes([len(raw)]) + raw + bytes(30 - len(raw)) +
            struct.pack("<HB", 0, target) + struct.pack("<IH", 0, len(data)) + bytes(4))


def tree_files(root):
    """Every file and directory below root, relative, with each file's bytes."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root) + "/"] = None
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def personal_list(box):
    """`vusk list P` as dicts: nr, id, sender, recipient, status, subject."""
    out = []
    for line in box.vusk("list", "P").splitlines()[1:]:
        w = line.split(None, 9)
        out.append({"nr": int(w[0]), "id": w[2], "sender": int(w[5]), "recipient": int(w[6]),
                    "status": w[7], "subject": w[9] if len(w) > 9 else ""})
    return out


def last_sysop_report(box):
    """The text of the newest "Tolvara-Report" message, read with vusk."""
    nrs = [m["nr"] for m in personal_list(box) if m["subject"] == "Tolvara-Report"]
    return box.vusk("read", "P", str(nrs[-1]))


class Net:
    """The three boxes, each made and given its baselines."""

    def __init__(self, root):
        self.root = root
        with open(os.path.join(root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.hh = ex.ExchangeBox(root, "HH")
        self.bre = ex.ExchangeBox(root, "BRE")
        self.ol = ex.ExchangeBox(root, "OL")
        self.hh.vusk("user", "add", "KARL", "WEBER")
        self.ol.vusk("user", "add", "ANNA", "BERG")
        for b in (self.hh, self.bre, self.ol):
            b.tolvara("EXPORT")  # the first export only makes the baselines

    @staticmethod
    def export(box):
        box.age_baselines()
        box.tolvara("EXPORT")

    @staticmethod
    def send(sender, receiver):
        """The packet from sender to receiver handed over and distributed; the
        sender's packet files are gone afterwards, as after a transfer."""
        base = ex.ExchangeTest.hand_over(None, sender, receiver)
        for n in os.listdir(sender.io_dir):
            if n.startswith(base + "."):
                os.remove(os.path.join(sender.io_dir, n))
        receiver.tolvara("IMPORT")


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class RoutingTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-routing-")
        self.net = Net(self.root)

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def test_build_all_gives_each_box_its_own_build(self):
        out = os.path.join(self.root, "all")
        subprocess.run([tool_binary("tlnet"), "build-all", os.path.join(self.root, "network.tln"),
                        out], check=True, capture_output=True)
        for b in (self.net.hh, self.net.bre, self.net.ol):
            with open(os.path.join(out, b.name, "NET-ALL.DAT"), "rb") as f:
                built = f.read()
            with open(os.path.join(b.net_dir, "NET-ALL.DAT"), "rb") as f:
                self.assertEqual(f.read(), built, b.name)

    def test_personal_mail_from_leaf_to_root_with_bounce_and_unknown_box(self):
        hh, bre, ol = self.net.hh, self.net.bre, self.net.ol
        ol.vusk("post", "--from", "1", "--to", "Karl Weber @ HH", "--subject", "Hallo Karl",
                "--text", "Wie geht es?")
        ol.vusk("post", "--from", "1", "--to", "Otto Nemo @ HH", "--subject", "An Otto",
                "--text", "Kennst du mich?")
        ol.vusk("post", "--from", "1", "--to", "Ida Irgend @ NIRGENDS", "--subject", "Ins Leere",
                "--text", "Niemand da")
        written = ex.texts(ol.vusk_dir, "PERS")
        Net.export(ol)

        # Both mails for HH leave toward BRE with HH as their box; the one for an
        # unknown box stays, and OL's sysop hears of it.
        sent = [(s, t) for k, s, t in packet_targets(os.path.join(ol.io_dir, "OL--BRE-.par"))
                if k == "P"]
        self.assertEqual(sent, [("Hallo Karl", HH), ("An Otto", HH)])
        self.assertIn("PM an Ida Irgend @ NIRGENDS: NICHT zustellbar!", last_sysop_report(ol))
        # Only the mail written for elsewhere is exported: the sysop report of the
        # first run is not.
        self.assertEqual(ol.log().count("keine Verbindung zu Adressat-Box!"), 1)
        self.assertEqual({m["subject"]: m["status"] for m in personal_list(ol)
                          if m["sender"] == 1},
                         {"Hallo Karl": "M", "An Otto": "M", "Ins Leere": "N"})

        # BRE only passes them on.
        Net.send(ol, bre)
        self.assertFalse([m for m in personal_list(bre) if m["subject"] != "Tolvara-Report"])
        self.assertEqual([(s, t) for k, s, t in
                          packet_targets(os.path.join(bre.io_dir, "BRE-HH--.par")) if k == "P"],
                         [("Hallo Karl", HH), ("An Otto", HH)])

        # HH: Karl gets his mail, byte for byte; Otto is unknown, so a bounce
        # goes back toward OL.
        Net.send(bre, hh)
        karl = [m for m in personal_list(hh) if m["subject"] == "Hallo Karl"]
        self.assertEqual(len(karl), 1)
        self.assertEqual((karl[0]["id"], karl[0]["sender"], karl[0]["recipient"],
                          karl[0]["status"]), ("2@OL", -2, 1, "N"))
        self.assertEqual(ex.texts(hh.vusk_dir, "PERS")[(2, OL)], written[(2, OL)])
        self.assertFalse([m for m in personal_list(hh) if m["subject"] == "An Otto"])
        self.assertIn("an: Otto Nemo @ HH -> (User#0)  Bounce -> BRE", hh.log())

        # Back down: the bounce (and the arrival status of Karl's mail) reach OL.
        Net.export(hh)
        Net.send(hh, bre)
        Net.send(bre, ol)
        mails = {m["subject"]: m for m in personal_list(ol) if m["sender"] == 1}
        bounces = [m for m in personal_list(ol) if m["id"].endswith("@HH")]
        self.assertEqual(len(bounces), 1)
        bounce = bounces[0]
        self.assertEqual((bounce["subject"], bounce["recipient"], bounce["sender"]),
                         ("An Otto", 1, -2))
        read = ol.vusk("read", "P", str(bounce["nr"]))
        self.assertIn("Antwort auf 3@OL (Msg %d)" % mails["An Otto"]["nr"], read)
        text = [t for t in ex.texts(ol.vusk_dir, "PERS").items() if t[0][1] == HH][0][1]
        lines = text.decode("cp437").split("\r")
        self.assertEqual(lines[-1], "")  # every line ends with CR
        lines = lines[:-1]
        self.assertEqual(len(lines), 5, lines)
        self.assertRegex(lines[0], r"^Von: Tolvara @ HH \((Mo|Di|Mi|Do|Fr|Sa|So), "
                                   r"\d\d\.\d\d\.\d\d \d\d:\d\d\)$")
        self.assertEqual(lines[1:], ["An : ANNA BERG @ OL", "",
                                     "Empfänger Otto Nemo @ HH unbekannt!",
                                     "User Otto Nemo @ HH unknown!"])
        # The bounce answers Otto's mail; Karl's mail has arrived.
        self.assertEqual(mails["An Otto"]["status"], "B")
        self.assertEqual(mails["Hallo Karl"]["status"], "A")

        # The same packet once more at HH: Karl's mail is there already.
        shutil.copy(os.path.join(hh.io_dir, "BRE-$$$$.ZIP"),
                    os.path.join(hh.io_dir, "BRE-HH--.ZIP"))
        hh.tolvara("IMPORT")
        self.assertIn("an: Karl Weber @ HH -> (User#1) schon da.", hh.log())
        self.assertEqual(len([m for m in personal_list(hh) if m["subject"] == "Hallo Karl"]), 1)

    def test_unresolved_mail_is_reported_where_it_cannot_go(self):
        """A sender that left the box open (byte 37 = 0): BRE resolves the
        address itself and reports an unknown box to its sysop."""
        bre = self.net.bre
        text = "VON: ANNA BERG @ OL\rAN: Ida Irgend @ NIRGENDS\r\rNiemand da\r".encode("cp437")
        base = os.path.join(bre.io_dir, "OL--BRE-")
        with open(base + ".par", "wb") as f:
            f.write(ex.net_record("P", 900, OL, "Ins Leere", 0, 0, len(text), dist=0))
        with open(base + ".dat", "wb") as f:
            f.write(text)
        bre.tolvara("IMPORT")
        self.assertIn("an: Ida Irgend @ NIRGENDS ->  = #0", bre.log())
        self.assertIn("PM an Ida Irgend @ NIRGENDS: NICHT zustellbar!", last_sysop_report(bre))
        to_hh = os.path.join(bre.io_dir, "BRE-HH--.par")
        if os.path.exists(to_hh):
            self.assertNotIn("P", [k for k, _, _ in packet_targets(to_hh)])


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class ReceivedFileNamesTest(unittest.TestCase):
    """File records from a neighbour name the file they write. A name with a
    path, or a net group record without a valid number, writes nothing."""

    BAD = ["../x", "NETGRP.999", "NETGRP.1/../../x", "../../etc/x.EXP", "..\\..\\x.INF",
           "/tmp/x.EXP", "CON.EXP"]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-files-")
        self.net = Net(self.root)

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def import_file_records(self, bre, records):
        """File records of (name, data) as OL's packet for BRE, left in BRE's
        exchange directory and imported; returns the tree's files before."""
        par, dat = b"", b""
        for n, data in records:
            r = bytearray(file_record(n, data))
            struct.pack_into("<I", r, 38, len(dat))
            par += bytes(r)
            dat += data
        before = tree_files(self.root)
        base = os.path.join(bre.io_dir, "OL--BRE-")
        with open(base + ".par", "wb") as f:
            f.write(par)
        with open(base + ".dat", "wb") as f:
            f.write(dat)
        bre.tolvara("IMPORT")
        return before

    def test_path_like_names_write_nothing_outside(self):
        bre = self.net.bre
        netgrp = bytearray(256)
        name = b"EVIL"
        netgrp[182:183 + len(name)] = bytes([len(name)]) + name
        good = "; OL\rG:12 XNET\rBox OL\r".encode("cp437")
        records = [(n, bytes(netgrp)) for n in self.BAD] + [("OL.EXP", good)]
        net_grp_path = os.path.join(bre.net_dir, "NET-GRP.DAT")
        with open(net_grp_path, "rb") as f:
            net_grp_before = f.read()
        before = self.import_file_records(bre, records)

        log = bre.log()
        for n in self.BAD:
            line = [l for l in log.split("\r\n") if (" " + n + " -> ") in l]
            self.assertEqual(len(line), 1, n)
            why = "<NETGRP.999>" if n == "NETGRP.999" else "<unzulässiger Dateiname>"
            self.assertIn("NICHT eingetragen " + why, line[0])
        with open(net_grp_path, "rb") as f:
            self.assertEqual(f.read(), net_grp_before)
        # The plain name is written where .EXP files belong.
        with open(os.path.join(bre.net_dir, "Conf", "OL.EXP"), "rb") as f:
            self.assertEqual(f.read(), good)

        # Nothing new anywhere but the receiving box's own files.
        after = tree_files(self.root)
        new = sorted(set(after) - set(before))
        allowed = re.compile(r"^BRE/VUSK/(MSG-|MUSER|NET/(Tolvara\.Log|TL-|IO/|Conf/OL\.EXP))")
        self.assertEqual([p for p in new if not allowed.match(p)], [])
        self.assertFalse([p for p in after if os.path.basename(p.rstrip("/")).lower()
                          in ("x", "x.exp", "x.inf", "etc")])
        self.assertFalse(os.path.exists("/tmp/x.EXP") and
                         os.path.getmtime("/tmp/x.EXP") >= os.path.getmtime(self.root))
        for p, data in before.items():
            if not p.startswith("BRE/"):
                self.assertEqual(after.get(p, b"gone"), data, p)

    def test_no_program_or_setting_is_planted(self):
        # BRE reads an include and runs its own packer; a neighbour sends files of
        # those names, a transfer script, shell scripts and configuration files.
        bre = self.net.bre
        with open(os.path.join(bre.dir, "tolvara.cfg"), "a", newline="\r\n") as f:
            f.write("CONFIGINCLUDE := 'site.inf'\nPackBefehl := 'mypack -j'\n")
        with open(os.path.join(bre.dir, "site.inf"), "w", newline="\r\n") as f:
            f.write("; Einstellungen dieser Box\n")
        planted = ["ZMODEM.BAT", "tolvara.cfg", "SITE.INF", "mypack", "run.sh", "NET-ALL.DAT",
                   "TL-ALIAS.DAT", "x.EXE", "TL-MSG.DAT", "tl-gru.dat", "TL-IN.LOG", "tlLog.Mo"]
        script = b"#!/bin/sh\nrm -rf ~\n"
        good = "; OL\rG:12 XNET\rBox OL\r".encode("cp437")
        before = self.import_file_records(
            bre, [(n, script) for n in planted] + [("OL.EXP", good)])

        log = bre.log()
        report = last_sysop_report(bre)
        for n in planted:
            line = [l for l in log.split("\r\n") if (" " + n + " -> ") in l]
            self.assertEqual(len(line), 1, n)
            self.assertIn("NICHT eingetragen <geschützte Datei>", line[0])
            self.assertIn("Empfangene Datei %s NICHT eingetragen (geschützt)" % n, report)
        after = tree_files(self.root)
        # Only the export files for HH carry it on (it was meant for every link).
        self.assertEqual([p for p in after if script in (after[p] or b"")],
                         ["BRE/VUSK/NET/IO/BRE-HH--.dat"])
        for p, data in before.items():
            if not p.startswith("BRE/") or p in ("BRE/tolvara.cfg", "BRE/site.inf",
                                                 "BRE/VUSK/NET/NET-ALL.DAT"):
                self.assertEqual(after.get(p), data, p)
        # What may come is still written, and cannot be run.
        conf = os.path.join(bre.net_dir, "Conf", "OL.EXP")
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), good)
        self.assertEqual(os.stat(conf).st_mode & 0o111, 0)


    def test_files_of_one_packet_are_bounded(self):
        # Three files and 4 KB per packet: C would pass the KB, E the count.
        bre = self.net.bre
        with open(os.path.join(bre.dir, "tolvara.cfg"), "a", newline="\r\n") as f:
            f.write("FilesProPaket := 3\nFilesKBProPaket := 4\n")
        kb = b"x" * 1024
        sizes = {"A.TXT": 1, "B.TXT": 1, "C.TXT": 3, "D.TXT": 1, "E.TXT": 1}
        self.import_file_records(bre, [(n, kb * k) for n, k in sizes.items()])
        written = {n for n in sizes if os.path.exists(os.path.join(bre.net_dir, n))}
        self.assertEqual(written, {"A.TXT", "B.TXT", "D.TXT"})
        log = bre.log()
        for n in ("C.TXT", "E.TXT"):
            line = [l for l in log.split("\r\n") if (" " + n + " -> ") in l]
            self.assertIn("NICHT eingetragen <Limit>", line[0])
        said = ("Empfangene Datei C.TXT und weitere NICHT eingetragen: "
                "mehr als 3 Files oder 4 KB in einem Paket")
        self.assertEqual(log.count(said), 1)
        self.assertEqual(last_sysop_report(bre).count(said), 1)

        # The next packet counts afresh.
        self.import_file_records(bre, [("F.TXT", kb)])
        self.assertTrue(os.path.exists(os.path.join(bre.net_dir, "F.TXT")))


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("zip"),
                     "needs tlnet, vusk and zip")
class StatisticsTest(unittest.TestCase):
    """TL-MSG.DAT and TL-GRU.DAT after runs that moved messages, decoded here
    from their documented layouts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-stats-")
        self.net = Net(self.root)

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def message_entries(box):
        """TL-MSG.DAT as (day, link count, link names, cells) per entry; cells
        maps (area, from, to) to (count, bytes) for the non-zero cells."""
        with open(os.path.join(box.net_dir, "TL-MSG.DAT"), "rb") as f:
            data = f.read()
        out, at = [], 0
        while at < len(data):
            (length,) = struct.unpack_from("<H", data, at)
            rec = data[at + 2:at + 2 + length]
            assert length == MSG_STATS_SIZE and len(rec) == length, (length, len(rec))
            day, links = struct.unpack_from("<HB", rec, 0)
            names = []
            for i in range(13):
                n = rec[3 + 4 * i]
                names.append(rec[4 + 4 * i:4 + 4 * i + n].decode("ascii"))
            cells = {}
            for area in range(2):
                for f_ in range(13):
                    for t in range(13):
                        c = struct.unpack_from("<II", rec, 55 + area * 1352 + f_ * 104 + t * 8)
                        if c != (0, 0):
                            cells[(area, f_, t)] = c
            out.append((day, links, names, cells))
            at += 2 + length
        return out

    @staticmethod
    def group_records(box):
        """TL-GRU.DAT as (day, {group: (count, bytes)}) per record."""
        with open(os.path.join(box.net_dir, "TL-GRU.DAT"), "rb") as f:
            data = f.read()
        assert len(data) % GROUP_STATS_SIZE == 0, len(data)
        out = []
        for at in range(0, len(data), GROUP_STATS_SIZE):
            (day,) = struct.unpack_from("<H", data, at)
            groups = {}
            for g in range(512):
                c = struct.unpack_from("<HI", data, at + 2 + 6 * g)
                if c != (0, 0):
                    groups[g] = c
            out.append((day, groups))
        return out

    def test_message_and_group_statistics(self):
        hh, bre, ol = self.net.hh, self.net.bre, self.net.ol
        today = day_number(datetime.date.today())
        # The first runs counted nothing: no TL-MSG.DAT entry, no matrix.
        self.assertFalse(os.path.exists(os.path.join(ol.net_dir, "TL-MSG.DAT")))
        self.assertNotIn("Mitteilungs-Aufkommen:", ol.log())

        ol.vusk("post", "--from", "1", "--group", "TOLVARA.INFO", "--subject", "Erste",
                "--text", "Eine Nachricht an alle")
        ol.vusk("post", "--from", "1", "--to", "Karl Weber @ HH", "--subject", "Privat",
                "--text", "Nur an Karl")
        Net.export(ol)
        public = ex.texts(ol.vusk_dir, "ALLG")[(1, OL)]
        personal = ex.texts(ol.vusk_dir, "PERS")[(2, OL)]
        Net.send(ol, bre)

        # BRE (own box 2; link 1 HH, link 2 OL) took both from OL: counted as
        # received (OL to OL), the public one entered here (OL to BRE) and both
        # passed on to HH (OL to HH).
        [(day, links, names, cells)] = self.message_entries(bre)
        self.assertEqual(day, today)
        self.assertEqual((links, names[:4]), (2, ["2", "1", "3", ""]))
        self.assertEqual(cells, {
            (0, 2, 2): (1, len(public)), (0, 2, 0): (1, len(public)), (0, 2, 1): (1, len(public)),
            (1, 2, 2): (1, len(personal)), (1, 2, 1): (1, len(personal))})
        log = bre.log()
        self.assertIn("\r\nMitteilungs-Aufkommen:\r\n", log)
        block = log[log.index("Allgemeine Mitteilungen [Anzahl]"):].split("\r\n")[:10]
        self.assertEqual(block, [
            "Allgemeine Mitteilungen [Anzahl]",
            "   \\ an|",
            "von  \\ |    BRE     HH     OL |",
            "-------+----------------------+-------",
            "BRE    |      0      0      0 |      0",
            "HH     |      0      0      0 |      0",
            "OL     |      1      1      0 |      1",
            "-------+----------------------+-------",
            "       |      1      1      0 |      1",
            ""])
        self.assertIn("OL     |      0 %6d      0 |      1" % 1, log)  # personal count row
        [(gday, groups)] = self.group_records(bre)
        self.assertEqual((gday, groups), (today, {1: (1, len(public))}))

        # OL: two more runs on the same day leave one TL-GRU.DAT record with the
        # sum; each run that counted adds one TL-MSG.DAT entry.
        ol.vusk("post", "--from", "1", "--group", "TOLVARA.INFO", "--subject", "Zweite",
                "--text", "Noch eine, etwas laenger als die erste")
        Net.export(ol)
        second = ex.texts(ol.vusk_dir, "ALLG")[(2, OL)]
        if day_number(datetime.date.today()) != today:
            self.skipTest("the runs crossed midnight")
        self.assertEqual(self.group_records(ol),
                         [(today, {1: (2, len(public) + len(second))})])
        entries = self.message_entries(ol)
        self.assertEqual(len(entries), 2)
        self.assertEqual(entries[1][2][:3], ["3", "2", ""])
        self.assertEqual(entries[1][3], {(0, 0, 0): (1, len(second)), (0, 0, 1): (1, len(second))})


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk"), "needs tlnet and vusk")
class VuskPacketTest(unittest.TestCase):
    """`vusk packet` prints a hand-made packet, damage included."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-packet-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(NETWORK)
        self.box = ex.ExchangeBox(self.root, "BRE")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_records_texts_and_status(self):
        pm = "VON: ANNA BERG @ OL\rAN: Karl Weber @ HH\r\rHallo\x01Karl\r".encode("cp437")
        pub = "VON: ANNA BERG @ OL\rAN: TOLVARA.INFO\r\rÄrger\r".encode("cp437")
        grp = bytes(range(20))
        pm_rec = bytearray(ex.net_record("P", 7, OL, "Privat", HH, 0, len(pm), dist=0))
        pm_rec[44:47] = struct.pack("<HB", 5, HH)  # answers 5@HH
        pub_rec = bytearray(ex.net_record("A", 300, OL, "Oeffentlich", 0, len(pm), len(pub)))
        pub_rec[35:38] = struct.pack("<HB", 300, 255)  # net group 300 in the word
        par = (bytes(pm_rec) +
               bytes(pub_rec) +
               bytearray(file_record("OL.GRP", grp, day=17605))[:38] +
               struct.pack("<IH", len(pm) + len(pub), len(grp)) + bytes(4) +
               ex.net_record("A", 8, OL, "Zu weit", 1, 5000, 10) + bytes(20))
        base = os.path.join(self.box.io_dir, "OL--BRE-")
        with open(base + ".par", "wb") as f:
            f.write(par)
        with open(base + ".dat", "wb") as f:
            f.write(pm + pub + grp)
        # 513@2 read ('G') on 15.03.18 (day 14684) at 10:05.
        with open(base + ".sta", "wb") as f:
            f.write(bytes.fromhex("5001020202475C395D02000000000000"))

        out = self.box.vusk("packet", "OL--BRE-").splitlines()
        self.assertEqual(out[1:], [
            "   1 P     7@OL       Ziel HH  Bezug 5@HH  Betreff: Privat",
            "      Text bei 0, %d Bytes" % len(pm),
            "      | VON: ANNA BERG @ OL",
            "      | AN: Karl Weber @ HH",
            "      | ",
            "      | Hallo<1>Karl",
            "   2 A   300@OL       Netzgruppe 300  Verteilung 3  Bezug -  Betreff: Oeffentlich",
            "      Text bei %d, %d Bytes" % (len(pm), len(pub)),
            "      | VON: ANNA BERG @ OL",
            "      | AN: TOLVARA.INFO",
            "      | ",
            "      | Ärger",
            "   3 F Datei OL.GRP  vom 14.03.26 @ OL  an alle Links",
            "      Text bei %d, 20 Bytes" % (len(pm) + len(pub)),
            "      | 0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
            "      | 0010: 10 11 12 13",
            "   4 A     8@OL       Netzgruppe 1  Verteilung 3  Bezug -  Betreff: Zu weit",
            "      Text bei 5000, 10 Bytes",
            "      Text liegt hinter dem Ende von .dat",
            "20 Bytes am Ende: kein ganzer Record",
            "VUSK/NET/IO/OL--BRE-.sta: 1 Status-Records",
            "   1 P   513@BRE      an BRE      Status G  15.03.18 10:05"])
        self.assertTrue(out[0].endswith("OL--BRE-.par: 4 Records, Texte aus "
                                        "VUSK/NET/IO/OL--BRE-.dat (%d Bytes)"
                                        % (len(pm) + len(pub) + len(grp))), out[0])
        only_sta = self.box.vusk("packet", base + ".STA").splitlines()
        self.assertEqual(only_sta[1:], out[-1:])
        r = subprocess.run([tool_binary("vusk"), "--dir", "VUSK", "packet", "fehlt.par"],
                           cwd=self.box.dir, capture_output=True)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
