"""Whole-program tests of received archives that a broken or hostile neighbour
crafts: `tolvara IMPORT` on HB of a leftover archive from AC.

Every archive here is small; each fault is shown by a bound that scales with the
archive (a member that inflates to 1 GB from 1 MB passes the same bound as one of
2 MB from 3 KB). What passes a bound, or a damaged or doubled member, is refused
with one line in the log and the sysop report; the archive is kept as
AC--!!!!.ZIP; the well-formed records before the fault are distributed.
"""
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange_test as ex  # noqa: E402  (its helpers; its tests are not run here)
from boxdir import tool_binary  # noqa: E402

AC, HB, FAR = 1, 2, 5
BASE = "AC--HB--"
KEPT = "AC--!!!!.ZIP"


def text(i):
    return ("VON: EVA KUHN @ AC\rAN: TOLVARA.INFO\r\rNachricht %d\r" % i).encode("cp437")


def messages(n, first=1):
    """(.par, .dat) of n public messages of TOLVARA.INFO, texts in order."""
    par, dat = b"", b""
    for i in range(first, first + n):
        t = text(i)
        par += ex.net_record("A", i, AC, "Nr %d" % i, 1, len(dat), len(t))
        dat += t
    return par, dat


def status_records(n):
    """n status records for messages of HB3 (passed on towards it)."""
    return b"".join(b"P" + struct.pack("<HBBcHH", i, FAR, FAR, b"G", 14684, 605) + bytes(6)
                    for i in range(1, n + 1))


def make_zip(path, members):
    """members: (name, bytes) or (ZipInfo, bytes), deflated, in this order."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)


def patch_declared_size(path, member, size):
    """Sets the uncompressed size of `member` in its local header and the
    central directory (the data stays as it is)."""
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    name = member.encode()
    for sig, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = raw.find(sig)
        while at >= 0:
            (length,) = struct.unpack_from("<H", raw, at + size_at + 4 if sig == b"PK\x03\x04" else at + 28)
            if raw[at + name_at:at + name_at + length] == name:
                struct.pack_into("<I", raw, at + size_at, size)
            at = raw.find(sig, at + 4)
    with open(path, "wb") as f:
        f.write(raw)


@unittest.skipUnless(tool_binary("tlnet") and tool_binary("vusk") and shutil.which("unzip"),
                     "needs tlnet, vusk and unzip")
class PacketBoundsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvara-bounds-")
        with open(os.path.join(self.root, "network.tln"), "w") as f:
            f.write(ex.NETWORK)
        self.hb = ex.ExchangeBox(self.root, "HB")
        self.hb.vusk("user", "add", "SYSOP", "HB")
        self.archive = os.path.join(self.hb.io_dir, BASE + ".ZIP")

    def tearDown(self):
        if os.environ.get("TOLVARA_E2E_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def external_unzip(self):
        with open(os.path.join(self.hb.dir, "tolvara.cfg"), "a", encoding="cp437",
                  newline="\r\n") as f:
            f.write("EntpackBefehl := 'unzip -o -C -W'\n")

    def sysop_report(self):
        out = ""
        for r in ex.par_records(os.path.join(self.hb.vusk_dir, "MSG-PERS.PAR")):
            if r["subject"] == "Tolvara-Report":
                with open(os.path.join(self.hb.vusk_dir, "MSG-PERS.DAT"), "rb") as f:
                    f.seek(r["offset"])
                    out += f.read(r["length"]).decode("cp437")
        return out

    def entered(self):
        return sorted(serial for (serial, box) in ex.texts(self.hb.vusk_dir, "ALLG"))

    def assert_refused(self, line):
        """One line in the log and in the sysop report, the archive kept."""
        log = self.hb.log()
        self.assertEqual(log.count(line), 1, log[-3000:])
        self.assertIn(line, self.sysop_report())
        left = os.listdir(self.hb.io_dir)
        self.assertIn(KEPT, left)
        self.assertNotIn("AC--$$$$.ZIP", left)
        self.assertFalse(any(n.upper().startswith(BASE) for n in left), left)
        self.assertFalse(any(n.startswith("Entpack-") for n in left), left)

    def test_status_member_bigger_than_declared_is_dropped(self):
        par, dat = messages(3)
        make_zip(self.archive, [(BASE + ".par", par), (BASE + ".dat", dat),
                                (BASE + ".sta", status_records(10))])
        patch_declared_size(self.archive, BASE + ".sta", 16)
        self.hb.tolvara("IMPORT")
        self.assertEqual(self.entered(), [1, 2, 3])
        log = self.hb.log()
        self.assertNotIn("via", log)  # not one status record applied
        self.assert_refused("AC--HB--.ZIP: AC--HB--.STA Zip archive inconsistent; "
                            "Status-Records nicht übernommen, Archiv bleibt als AC--!!!!.ZIP.")

    def test_members_inflating_past_the_bound_are_refused_whole(self):
        # 2 MB of status records from an archive of a few KB: past 100 x the
        # archive + 1 MB, so nothing is read (not the messages either).
        par, dat = messages(3)
        make_zip(self.archive, [(BASE + ".par", par), (BASE + ".dat", dat),
                                (BASE + ".sta", bytes(2 << 20))])
        size = os.path.getsize(self.archive)
        self.assertLess(size, 10000)
        self.hb.tolvara("IMPORT")
        self.assertEqual(self.entered(), [])
        total = len(par) + len(dat) + (2 << 20)
        self.assert_refused("AC--HB--.ZIP: entpackt %d Bytes, mehr als %d erlaubt; nichts verteilt, "
                            "Archiv bleibt als AC--!!!!.ZIP." % (total, 100 * size + (1 << 20)))
        self.assertLess(len(self.hb.log()), 20000)

    def test_overlapping_texts_are_passed_on_up_to_twice_the_texts(self):
        # 60 records whose 16,000-byte texts all cover the same bytes.
        t = text(0) + b"x" * (16000 - len(text(0)))
        par = b"".join(ex.net_record("A", i, AC, "Nr %d" % i, 1, 0, len(t)) for i in range(1, 61))
        make_zip(self.archive, [(BASE + ".par", par), (BASE + ".dat", t)])
        self.hb.tolvara("IMPORT")
        # 2 x 16,000 + 64 KB: six texts, then the packet ends.
        self.assertEqual(self.entered(), [1, 2, 3, 4, 5, 6])
        with open(os.path.join(self.hb.io_dir, "HB--HB3-.dat"), "rb") as f:
            self.assertLessEqual(len(f.read()), 2 * len(t) + 65536)
        self.assert_refused("AC--HB--.PAR: Texte zusammen mehr als 97536 Bytes (2 x .DAT + 64 KB), "
                            "überlappend; Paket hier beendet, Archiv bleibt als AC--!!!!.ZIP.")

    def test_record_faults_are_logged_up_to_a_budget(self):
        par, dat = messages(2)
        junk = b"".join(ex.net_record("Q", i, AC, "", 1, 0, 1) for i in range(1, 1001))
        make_zip(self.archive, [(BASE + ".par", par[:48] + junk + par[48:]),
                                (BASE + ".dat", dat)])
        self.hb.tolvara("IMPORT")
        self.assertEqual(self.entered(), [1, 2])  # the good ones around the junk
        log = self.hb.log()
        self.assertEqual(log.count("Müllparameter"), 100)
        line = "AC--HB--: 900 weitere Meldungen zu fehlerhaften Records nicht protokolliert."
        self.assertEqual(log.count(line), 1)
        self.assertIn(line, self.sysop_report())
        self.assertIn("AC--$$$$.ZIP", os.listdir(self.hb.io_dir))  # nothing refused

    def test_damaged_member_keeps_the_archive(self):
        par, dat = messages(3)
        make_zip(self.archive, [(BASE + ".par", par), (BASE + ".dat", dat)])
        with open(self.archive, "rb") as f:
            raw = bytearray(f.read())
        crc_at = raw.find(b"PK\x01\x02") + 16  # the .par's CRC in the directory
        raw[crc_at] ^= 0xFF
        at = 14  # and in its local header
        raw[at] ^= 0xFF
        with open(self.archive, "wb") as f:
            f.write(raw)
        self.hb.tolvara("IMPORT")
        self.assert_refused("AC--HB--.ZIP: AC--HB--.PAR CRC error; Paket hier beendet, "
                            "Archiv bleibt als AC--!!!!.ZIP.")

    def test_damaged_texts_out_of_order_end_the_packet_once(self):
        # 40 texts in reverse order: every record after the first steps back,
        # and the .dat's CRC is wrong. Found once, then nothing more is read
        # (before, every step back inflated the member again).
        par, dat = b"", b""
        for i in range(40, 0, -1):
            par = ex.net_record("A", i, AC, "Nr %d" % i, 1, len(dat), len(text(i))) + par
            dat += text(i)
        make_zip(self.archive, [(BASE + ".dat", dat), (BASE + ".par", par)])
        with open(self.archive, "rb") as f:
            raw = bytearray(f.read())
        raw[14] ^= 1  # the .dat's CRC in its local header and the directory
        raw[raw.find(b"PK\x01\x02") + 16] ^= 1
        with open(self.archive, "wb") as f:
            f.write(raw)
        self.hb.tolvara("IMPORT")
        self.assertEqual(self.entered(), [])
        self.assertNotIn("Lesefehler", self.hb.log())
        self.assert_refused("AC--HB--.ZIP: AC--HB--.DAT CRC error; Paket hier beendet, "
                            "Archiv bleibt als AC--!!!!.ZIP.")

    def test_doubled_members_refuse_the_archive_in_both_reading_modes(self):
        par1, dat1 = messages(2)
        par2, dat2 = messages(2, first=10)
        for external in (False, True):
            for second in (BASE + ".par", BASE.lower() + ".PAR"):
                with self.subTest(external=external, second=second):
                    if os.path.exists(os.path.join(self.hb.io_dir, KEPT)):
                        os.remove(os.path.join(self.hb.io_dir, KEPT))
                    if external:
                        self.external_unzip()
                    with zipfile.ZipFile(self.archive, "w", zipfile.ZIP_DEFLATED) as z:
                        z.writestr(BASE + ".par", par1)
                        z.writestr(BASE + ".dat", dat1 + dat2)
                        moved = b"".join(
                            par2[i:i + 38] + struct.pack("<I", len(dat1) + struct.unpack_from("<I", par2, i + 38)[0]) + par2[i + 42:i + 48]
                            for i in range(0, len(par2), 48))
                        import warnings
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore")
                            z.writestr(second, moved)
                    self.hb.tolvara("IMPORT")
                    self.assertEqual(self.entered(), [])
                    self.assertIn(KEPT, os.listdir(self.hb.io_dir))
                    self.assertIn("AC--HB--.ZIP: %s doppelt, Archiv beschädigt; nichts verteilt, "
                                  "Archiv bleibt als AC--!!!!.ZIP." % second, self.hb.log())

    def test_external_unzip_takes_only_the_packets_files(self):
        self.external_unzip()
        par, dat = messages(2)
        link = zipfile.ZipInfo(BASE + ".ZIP")
        link.create_system = 3
        link.external_attr = (0o120777 << 16)
        with zipfile.ZipFile(self.archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(BASE + ".par", par)
            z.writestr(BASE + ".dat", dat)
            z.writestr(link, "/etc/passwd")
            z.writestr(BASE + ".IMP", b"")  # the mark of an interrupted distribution
        # What a run killed while unpacking left behind.
        os.makedirs(os.path.join(self.hb.io_dir, "Entpack-a1b2c3"))
        with open(os.path.join(self.hb.io_dir, "Entpack-a1b2c3", BASE + ".par"), "wb") as f:
            f.write(par)
        self.hb.tolvara("IMPORT")
        self.assertEqual(self.entered(), [1, 2])
        log = self.hb.log()
        self.assertNotIn("Verteilung war unterbrochen", log)
        left = os.listdir(self.hb.io_dir)
        for name in left:
            self.assertFalse(os.path.islink(os.path.join(self.hb.io_dir, name)), name)
        kept = os.path.join(self.hb.io_dir, "AC--$$$$.ZIP")
        self.assertTrue(zipfile.is_zipfile(kept))
        self.assertFalse(any(n.upper().startswith(BASE) or n.startswith("Entpack-")
                             for n in left), left)


if __name__ == "__main__":
    unittest.main()
