#!/usr/bin/env python3
"""tlreport's page in a real browser: headless Chromium renders the page of a
box after a known night (make_night_box), without console errors, with every
chart and its labels in the rendered document; a screenshot goes into the build
directory (tlreport-render.png).

Needs Debian's chromium (scripts/setup.sh installs it); TOLVARA_BINARY_DIR is
the build directory. Chromium runs offline: no network, no extensions, a fresh
profile."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("TOLVARA_BINARY_DIR", "build")
SOURCE = os.environ.get("TOLVARA_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import netsim  # noqa: E402
import netsim_page  # noqa: E402
TLREPORT = os.path.join(BUILD, "tools", "tlreport", "tlreport")
MAKE_BOX = os.path.join(BUILD, "tests", "report", "make_night_box")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-extensions",
                  "--hide-scrollbars"]


def chromium(profile, *args):
    cmd = [CHROMIUM, *CHROMIUM_FLAGS, "--user-data-dir=" + profile, *args]
    return subprocess.run(cmd, capture_output=True, timeout=120)


class RenderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A dependency of the tests like googletest: missing is a failure, not a skip.
        assert CHROMIUM is not None, "chromium is not installed (bash scripts/setup.sh installs it)"
        cls.tmp = tempfile.mkdtemp(prefix="tlreport-render-")
        box = os.path.join(cls.tmp, "box")
        subprocess.run([MAKE_BOX, box], check=True)
        cls.page = os.path.join(BUILD, "tlreport-render.html")
        out = subprocess.run([TLREPORT, "--out", cls.page, box], capture_output=True, check=True)
        assert cls.page in out.stdout.decode(), out.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_renders_with_every_chart_and_without_console_errors(self):
        url = "file://" + os.path.abspath(self.page)
        r = chromium(os.path.join(self.tmp, "profile-dom"), "--enable-logging=stderr", "--v=0",
                     "--virtual-time-budget=2000", "--dump-dom", url)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        log = r.stderr.decode(errors="replace")
        # Console messages of the page (script errors, refused or failed loads)
        # are logged as CONSOLE lines; a page that fetches nothing has none.
        console = [l for l in log.splitlines() if "CONSOLE" in l or "Failed to load" in l]
        self.assertEqual(console, [], log)
        dom = r.stdout.decode("utf-8")
        # The rendered document: the charts as SVG elements with their labels.
        for label in ("Zeitleiste der Nacht", "Allgemeine Mitteilungen: von Box an Box",
                      "Persönliche Mitteilungen: von Box an Box", "Bytes je Netzgruppe",
                      "Anrufe", "Fehlgeschlagen", "Plan der Nacht"):
            self.assertIn('aria-label="%s' % label, dom, label)
        self.assertIn("VUSK HB3", dom)
        self.assertIn("Anruf zu VUSK K2", dom)
        self.assertEqual(len(re.findall(r"<rect[^>]*class=\"cell\"", dom)), 2 * 16)
        self.assertNotIn("<script", dom)
        # Self-contained: nothing that a browser would fetch.
        with open(self.page, encoding="utf-8") as f:
            html = f.read()
        self.assertEqual(re.findall(r"(?:src|href)\s*=|<link|@import|url\(", html), [])
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", dom)

    def test_network_page(self):
        """netsim's page of a network whose box HB had the known night."""
        description = ("box 1 AC - 0241-1 \"Aachen\"\nbox 2 HB AC 0421-2 \"Bremen\"\n"
                       "box 3 K2 HB 0221-3 \"Koeln\"\nbox 4 HB3 HB 0421-4 \"Bremen Drei\"\n")
        net = netsim.Network(os.path.join(self.tmp, "net"), description, build_dir=BUILD)
        for b in net.boxes.values():
            b.dir = os.path.join(self.tmp, "box" if b.name == "HB" else "missing-" + b.name)
        net.messages.append({"label": "skript", "box": "K2", "area": "A", "group": "TOLVARA.INFO",
                             "to": None, "subject": "<script>alert(1)</script>"})
        net.nights.append({"date": "2026-12-14", "clock": "02:59:40", "dead": [], "codes": {"HB": 0},
                           "seconds": 500})
        page = netsim_page.write_page(net, os.path.join(BUILD, "netsim-render.html"), BUILD)
        with open(page, encoding="utf-8") as f:
            html = f.read()
        self.assertIn('aria-label="Baum des Netzes"', html)
        self.assertIn("Ebene 3", html)
        self.assertIn("HB: Anruf zu VUSK AC, 03:03:00-03:03:40, Ok", html)
        self.assertIn("HB: Anruf zu VUSK K2, 03:07:00-03:07:15, NO CARRIER", html)
        self.assertIn("<td>14.12.26 03:01 [0]</td>", html)  # where and when it arrived
        self.assertNotIn("<script", html)
        r = chromium(os.path.join(self.tmp, "profile-net"), "--enable-logging=stderr", "--v=0",
                     "--dump-dom", "file://" + os.path.abspath(page))
        self.assertEqual(r.returncode, 0)
        log = r.stderr.decode(errors="replace")
        self.assertEqual([l for l in log.splitlines() if "CONSOLE" in l], [], log)
        self.assertIn('aria-label="Zeitleiste des Netzes"', r.stdout.decode("utf-8"))

    def test_screenshot(self):
        shot = os.path.join(BUILD, "tlreport-render.png")
        if os.path.exists(shot):
            os.remove(shot)
        r = chromium(os.path.join(self.tmp, "profile-shot"), "--window-size=1100,2600",
                     "--screenshot=" + os.path.abspath(shot), "file://" + os.path.abspath(self.page))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(shot), 20000)  # not a blank page


class CommandLineTest(unittest.TestCase):
    """tlreport as a sysop runs it: in the box directory, with its options."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tlreport-cli-")
        cls.box = os.path.join(cls.tmp, "box")
        subprocess.run([MAKE_BOX, cls.box], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tool(self, *args, cwd=None):
        return subprocess.run([os.path.abspath(TLREPORT), *args], capture_output=True,
                              cwd=cwd or self.tmp)

    def test_default_is_the_current_directory_and_the_page_lands_beside_the_caller(self):
        r = self.run_tool(cwd=self.box)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = os.path.join(self.box, "tlreport.html")
        self.assertEqual(r.stdout.decode(), "Nachtbericht: %s\n" % page)
        with open(page, encoding="utf-8") as f:
            self.assertIn("Nachtbericht der VUSK HB", f.read())
        os.remove(page)
        r = self.run_tool("--out", "hb.html", "box")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "hb.html")))

    def test_text_and_events(self):
        text = self.run_tool("--text", self.box).stdout.decode("utf-8")
        self.assertIn("Nachtbericht der VUSK HB - Nacht vom 14.12.26", text)
        self.assertIn("03:03:00 Anruf zu  VUSK AC  Ok, 30 s", text)
        events = self.run_tool("--events", self.box).stdout.decode("utf-8").splitlines()
        self.assertIn("call\tout\tK2\t%d\t%d\tNO CARRIER" % (3 * 3600 + 7 * 60, 3 * 3600 + 7 * 60 + 15),
                      events)

    def test_bad_arguments_are_refused_with_the_usage(self):
        for args, message in ((["--nights", "0"], "--nights: eine Zahl von 1 bis 7"),
                              (["--nights"], "Option --nights ohne Wert"),
                              (["--farbe"], "unbekannte Option --farbe"),
                              (["a", "b"], "nur ein Boxverzeichnis")):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(message, r.stderr.decode("utf-8"))
            self.assertIn("Aufruf: tlreport", r.stderr.decode("utf-8"))


if __name__ == "__main__":
    sys.exit(unittest.main())
