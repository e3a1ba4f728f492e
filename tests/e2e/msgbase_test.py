"""Whole-program test of the message base as the mailbox stand-in leaves it.

A box made with tlnet and vusk (users, a group, public and personal messages):
`tolvara /x` loads the indexes by reading the areas, writes the .IDX files at
its regular end, and the next run reads them instead of scanning; the sysop
report arrives as personal message "Tolvara-Report" from "Tolvara" to the
sysop, readable with `vusk read P N`.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import tool_binary  # noqa: E402
from exchange_test import NETWORK, ExchangeBox, par_records  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
