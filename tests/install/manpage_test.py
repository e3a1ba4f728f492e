"""Manual pages: each renders without a warning, and each documents what its
program's help text shows (modes, commands, switches), and tolvara.cfg(5) every
key that a run of tolvara asks for.

The pages are roff in dist/man/. An item of a page is the head of a .TP entry
(the line after .TP); the help texts come from the programs of the build
(TOLVARA_BINARY_DIR). A difference names the page and the item, so a switch
added to a help text shows up here as the page entry still to write.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TOLVARA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("TOLVARA_BINARY_DIR", os.path.join(SOURCE, "build"))
MAN_DIR = os.path.join(SOURCE, "dist", "man")
PAGES = ("tolvara.8", "tlnet.1", "vusk.1", "tlreport.1", "tolvara.cfg.5")

# page: (program in the build, what the page may document beyond the help
# text, each with its reason)
PROGRAMS = {
    "tolvara.8": ("tolvara", {
        "/?": "prints the help text, which does not list itself",
        "/h": "the same",
        "--help": "the Linux form of /?, outside the DOS help text",
        "--version": "the Linux version switch, outside the DOS help text",
    }),
    "tlnet.1": ("tools/tlnet/tlnet", {
        "-h": "short form of --help",
    }),
    "vusk.1": ("tools/vusk/vusk", {
        "-h": "short form of --help",
    }),
    "tlreport.1": ("tools/tlreport/tlreport", {
        "--help": "the usage does not list itself",
        "-h": "short form of --help",
    }),
}

SWITCH = re.compile(r"(?<![\w/.-])(--?[a-z][a-z0-9-]*)")
DOS_SWITCH = re.compile(r"^/([a-z0-9?])([:+]?)", re.I)
BOX_LIST = re.compile(r"^[A-Z0-9]+(,[A-Z0-9]+)*$")


def roff_text(s):
    """The text of a roff line without requests' names, font changes or escapes."""
    s = re.sub(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", "", s)
    s = re.sub(r"\\f[BIRP]", "", s)
    s = s.replace("\\-", "-").replace("\\c", "").replace('"', " ")
    return re.sub(r"\\\(\S\S", "", s)


def page_heads(page, sections=("MODES", "OPTIONS", "COMMANDS")):
    """The heads of the .TP entries in the named sections of a page, as plain text."""
    with open(os.path.join(MAN_DIR, page), encoding="utf-8") as f:
        lines = f.read().splitlines()
    heads, section = [], None
    for i, line in enumerate(lines[:-1]):
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif line == ".TP" and section in sections:
            heads.append(roff_text(lines[i + 1]))
    return heads


def dos_items(words, from_help):
    """tolvara's items from words such as /e:HB, /t+15, EXPORT?, AC or K2,MS.
    The help text shows a box list by examples (AC, K2,MS) and its modes in
    mixed case (Export?); the page writes BOX[,BOX...] and EXPORT?."""
    items = set()
    for w in words:
        m = DOS_SWITCH.match(w)
        if SWITCH.fullmatch(w):
            items.add(w)
        elif m:
            items.add("/" + m.group(1).lower() + m.group(2))
        elif (BOX_LIST.match(w) if from_help else w.startswith("BOX")):
            items.add("BOX[,BOX...]")  # a box list: examples in the help, BOX in the page
        elif re.match(r"^[A-Za-z]+\??$", w):
            items.add(w.upper())
    return items


def unix_items(lines, program=None):
    """Switches (--x, -x) and commands (the leading lower-case words, such as
    "user add") of tlnet, vusk and tlreport: from the usage lines of a help
    text, which begin with the program's name, or from the heads of a page."""
    items = set()
    for line in lines:
        items.update(SWITCH.findall(line))
        words = line.split()
        if words and words[0] in ("usage:", "Aufruf:"):
            words = words[1:]
        if program is not None:
            if not words or words[0] != os.path.basename(program):
                continue
            words = words[1:]
        cmd = []
        for w in words:
            if not re.match(r"^[a-z][a-z-]*$", w):
                break
            cmd.append(w)
        if cmd:
            items.add(" ".join(cmd))
    return items


def help_items(page):
    program, _ = PROGRAMS[page]
    r = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True,
                       timeout=60)
    text = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0 or not text.strip():
        raise AssertionError("%s --help: exit %d\n%s" % (program, r.returncode, text))
    if page == "tolvara.8":
        # "Tolvara /e:HB   Erwarte ...": the argument stands right after the name
        # (the night run's line has none).
        words = [m.group(1) for m in re.finditer(r"^Tolvara(?: \.\.)? (\S+)", text, re.M)]
        return dos_items(words, from_help=True)
    return unix_items(text.splitlines(), program)


def page_items(page):
    heads = page_heads(page)
    if page == "tolvara.8":
        # A head names one or more items ("/?, /h"), each with its argument
        # after a blank ("/t+ n").
        words = [item.split()[0] for h in heads for item in h.split(", ") if item.strip()]
        return dos_items(words, from_help=False)
    return unix_items(heads)


class RenderTest(unittest.TestCase):
    def test_every_page_renders_without_a_warning(self):
        renderers = []
        if shutil.which("mandoc"):
            renderers.append(["mandoc", "-T", "lint", "-W", "warning"])
        if shutil.which("groff"):
            renderers.append(["groff", "-man", "-ww", "-z"])
        if not renderers:
            self.skipTest("neither mandoc nor groff found")
        for page in PAGES:
            for cmd in renderers:
                with self.subTest(page=page, renderer=cmd[0]):
                    r = subprocess.run(cmd + [os.path.join(MAN_DIR, page)], capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


class SwitchesTest(unittest.TestCase):
    def test_pages_document_what_the_help_texts_show(self):
        for page, (program, extras) in PROGRAMS.items():
            with self.subTest(page=page):
                shown = help_items(page)
                documented = page_items(page)
                missing = sorted(shown - documented)
                self.assertEqual(missing, [], "dist/man/%s lacks an entry for %s, which `%s "
                                 "--help` shows" % (page, missing, os.path.basename(program)))
                stale = sorted(documented - shown - set(extras))
                self.assertEqual(stale, [], "dist/man/%s documents %s, which `%s --help` does "
                                 "not show" % (page, stale, os.path.basename(program)))

    def test_a_switch_missing_from_a_page_is_named(self):
        # The comparison itself: a help line the page lacks is found, by page
        # and switch, for each kind of help text.
        self.assertEqual(dos_items(["/k:1", "Schluessel", "AC"], from_help=True)
                         - page_items("tolvara.8"), {"/k:", "SCHLUESSEL"})
        self.assertEqual(unix_items(["       tlnet rekey [--tls-key F]"], "tlnet")
                         - page_items("tlnet.1"), {"rekey", "--tls-key"})
        self.assertEqual(unix_items(["  vusk user add VORNAME NACHNAME [--tls]"], "vusk")
                         - page_items("vusk.1"), {"--tls"})


def request_keys(work):
    """Every key a run of tolvara asks for: box HB of the example network,
    `tolvara EXPORT`, the keys of its request file."""
    tlnet = os.path.join(BUILD, "tools", "tlnet", "tlnet")
    vusk = os.path.join(BUILD, "tools", "vusk", "vusk")
    examples = os.path.join(SOURCE, "examples")
    for cmd in ([tlnet, "build", os.path.join(examples, "network.tln"), "HB", "VUSK/NET"],
                [vusk, "init", "VUSK"],
                ["cp", os.path.join(examples, "TOLVARA.cfg"), "tolvara.cfg"],
                [os.path.join(BUILD, "tolvara"), "EXPORT"]):
        r = subprocess.run(cmd, cwd=work, capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("%s: exit %d\n%s" % (cmd, r.returncode, r.stderr))
    with open(os.path.join(work, "TOLVARA.Req"), encoding="cp437") as f:
        return [m.group(1) for m in re.finditer(r"^(?:; )?([^;\s][^:;\s]*) :=", f.read(), re.M)]


class ConfigKeysTest(unittest.TestCase):
    def test_every_requested_key_is_in_tolvara_cfg_5(self):
        # Page heads such as ConnectString\fIn\fP or Password\fIBOX\fP stand for
        # a family of keys.
        with open(os.path.join(MAN_DIR, "tolvara.cfg.5"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        patterns = []
        for i, line in enumerate(lines[:-1]):
            if line != ".TP":
                continue
            head = lines[i + 1].removeprefix(".B ").strip('"').replace("\\-", "-")
            parts = re.split(r"\\fI(\w+)\\f[PR]", head)
            rx = "".join(re.escape(p) if k % 2 == 0 else
                         {"n": r"\d+", "BOX": r"[A-Z0-9]+"}.get(p, r".+")
                         for k, p in enumerate(parts))
            patterns.append(re.compile(rx + "$", re.I))
        with tempfile.TemporaryDirectory(prefix="tl-man-") as work:
            keys = request_keys(work)
        self.assertGreater(len(keys), 100, "the request file was read")
        missing = [k for k in keys if not any(p.match(k) for p in patterns)]
        self.assertEqual(missing, [], "dist/man/tolvara.cfg.5 lacks an entry for these keys "
                         "of TOLVARA.Req")


if __name__ == "__main__":
    unittest.main()
