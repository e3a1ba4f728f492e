"""Boxes of the sample network that call each other on this machine.

Each box is a directory made with tlnet and vusk (examples/network.tln) with its
own tolvara.cfg: a virtual modem on its own loopback port, ZMODEM.BAT with lrzsz,
the modem log on. The whole-program call tests and the call benchmark use it.
"""
import os
import shutil
import signal
import socket
import subprocess
import time

from boxdir import tolvara_binary, tool_binary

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


def phone_book(number, port):
    """The setting that makes dialling `number` reach a vmodem on `port`."""
    return "VModem.Nummer.%s := '127.0.0.1:%d'" % (number, port)


def make_key(path):
    """A box's key pair made as a sysop makes it; returns its fingerprint."""
    out = subprocess.run([tool_binary("tlnet"), "keygen", path], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def keyed_network(path, fingerprints):
    """Writes a copy of the sample network to `path` in which the boxes named in
    `fingerprints` carry those keys (key=SHA256:...). Returns `path`."""
    with open(NETWORK, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        w = line.split()
        if len(w) > 2 and w[0] == "box" and w[2] in fingerprints:
            lines[i] = line + "  key=" + fingerprints[w[2]]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return path


def programs_there():
    return tool_binary("tlnet") and tool_binary("vusk") and shutil.which("sz") and \
        shutil.which("zip")


class CallBox:
    """A box directory of the sample network made with tlnet and vusk."""

    def __init__(self, root, name, port, phone_book="", extra="", network=NETWORK, key=None):
        self.name = name
        self.port = port
        self.dir = os.path.join(root, name)
        self.net_dir = os.path.join(self.dir, "VUSK", "NET")
        self.io_dir = os.path.join(self.net_dir, "IO")
        os.makedirs(self.net_dir)
        tlnet, vusk = tool_binary("tlnet"), tool_binary("vusk")
        subprocess.run([tlnet, "build", network, name, self.net_dir], check=True,
                       capture_output=True)
        if key:
            # The box's own key lies in its net directory as TOLVARA.KEY.
            shutil.copy(key, os.path.join(self.net_dir, "TOLVARA.KEY"))
            os.chmod(os.path.join(self.net_dir, "TOLVARA.KEY"), 0o600)
        self.vusk(vusk, "init", "VUSK", plain=True)
        self.vusk(vusk, "user", "add", "Sysop", name)
        self.vusk(vusk, "group", "add", "TOLVARA.INFO")
        self.vusk_tool = vusk
        bat = os.path.join(self.net_dir, "ZMODEM.BAT")
        shutil.copy(ZMODEM_BAT, bat)
        os.chmod(bat, 0o755)
        self.out = None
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

    def post_file(self, subject, path):
        self.vusk(self.vusk_tool, "post", "--from", "1", "--group", "TOLVARA.INFO",
                  "--subject", subject, "--file", path)

    def public_list(self):
        return self.vusk(self.vusk_tool, "list", "A").decode("utf-8", "replace")

    def public_subjects(self):
        """Subjects of the public messages, one per message (duplicates show)."""
        out = []
        for line in self.public_list().splitlines()[1:]:
            w = line.split(None, 9)
            out.append(w[9] if len(w) > 9 else "")
        return out

    def personal_list(self):
        """`vusk list P` as (nr, subject) pairs."""
        out = []
        listing = self.vusk(self.vusk_tool, "list", "P").decode("utf-8", "replace")
        for line in listing.splitlines()[1:]:
            w = line.split(None, 9)
            out.append((int(w[0]), w[9] if len(w) > 9 else ""))
        return out

    def sysop_reports(self):
        """The texts of the "Tolvara-Report" messages, oldest first."""
        return [self.vusk(self.vusk_tool, "read", "P", str(nr)).decode("utf-8", "replace")
                for nr, subject in self.personal_list() if subject == "Tolvara-Report"]

    def start(self, *args, faketime=None):
        """Starts tolvara in a session of its own, so that kill() ends it with every
        child it started (the transfer script and lrzsz)."""
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        if self.out:
            self.out.close()
        self.out = open(os.path.join(self.dir, "stdout.txt"), "ab")
        cmd = [tolvara_binary(), *args]
        if faketime:
            cmd = ["faketime", "-f", faketime, *cmd]
        self.process = subprocess.Popen(cmd, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        return self.process

    def kill(self):
        """SIGKILL to the box's tolvara and all its children, as a power cut would."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def stop(self):
        """Ends a box still running at the end of a test."""
        p = getattr(self, "process", None)
        if p is not None and p.poll() is None:
            self.kill()
        if self.out:
            self.out.close()
            self.out = None

    def log(self):
        with open(os.path.join(self.net_dir, "Tolvara.Log"), "rb") as f:
            return f.read().decode("cp437")

    def log_texts(self):
        """Tolvara.Log lines without their hh:mm:ss> stamps."""
        out = []
        for line in self.log().split("\r\n"):
            if len(line) >= 9 and line[2] == ":" and line[5] == ":" and line[8] == ">":
                line = line[9:]
            out.append(line)
        return out

    def wait_for_log(self, text, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if text in self.log():
                    return True
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        return False

    def screen(self):
        """What tolvara wrote to its terminal (stdout.txt, complete once it ended)."""
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def modem_log(self):
        try:
            with open(os.path.join(self.net_dir, "MODEM.LOG"), "rb") as f:
                return f.read().decode("cp437").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def wait_for_modem_log(self, pattern, seconds=30):
        """Waits until MODEM.LOG matches the regular expression."""
        import re
        end = time.time() + seconds
        while time.time() < end:
            if re.search(pattern, self.modem_log()):
                return True
            time.sleep(0.1)
        return False

    def file(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read().decode("cp437")

    def io_files(self):
        return sorted(os.listdir(self.io_dir)) if os.path.isdir(self.io_dir) else []

    def all_files(self):
        """Every file below the box directory, with its bytes."""
        out = {}
        for d, _, files in os.walk(self.dir):
            for n in files:
                p = os.path.join(d, n)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, self.dir)] = f.read()
        return out


class LineProxy:
    """A telephone line with something on it: a relay on loopback between a caller
    and the called box's vmodem (the caller's phone book points at `port`). It
    forwards every byte both ways and can slow the line down, put noise in front
    of each side's first init block and damage that block's first copy. A hang-up
    on either side hangs up the other. Takes any number of calls, one at a time."""

    MARKER = b"g@i.p"

    def __init__(self, target_port, rate=None, noise=None, damage_first_init=False,
                 record=False, flip=None):
        import threading
        self.target_port = target_port
        # Every byte of every call, each way, when `record` is set.
        self.record = {"up": bytearray(), "down": bytearray()} if record else None
        # (way, offset): the byte at that offset of the first call's stream that
        # way is flipped, once.
        self.flip = flip
        self.flipped = False
        self.rate = rate                  # bytes per second each way, None = as fast as it goes
        self.noise = noise or {}          # "up" (caller -> called) / "down": bytes
        self.damage_first_init = damage_first_init
        self.sent = {"up": 0, "down": 0}  # bytes forwarded in the current call
        self.calls = 0
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._closed = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._closed = True
        self._listener.close()

    def _serve(self):
        import threading
        while not self._closed:
            try:
                caller, _ = self._listener.accept()
            except OSError:
                return
            try:
                called = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                caller.close()
                continue
            self.calls += 1
            self.sent = {"up": 0, "down": 0}
            done = threading.Event()
            for src, dst, way in ((caller, called, "up"), (called, caller, "down")):
                threading.Thread(target=self._pump, args=(src, dst, way, done),
                                 daemon=True).start()
            done.wait()
            for s in (caller, called):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def _pump(self, src, dst, way, done):
        # The init block may arrive in any number of pieces, as the sender's
        # bytes and the scheduler fall: the marker is looked for across pieces,
        # and the damaged byte is counted in the stream, not in one piece.
        first_init = True
        tail = b""        # the last bytes passed on while the marker is looked for
        damage_in = None  # bytes to pass on before the one to damage
        noise = self.noise.get(way, b"")
        try:
            while not done.is_set():
                chunk = src.recv(1024)
                if not chunk:
                    break
                out = chunk
                if first_init:
                    window = tail + chunk
                    i = window.find(self.MARKER)
                    if i < 0:
                        tail = window[-len(self.MARKER):]
                    else:
                        first_init = False
                        start = max(i - 1, 0)  # the length byte
                        # Bytes of the block's start that were passed on already
                        # are sent again after the noise: to the reader they are
                        # noise too, and the block follows whole.
                        before = window[len(tail):start] if start > len(tail) else b""
                        out = before + noise + window[start:]
                        if self.damage_first_init:
                            damage_in = len(before) + len(noise) + 10  # a version byte
                if self.flip and not self.flipped and self.flip[0] == way and \
                        self.sent[way] <= self.flip[1] < self.sent[way] + len(out):
                    damaged = bytearray(out)
                    damaged[self.flip[1] - self.sent[way]] ^= 0x20
                    out = bytes(damaged)
                    self.flipped = True
                if self.record is not None:
                    self.record[way] += out
                if damage_in is not None:
                    if damage_in < len(out):
                        damaged = bytearray(out)
                        damaged[damage_in] ^= 0x01
                        out = bytes(damaged)
                        damage_in = None
                    else:
                        damage_in -= len(out)
                dst.sendall(out)
                self.sent[way] += len(out)
                if self.rate:
                    time.sleep(len(out) / self.rate)
        except OSError:
            pass
        done.set()
