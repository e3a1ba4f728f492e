"""Whole-program tests of a box run as a service on a Linux host.

Stopped by SIGTERM or SIGHUP (systemd, a shutdown, a closed terminal) while it
waits for calls; kept in a long directory as under /var/lib; its output into a
file or the journal; a neighbour whose call comes the moment the box's line
listens for calls.
"""
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxdir import Box  # noqa: E402
from callbox import HB_PHONE, CallBox, free_port, phone_book, programs_there  # noqa: E402
from e2e_test import BoxTest, modem_config  # noqa: E402

INDEX_FILES = ("MSG-PERS.IDX", "MSG-ALLG.IDX", "MUSER.IDX")


def assert_plain(test, text, what):
    """Output for a file or the journal: lines without editing characters,
    trailing blanks or the driver's register lines."""
    test.assertNotIn("\b", text, what)
    test.assertNotIn("\x1b", text, what)
    test.assertNotIn("\r", text, what)
    test.assertNotIn("<Port 0 - Init 04", text, what)
    test.assertNotIn("<Port 0 - Deinit 05>", text, what)
    for line in text.split("\n"):
        test.assertEqual(line, line.rstrip(" "), "%s: padded line %r" % (what, line))


class StopSignalTest(BoxTest):
    def wait_for_step(self, proc, step):
        deadline = time.time() + 60
        for raw in proc.stderr:
            if raw.decode(errors="replace").startswith("trace: step %d " % step):
                return
            self.assertLess(time.time(), deadline)
        self.fail("step %d not reached" % step)

    def wait_until_on_hook(self, box):
        """Waits until the modem went on hook to take calls; the size of
        MODEM.LOG then."""
        path = os.path.join(box.net_dir, "MODEM.LOG")
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(path, "rb") as f:
                log = f.read()
            if re.search(rb"ATM1 H<cr>\r\n.*\r\n.*OK\r\n", log):
                return len(log)
            time.sleep(0.1)
        self.fail("the modem never went on hook")

    def test_sigterm_and_sighup_end_a_waiting_run_cleanly_whatever_check_break_says(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGHUP, "SIGHUP")):
            # CheckBreak is left at its default (FALSE): it is about Ctrl-C only.
            b = self.box(name, config=modem_config())
            vusk = b.path("VUSK")
            p = b.start("/e", "/t+5")
            try:
                self.wait_for_step(p, 20)
                for n in INDEX_FILES:  # a new box has none before its first end
                    self.assertFalse(os.path.exists(os.path.join(vusk, n)), n)
                before = self.wait_until_on_hook(b)  # waiting for a call
                p.send_signal(sig)
                p.stderr.read()
                self.assertEqual(p.wait(timeout=60), 255, name)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=30)
                p.stderr.close()
            # The sysop report says why the run ended, and so does the log.
            line = "Tolvara durch %s beendet" % name
            with open(os.path.join(vusk, "MSG-PERS.DAT"), "rb") as f:
                self.assertIn(line.encode(), f.read(), name)
            self.assertIn(line, b.log_texts())
            self.assertNotIn("Programm beendet!", b.log_texts())
            # The index files were written at the end.
            for n in INDEX_FILES:
                self.assertTrue(os.path.exists(os.path.join(vusk, n)), "%s %s" % (name, n))
            # The waiting modem was hung up for good: its line taken off hook, so
            # that no caller reaches a box that is gone, and the modem released.
            with open(os.path.join(b.net_dir, "MODEM.LOG"), "rb") as f:
                after = f.read()[before:].decode("cp437")
            self.assertRegex(after, r"1> <cr>ATM0 H1<cr>\r\n.*\r\n.*1< OK\r\n$", name)


class LongDirectoryTest(BoxTest):
    def test_a_box_in_a_directory_of_200_characters_runs(self):
        parent = os.path.join(self.root, "var", "lib", "tolvara", "boxes")
        name = "b" * (200 - len(parent) - 1)
        b = Box(os.path.join(parent, name))
        self.assertEqual(len(b.dir), 200)
        r = b.run("IMPORT")
        self.assertEqual(r.code, 0, r.stdout)
        texts = b.log_texts()
        self.assertIn("Tolvara regulär beendet.", texts)
        self.assertFalse([t for t in texts if "Illegaler Pfad" in t], texts)
        with open(b.path("TOLVARA.Req"), "rb") as f:
            req = f.read().decode("cp437")
        for key, value in (("NetIOPath", "VUSK/NET/IO/"), ("BoxConfPath", "VUSK/NET/Conf/"),
                           ("DSZLOGFile", "VUSK/NET/IO/DSZ.LOG")):
            self.assertIn("%s := ; ['%s']" % (key, b.path(value)), req)
        self.assertTrue(os.path.isdir(b.path("VUSK", "NET", "IO")))


class PlainOutputTest(BoxTest):
    def test_import_into_a_file_is_plain_lines_with_the_same_texts(self):
        b = self.box(config=modem_config())
        # The second run reads the index files the first one wrote.
        for run in ("first", "second"):
            r = b.run("IMPORT")
            self.assertEqual(r.code, 0, r.stderr)
            assert_plain(self, r.stdout, run)
            lines = r.stdout.split("\n")
            for text in ("Version: 2.60 (VUSK-Units 7.95k)", "Tolvara regulär beendet."):
                self.assertIn(text, lines)
        self.assertIn("UserIndex: wird eingelesen...", lines)


class RelayedEarlyCaller:
    """A neighbour's call that reaches the called box the moment its line is
    there: a relay on loopback, to which the caller's phone book points, takes
    the caller's call and then connects to the called box's vmodem as soon as
    that listens for calls, and carries the call both ways. The called box takes
    its line off hook when it starts (callers hear it busy) and goes on hook when
    it waits for calls: the relay tries from the off-hook on, so its connection
    comes the moment the line is there again."""

    def __init__(self, target_port, called_box):
        self.target_port = target_port
        self.called_box = called_box
        self.caller_in = threading.Event()
        self.connected = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(120)
        self.port = self.listener.getsockname()[1]
        self.calls = 0
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            caller, _ = self.listener.accept()
        except OSError:
            return
        self.calls += 1
        self.caller_in.set()
        off_hook = r"ATM0 H1<cr>\n.*\n.*OK\n"
        if not self.called_box.wait_for_modem_log(off_hook, seconds=120):
            caller.close()
            return
        called = None
        while called is None and not self.stop:
            try:
                called = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                time.sleep(0.002)
        if called is None:
            caller.close()
            return
        self.connected.set()
        done = threading.Event()
        for src, dst in ((caller, called), (called, caller)):
            threading.Thread(target=self.pump, args=(src, dst, done), daemon=True).start()
        done.wait()
        for s in (caller, called):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    @staticmethod
    def pump(src, dst, done):
        try:
            while not done.is_set():
                chunk = src.recv(4096)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        done.set()

    def close(self):
        self.stop = True
        self.listener.close()


@unittest.skipUnless(programs_there(), "needs tlnet, vusk, lrzsz and zip")
class EarlyCallerTest(BoxTest):
    def test_a_caller_there_the_moment_the_line_listens_completes_its_exchange(self):
        port_ac, port_hb = free_port(), free_port()
        hb = CallBox(self.root, "HB", port_hb)
        relay = RelayedEarlyCaller(port_hb, hb)
        self.addCleanup(relay.close)
        ac = CallBox(self.root, "AC", port_ac, phone_book=phone_book(HB_PHONE, relay.port))
        for box in (ac, hb):
            self.addCleanup(box.stop)
            box.first_run()
        ac.post("Gruss aus Aachen", "Eine Mitteilung von AC nach HB")

        caller = ac.start("HB")
        self.assertTrue(relay.caller_in.wait(60), "AC never dialled")
        waiting = hb.start("/e")
        self.assertTrue(relay.connected.wait(60), "the line of HB never came up")
        self.assertEqual(caller.wait(timeout=150), 0, ac.log())
        self.assertEqual(waiting.wait(timeout=60), 0, hb.log())
        self.assertEqual(relay.calls, 1)
        self.assertEqual(ac.log().count("Anwahl von VUSK HB,"), 1, ac.log())
        self.assertIn("*** Anruf zu VUSK HB OK !", ac.log())
        self.assertIn("*** Anruf von VUSK AC OK !", hb.log())
        self.assertIn("Gruss aus Aachen", hb.public_list())
        # The call rang as HB went on hook to wait, and HB answered it.
        self.assertRegex(hb.modem_log(), r"ATM1 H<cr>\n(?:.*\n)*?.*RING\n(?:.*\n)*?.*ATA")

        # What both sides wrote into their files (stdout.txt) is plain output.
        for box in (ac, hb):
            box.stop()
            assert_plain(self, box.screen(), box.name)
            self.assertIn("CONNECT: 384", box.screen())


if __name__ == "__main__":
    unittest.main()
