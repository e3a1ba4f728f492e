"""Installation tests: what a sysop gets from `cmake --install` and `cpack -G DEB`.

Run by CTest (tests/install/CMakeLists.txt) after the build; TOLVARA_BINARY_DIR
is the build directory, TOLVARA_SOURCE_DIR the source tree. Every test installs
into a scratch directory of its own; in the build directory only CMake's
install_manifest.txt is written (CTest runs these tests one at a time).
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("TOLVARA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("TOLVARA_BINARY_DIR", os.path.join(SOURCE, "build"))
CMAKE = os.environ.get("CMAKE_COMMAND") or "cmake"
CPACK = os.environ.get("CPACK_COMMAND") or "cpack"
PROGRAMS = ("tolvara", "tlnet", "vusk", "tlreport")
MAN_PAGES = ("man8/tolvara.8", "man1/tlnet.1", "man1/vusk.1", "man1/tlreport.1",
             "man5/tolvara.cfg.5")
UNITS = ("tolvara-night@.service", "tolvara-night@.timer", "tolvara-answer@.service")
README_PREFIX = "/usr/local"  # the prefix the README's commands are written for


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=480, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (cmd, r.returncode, r.stdout, r.stderr))
    return r


def install(prefix):
    run([CMAKE, "--install", BUILD, "--prefix", prefix])


def cache_value(name):
    """A setting of the build's CMake cache."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^%s:\w+=(.*)$" % re.escape(name), f.read(), re.M).group(1)


def readme_box_steps():
    """The commands of the README's "Running a box" that set up and run a box."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Running a box\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    return [line[4:] for line in block.splitlines()]


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="tl-install-")
        cls.prefix = os.path.join(cls._tmp.name, "prefix")
        install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_programs_documents_examples_and_units_in_place(self):
        p = self.prefix
        for name in PROGRAMS:
            self.assertTrue(os.access(os.path.join(p, "bin", name), os.X_OK), name)
        examples = os.path.join(p, "share", "tolvara", "examples")
        self.assertEqual(sorted(os.listdir(examples)), ["TOLVARA.cfg", "ZMODEM.BAT", "network.tln"])
        self.assertTrue(os.access(os.path.join(examples, "ZMODEM.BAT"), os.X_OK))
        docs = os.path.join(p, "share", "doc", "tolvara")
        for doc in ("README.md", "running.md", "systemd.md"):
            self.assertTrue(os.path.isfile(os.path.join(docs, doc)), doc)
        units = os.path.join(p, "lib", "systemd", "system")
        for unit in UNITS:
            with open(os.path.join(units, unit)) as f:
                text = f.read()
            self.assertNotRegex(text, r"@[A-Z]+@", "%s: every placeholder is filled in" % unit)
        with open(os.path.join(units, "tolvara-night@.service")) as f:
            self.assertIn("ExecStart=%s/bin/tolvara\n" % p, f.read())
        for page in MAN_PAGES:
            with gzip.open(os.path.join(p, "share", "man", page + ".gz"), "rt") as f:
                self.assertIn(".TH ", f.read(), page)
        for doc in ("copyright", "changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(docs, doc)), doc)
        self.assertTrue(os.path.isfile(os.path.join(p, "lib", "sysusers.d", "tolvara.conf")))
        self.assertTrue(os.path.isfile(os.path.join(p, "lib", "tmpfiles.d", "tolvara.conf")))

    def test_readme_steps_make_and_run_a_box_from_an_empty_directory(self):
        steps = readme_box_steps()
        self.assertTrue(any(s.startswith("tolvara ") for s in steps), steps)
        script = "set -e\n" + "\n".join(steps).replace(README_PREFIX, self.prefix) + "\n"
        work = os.path.join(self._tmp.name, "work")
        os.makedirs(work)
        # Only the installed programs: the build directory is nowhere on the PATH.
        env = {"PATH": os.path.join(self.prefix, "bin") + ":/usr/bin:/bin",
               "HOME": work, "LANG": "C.UTF-8"}
        r = subprocess.run(["bash", "-c", script], cwd=work, env=env, capture_output=True,
                           text=True, timeout=240)
        self.assertEqual(r.returncode, 0, "README steps failed:\n%s\n%s%s" %
                         (script, r.stdout, r.stderr))
        box = os.path.join(work, os.listdir(work)[0])
        net = os.path.join(box, "VUSK", "NET")
        self.assertTrue(os.access(os.path.join(net, "ZMODEM.BAT"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(net, "NET-ALL.DAT")))
        with open(os.path.join(net, "Tolvara.Log"), "rb") as f:
            log = f.read().decode("cp437")
        self.assertIn("Tolvara regulär beendet.", log)
        self.assertNotIn("Grober Schnitzer", log)
        with open(os.path.join(box, "bericht.html"), encoding="utf-8") as f:
            self.assertIn("<svg", f.read(), "the night report of the README's steps")


class PackageTest(unittest.TestCase):
    def test_debian_package_holds_the_programs_and_depends_on_the_tools(self):
        if shutil.which("dpkg-deb") is None:
            self.skipTest("dpkg-deb not found: no Debian package can be built here")
        with tempfile.TemporaryDirectory(prefix="tl-deb-") as out:
            run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                 "-B", out])
            debs = [f for f in os.listdir(out) if f.endswith(".deb")]
            self.assertEqual(len(debs), 1, os.listdir(out))
            deb = os.path.join(out, debs[0])
            listing = run(["dpkg-deb", "-c", deb]).stdout
            for name in PROGRAMS:
                self.assertRegex(listing, r"\./usr/bin/%s\n" % name)
            self.assertIn("./usr/share/tolvara/examples/ZMODEM.BAT", listing)
            depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
            for tool in ("zip", "unzip", "lrzsz"):
                self.assertRegex(depends, r"(^|, )%s(,|$|\s)" % tool, depends)
            root = os.path.join(out, "root")
            run(["dpkg-deb", "-x", deb, root])
            units = cache_value("TOLVARA_SYSTEMD_DIR_USR")  # /lib/systemd/system on Debian 12
            with open(os.path.join(root, units.lstrip("/"), "tolvara-night@.service")) as f:
                self.assertIn("ExecStart=/usr/bin/tolvara\n", f.read(),
                              "the units name the packaged programs, not the staging area")
            for page in MAN_PAGES:
                self.assertIn("./usr/share/man/%s.gz\n" % page, listing)
            if shutil.which("lintian"):
                # Debian's package checks: no error, no warning (an override
                # in dist/debian/ would be named in the output).
                r = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                                   capture_output=True, text=True, timeout=240)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotRegex(r.stdout, r"(?m)^[EW]: ", r.stdout)


@unittest.skipUnless(shutil.which("systemd-analyze"),
                     "systemd-analyze not found: the units are not verified here")
class SystemdUnitsTest(unittest.TestCase):
    def test_units_pass_systemd_analyze_verify(self):
        with tempfile.TemporaryDirectory(prefix="tl-units-") as tmp:
            prefix = os.path.join(tmp, "prefix")
            install(prefix)
            units = os.path.join(prefix, "lib", "systemd", "system")
            # Templates are verified as instances; systemd finds the template
            # beside the named file.
            names = [os.path.join(units, u.replace("@.", "@hb.")) for u in UNITS]
            r = subprocess.run(["systemd-analyze", "verify", *names], capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stderr.strip(), "", "no warnings")


if __name__ == "__main__":
    unittest.main()
