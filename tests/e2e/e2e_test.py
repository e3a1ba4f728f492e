"""Whole-program tests: the real tolvara binary in box directories.

Run by CTest (tests/e2e/CMakeLists.txt), one test class per CTest case; the
binary comes from TOLVARA_BINARY. Every run sets TOLVARA_TRACE=1, so the program
writes its start-up modules, main-run steps and end hooks to stderr as it goes.
"""
import datetime
import os
import signal
import socket
import subprocess
import sys
import time
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import Box, tolvara_binary  # noqa: E402

HELP = """
Tolvara-Aufrufparameter:

Tolvara               Nächtliches Tolvara
Tolvara /1            1. Teil des Nachtnetz bis Anruf nach oben
Tolvara /2            2. Teil des Nachtnetz ab Anruf von oben
Tolvara /e            Erwarte einen Anruf
Tolvara /e:HB         Erwarte Anruf aus HB (packt nur für HB)
Tolvara /c            Übernehme Verbindung von VUSK (Event 70)
Tolvara /m            Mache Anruf nach oben
Tolvara AC            Mache Anruf bei VUSK AC
Tolvara K2,MS         Mache Anruf bei K2 und MS
Tolvara Import        Importiert im Tolvara-Pfad liegende Datenfiles
Tolvara Export        Exportiert neue Msgs an angeschlossene Vusks
Tolvara Export?       Exportiert eigene Msgs ab anzugebender MsgId

Zusätzliche Parameter:

Tolvara .. /x         Lokale Mitteilungen diesmal nicht exportieren
Tolvara .. /t:21:00   TimeOut um 21:00 (Default jetzt +30 Min.)
Tolvara .. /t+15      TimeOut in 15 Minuten
Tolvara .. /p:1       Anruf auf Modemport 1

Beispiel: Tolvara AC3 /x /t:20:20
"""

DAY2 = ["Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"]  # Python weekday 0 = Monday


class BoxTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tl-e2e-")
        self.root = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def box(self, name="box", **kw):
        return Box(os.path.join(self.root, name), **kw)

    def assertInOrder(self, lines, expected):
        """`expected` occur in `lines` in this order (other lines between them)."""
        i = 0
        for line in lines:
            if i < len(expected) and line == expected[i]:
                i += 1
        self.assertEqual(i, len(expected),
                         "missing %r in order; got:\n%s" % (expected[i:i + 1], "\n".join(lines)))


class HelpAndVersionTest(BoxTest):
    def test_help_in_a_box_prints_the_text_exactly(self):
        b = self.box()
        r = b.run("/?")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn(HELP, r.stdout.replace("\r\n", "\n"))
        self.assertEqual(r.steps()[-1], 5)

    def test_long_options_work_anywhere(self):
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        for args, want in ((["--help"], HELP), (["--version"], "Tolvara (R) 2.60 vom 04.01.98")):
            r = Box.__new__(Box)
            r.dir = empty
            res = Box.run(r, *args)
            self.assertEqual(res.code, 0, res.stderr)
            self.assertIn(want, res.stdout.replace("\r\n", "\n"))
            self.assertEqual(res.trace("start"), [], "no start-up before --help/--version")
        self.assertEqual(os.listdir(empty), [], "nothing written")


class NoBoxTest(BoxTest):
    """tolvara where there is no NET-ALL.DAT: one line, and nothing created."""

    def run_in(self, directory, *args):
        r = Box.__new__(Box)
        r.dir = directory
        return Box.run(r, *args)

    def test_empty_directory_gets_one_line_naming_the_file_and_the_remedy(self):
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        for args in ((), ("IMPORT",), ("/e",), ("/t:09:00",)):
            r = self.run_in(empty, *args)
            self.assertEqual(r.code, 2, args)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertIn(os.path.join(empty, "VUSK", "NET", "NET-ALL.DAT"), lines[0])
            self.assertIn("tlnet build ", lines[0])
            self.assertIn("vusk init VUSK", lines[0])
            self.assertEqual(r.stdout, "", args)
            self.assertEqual(os.listdir(empty), [], "nothing created by %r" % (args,))

    def test_configured_paths_are_the_ones_named_and_no_request_file_is_written(self):
        d = os.path.join(self.root, "configured")
        os.makedirs(d)
        with open(os.path.join(d, "tolvara.cfg"), "w", newline="\r\n") as f:
            f.write("VuskPath := 'MB'\nTolvaraPath := 'netz/'\n")
        r = self.run_in(d, "IMPORT")
        self.assertEqual(r.code, 2)
        self.assertIn(os.path.join(d, "netz", "NET-ALL.DAT"), r.stderr)
        self.assertIn("tlnet build NETZ.tln BOX netz ", r.stderr)
        self.assertIn("vusk init MB", r.stderr)
        self.assertEqual(os.listdir(d), ["tolvara.cfg"])

    def test_help_needs_no_box(self):
        empty = os.path.join(self.root, "help")
        os.makedirs(empty)
        for arg in ("/?", "-?", "/h", "-H"):
            r = self.run_in(empty, arg)
            self.assertEqual(r.code, 0, r.stderr)
            self.assertIn(HELP, r.stdout.replace("\r\n", "\n"))
            self.assertEqual(os.listdir(empty), [], arg)


class ToolCommandLineTest(unittest.TestCase):
    """tlnet and vusk answer --version and an unknown command alike."""

    TOOLS = {  # tool: (the words for an unknown command, the start of its usage)
        "tlnet": ("unknown command 'frobnicate'", "usage: tlnet"),
        "vusk": ("unbekannter Befehl 'frobnicate'", "Aufruf: vusk"),
    }

    def tool(self, name):
        from boxdir import tool_binary
        exe = tool_binary(name)
        if exe is None:
            self.skipTest(name + " is not built")
        return exe

    def test_version_and_unknown_command(self):
        for name, (unknown, usage) in self.TOOLS.items():
            with self.subTest(tool=name):
                exe = self.tool(name)
                r = subprocess.run([exe, "--version"], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, name + " 2.60\n", ""))
                with tempfile.TemporaryDirectory() as cwd:
                    r = subprocess.run([exe, "frobnicate"], capture_output=True, text=True,
                                       cwd=cwd)
                    self.assertEqual(os.listdir(cwd), [])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                first, *rest = r.stderr.splitlines()
                self.assertEqual(first, name + ": " + unknown)
                self.assertTrue(any(l.startswith(usage) for l in rest), r.stderr)

    def test_options_after_the_command_are_the_commands(self):
        # answer --wait is how long answer waits for a call, not vusk's own
        # --wait for a locked base (which left answer at its 600 s).
        exe = self.tool("vusk")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([exe, "--dir", d, "answer", "--listen", "127.0.0.1:%d" % port,
                                "--wait", "1"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("vusk: kein Anruf", r.stdout)


class ParameterErrorTest(BoxTest):
    def test_short_time_is_a_parameter_error_with_exit_code_zero(self):
        b = self.box()
        r = b.run("/t:9:00")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(b.last_texts(1), ['Falscher Parameter "/T:9:00" - Abbruch!'])
        self.assertEqual(r.steps(), [1, 2, 3, 4, 5])

    def test_unknown_box_names_itself_then_the_argument(self):
        b = self.box()
        r = b.run("ac,zz")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(b.last_texts(2), ["VUSK AC: keine Verbindung möglich !\x07",
                                              'Falscher Parameter "AC,ZZ" - Abbruch!'])


class ImportRunTest(BoxTest):
    def test_import_walks_every_step_and_ends_regularly(self):
        b = self.box()
        r = b.run("IMPORT")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.steps(), list(range(1, 22)))
        # The start-up order: date and time, message base, net paths, modems,
        # fatal error handler, log, connection settings, the driver.
        self.assertInOrder(r.trace("start"), ["vktime", "vkdisk", "tlDef", "vkraw", "vkutilg",
                                              "vklog", "tlConnect", "Tolvara"])
        texts = b.log_texts()
        self.assertInOrder(texts, ["Version: 2.60 (VUSK-Units 7.95k)",
                                   "VUSK   : Testbox Aachen, AC",
                                   "Nummer : 0241777",
                                   "VuskDir: " + b.path("VUSK") + "/",
                                   "NetDir : " + b.path("VUSK", "NET") + "/",
                                   "Tolvara regulär beendet."])
        # After the main run only the end-of-run report writes (the profile table).
        end = texts.index("Tolvara regulär beendet.")
        self.assertEqual(texts[end - 1], "")
        self.assertFalse(any(t.startswith("** Grober Schnitzer") for t in texts))
        self.assertIn(">>> Tolvara (R) Version 2.60 vom 04.01.98 <<<", r.stdout)
        hooks = r.trace("end hook")
        self.assertEqual(hooks[0], "EndOfRunReport")
        self.assertEqual(hooks[-1], "log")


class NoModemTest(BoxTest):
    def test_options_only_without_modem_stops_at_step_18(self):
        b = self.box()
        r = b.run("/x")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.steps()[-1], 18)
        texts = b.log_texts()
        self.assertIn("Kein Modem konfiguriert.", texts)
        self.assertNotIn("Phase 0: Export eigener Mitteilungen", texts)
        self.assertNotIn("Tolvara regulär beendet.", texts)

    def test_night_run_without_modem_runs_phase_0_first(self):
        b = self.box()
        r = b.run()
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.steps()[-1], 18)
        self.assertInOrder(b.log_texts(), ["Phase 0: Export eigener Mitteilungen",
                                           "Kein Modem konfiguriert."])


class ConfigurationTest(BoxTest):
    def test_warnings_only_run_on_and_write_the_request_file(self):
        b = self.box(config="; Probe\nKey = 5\nLeer :=\nFlushLog := TRUE\n")
        r = b.run("IMPORT")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn("Kein Label deklariert.", r.stdout)
        self.assertIn("LEER: Undefinierte Zuweisung.", r.stdout)
        self.assertEqual(r.steps()[-1], 21)
        req = self.request_file(b)
        self.assertIn("FlushLog := TRUE; [FALSE]", req)
        self.assertIn("; DontScroll := ; [TRUE]", req)
        self.assertIn("; -------------------------------------", req)
        self.assertIn(";***", req)

    def test_fatal_error_ends_with_99_before_any_network_activity(self):
        b = self.box(config="FlushLog := ja\nComSpec := '/bin/sh\n")
        r = b.run("/x")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn("<FlushLog>: Typ BOOLEAN angefordert.", r.stdout)
        self.assertIn("Fataler Fehler im .CFG-File aufgetreten. Programm bricht ab.", r.stdout)
        self.assertEqual(r.steps()[-1], 17)
        self.assertIn("Fataler Fehler im .CFG-File aufgetreten. Programm bricht ab.",
                      self.request_file(b))

    def request_file(self, b):
        for name in os.listdir(b.dir):
            if name.lower() == "tolvara.req":
                with open(b.path(name), "rb") as f:
                    return f.read().decode("cp437").replace("\r\n", "\n")
        self.fail("no request file in %s: %s" % (b.dir, os.listdir(b.dir)))


class LogFileTest(BoxTest):
    def test_created_appended_and_filed_on_the_next_day(self):
        b = self.box()
        self.assertEqual(b.run("IMPORT").code, 0)
        lines = b.log_lines()
        self.assertEqual(lines[0], ("", ""))
        self.assertTrue(lines[1][0] != "" and lines[1][1].startswith("Tolvara Log vom "), lines[1])
        first_count = len(lines)

        self.assertEqual(b.run("IMPORT").code, 0)
        lines = b.log_lines()
        self.assertGreater(len(lines), first_count)
        self.assertEqual(lines[first_count], ("", ""), "second run appends an unstamped line")
        self.assertEqual(sum(1 for _, t in lines if t.startswith("Tolvara Log vom ")), 2)

        # The next day: the clock is faked one day ahead and file times are left
        # unfaked (NO_FAKE_STAT), so the file written today is one day old. The old
        # file becomes tlLog.<today's day name>.
        today = datetime.date.today()
        r = b.run("IMPORT", faketime="+1d", env={"NO_FAKE_STAT": "1"})
        self.assertEqual(r.code, 0, r.stderr)
        rotated = b.path("VUSK", "NET", "tlLog." + DAY2[today.weekday()])
        self.assertTrue(os.path.exists(rotated), os.listdir(b.net_dir))
        lines = b.log_lines()
        tomorrow = today + datetime.timedelta(days=1)
        self.assertEqual(lines[0], ("", ""))
        self.assertTrue(lines[1][1].startswith("Tolvara Log vom " + tomorrow.strftime("%d.%m.%y")),
                        lines[1])


class FatalErrorTest(BoxTest):
    def test_missing_net_definition_prints_the_fatal_report(self):
        # A NET-ALL.DAT that is there but cannot be opened (a link whose target
        # has gone) is a box with a fault: the start-up reports it in full.
        b = self.box(net_all=False)
        os.symlink(os.path.join(self.root, "gone", "NET-ALL.DAT"),
                   b.path("VUSK", "NET", "NET-ALL.DAT"))
        r = b.run("IMPORT")
        self.assertEqual(r.code, 2, r.stderr)
        texts = b.log_texts()
        self.assertIn("** Grober Schnitzer - Tolvara (R) 2.60 vom 04.01.98 **", texts)
        cls = [t for t in texts if t.startswith("DOS-Fehler #2 bei ")]
        self.assertEqual(len(cls), 1, texts)
        self.assertIn(" - File nicht gefunden - I/O Error 2 [", cls[0])
        self.assertTrue(cls[0].endswith("NET-ALL.DAT"), cls[0])
        tb = texts[texts.index("Traceback:") + 1]
        self.assertRegex(tb, r"^([0-9a-f]{4}:[0-9a-f]{4} )+(\* DOS \*|\.\.\.)$")
        self.assertIn("Programm beendet!", texts)
        self.assertEqual(r.steps()[-1], 2)
        self.assertHooksReversed(r)

    def test_short_net_definition_is_refused(self):
        from boxdir import write_net_all
        b = self.box(net_all=False)
        write_net_all(b.path("VUSK", "NET", "NET-ALL.DAT"), size=50000)
        r = b.run("IMPORT")
        self.assertNotEqual(r.code, 0)
        self.assertIn("** Grober Schnitzer - Tolvara (R) 2.60 vom 04.01.98 **", b.log_texts())
        self.assertHooksReversed(r)

    def assertHooksReversed(self, r):
        registered = r.trace("hooks registered")[0].split(",")
        self.assertEqual(r.trace("end hook"), list(reversed(registered)))
        self.assertIn("FatalErrorHandler", registered)


def modem_config(extra=""):
    """The sample configuration with its virtual modem on a free loopback port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    src = os.path.join(os.environ.get("TOLVARA_SOURCE_DIR",
                                      os.path.join(os.path.dirname(__file__), "..", "..")),
                       "examples", "TOLVARA.cfg")
    with open(src, encoding="cp437") as f:
        cfg = f.read().replace("127.0.0.1:6401", "127.0.0.1:%d" % port)
    return cfg + extra


class BreakTest(BoxTest):
    def wait_for_step(self, proc, step):
        deadline = time.time() + 30
        for raw in proc.stderr:
            if raw.decode(errors="replace").startswith("trace: step %d " % step):
                return
            self.assertLess(time.time(), deadline)
        self.fail("step %d not reached" % step)

    def test_ctrl_c_with_check_break_ends_with_255_and_the_report(self):
        b = self.box(config=modem_config("CheckBreak := TRUE\n"))
        p = b.start("/e", "/t+5")
        try:
            self.wait_for_step(p, 20)  # waiting for a call
            p.send_signal(signal.SIGINT)
            p.stderr.read()
            self.assertEqual(p.wait(timeout=30), 255)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
            p.stderr.close()
        with open(b.path("VUSK", "MSG-PERS.DAT"), "rb") as f:
            self.assertIn(b"Tolvara durch Ctrl-Break beendet", f.read())
        self.assertNotIn("** Grober Schnitzer - Tolvara (R) 2.60 vom 04.01.98 **", b.log_texts())

    def test_without_check_break_ctrl_c_is_ignored(self):
        b = self.box(config=modem_config())
        p = b.start("/e", "/t+5")
        try:
            self.wait_for_step(p, 20)
            p.send_signal(signal.SIGINT)
            time.sleep(0.5)
            self.assertIsNone(p.poll(), "SIGINT ended the run")
        finally:
            p.kill()
            p.stderr.read()
            p.wait(timeout=30)
            p.stderr.close()


if __name__ == "__main__":
    if not os.path.exists(tolvara_binary()):
        print("tolvara binary not found: " + tolvara_binary())
        sys.exit(1)
    unittest.main()
