"""Box directories for the whole-program tests.

A box directory holds what a box needs to start tolvara: the net definition in
VUSK/NET/ (the default TolvaraPath below the default VuskPath "VUSK/"), and an
optional tolvara.cfg. NET-ALL.DAT is made by tlnet from a network description
when tlnet is built; write_net_all() writes the same layout directly, which the
tests also use for damaged files.
"""
import os
import shutil
import struct
import subprocess

NET_ALL_SIZE = 91069
GROUPS_OFFSET = 16
GROUP_SIZE = 33
BOX_TABLE_OFFSET = 16912
BOX_SIZE = 96
GROUP_OF_LOCAL_OFFSET = 74032
LINK_LIST_OFFSET = 91056
NO_GROUP = 511

# The sample network: ROOT at the top, the own box AC below it, HB below AC.
SAMPLE_DESCRIPTION = """\
box 1 ROOT -    040111  "Wurzelbox Hamburg"
box 2 AC   ROOT 0241777 "Testbox Aachen"
box 3 HB   AC   0421555 "Hafenbox Bremen"
"""

# number: (name, long name, phone, uplink, downlink, level, route box, link nr)
SAMPLE_BOXES = {
    1: ("ROOT", "Wurzelbox Hamburg", "040111", True, False, 1, 1, 1),
    2: ("AC", "Testbox Aachen", "0241777", False, False, 2, 0, 0),
    3: ("HB", "Hafenbox Bremen", "0421555", False, True, 3, 3, 2),
}


def short_str(text, field):
    raw = text.encode("cp437")[: field - 1]
    return bytes([len(raw)]) + raw + bytes(field - 1 - len(raw))


def write_net_all(path, boxes=SAMPLE_BOXES, own=2, links=(1, 3), size=NET_ALL_SIZE,
                  link_count=None):
    data = bytearray(NET_ALL_SIZE)
    data[0] = max(boxes)
    data[1] = own
    data[2] = len(links) if link_count is None else link_count
    for g in range(512):
        struct.pack_into("<H", data, GROUPS_OFFSET + g * GROUP_SIZE + 13, NO_GROUP)
        struct.pack_into("<H", data, GROUP_OF_LOCAL_OFFSET + g * 2, NO_GROUP)
    for n, (name, long_name, phone, up, down, level, route, link) in boxes.items():
        off = BOX_TABLE_OFFSET + (n - 1) * BOX_SIZE
        data[off:off + 31] = short_str(long_name, 31)
        data[off + 31:off + 40] = short_str(name, 9)
        data[off + 40:off + 63] = short_str(phone, 23)
        data[off + 63] = 1 if up else 0
        data[off + 64] = 1 if down else 0
        data[off + 65] = level
        data[off + 66] = route
        data[off + 67] = link
    data[LINK_LIST_OFFSET] = own
    for i, b in enumerate(links):
        data[LINK_LIST_OFFSET + 1 + i] = b
    with open(path, "wb") as f:
        f.write(bytes(data[:size]))


def binary_dir():
    return os.environ.get("TOLVARA_BINARY_DIR", "")


def tolvara_binary():
    exe = os.environ.get("TOLVARA_BINARY")
    if exe:
        return exe
    return os.path.join(binary_dir(), "tolvara")


def tool_binary(name):
    exe = os.path.join(binary_dir(), "tools", name, name)
    return exe if os.path.exists(exe) else None


def tlnet_binary():
    return tool_binary("tlnet")


class Box:
    """One box directory under `root`."""

    def __init__(self, root, config=None, net_all=True):
        self.dir = root
        self.net_dir = os.path.join(root, "VUSK", "NET")
        os.makedirs(self.net_dir, exist_ok=True)
        if config is not None:
            with open(os.path.join(root, "tolvara.cfg"), "w", encoding="cp437", newline="\r\n") as f:
                f.write(config)
        if net_all:
            self.make_net_all()
        self.make_message_base()

    def make_message_base(self):
        """An empty message base and user list, as a new box has them."""
        vusk = os.path.join(self.dir, "VUSK")
        tool = tool_binary("vusk")
        if tool:
            r = subprocess.run([tool, "init", vusk], capture_output=True)
            if r.returncode == 0:
                return
        for name in ("MSG-PERS.PAR", "MSG-PERS.DAT", "MSG-ALLG.PAR", "MSG-ALLG.DAT", "MUSER.DAT"):
            open(os.path.join(vusk, name), "ab").close()

    def make_net_all(self):
        tlnet = tlnet_binary()
        if tlnet and os.environ.get("TOLVARA_E2E_NO_TLNET") is None:
            desc = os.path.join(self.dir, "network.txt")
            with open(desc, "w") as f:
                f.write(SAMPLE_DESCRIPTION)
            r = subprocess.run([tlnet, "build", desc, "AC", self.net_dir],
                               capture_output=True, text=True)
            if r.returncode == 0 and os.path.exists(os.path.join(self.net_dir, "NET-ALL.DAT")):
                return
        write_net_all(os.path.join(self.net_dir, "NET-ALL.DAT"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run(self, *args, faketime=None, env=None, stdin=None):
        e = dict(os.environ)
        e["TOLVARA_TRACE"] = "1"
        e.pop("COMSPEC", None)
        if env:
            e.update(env)
        cmd = [tolvara_binary(), *args]
        if faketime:
            cmd = ["faketime", "-f", faketime, *cmd]
        r = subprocess.run(cmd, cwd=self.dir, env=e, capture_output=True, timeout=60,
                           input=stdin if stdin is not None else b"")
        return Result(r, self)

    def start(self, *args):
        """Starts tolvara in the background with the trace on stderr."""
        e = dict(os.environ)
        e["TOLVARA_TRACE"] = "1"
        return subprocess.Popen([tolvara_binary(), *args], cwd=self.dir, env=e,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def log_lines(self):
        """Tolvara.Log as (stamp, text) pairs; stamp is '' for an unstamped line."""
        with open(os.path.join(self.net_dir, "Tolvara.Log"), "rb") as f:
            raw = f.read().decode("cp437")
        out = []
        for line in raw.split("\r\n")[:-1]:
            if len(line) >= 9 and line[2] == ":" and line[5] == ":" and line[8] == ">":
                out.append((line[:8], line[9:]))
            else:
                out.append(("", line))
        return out

    def log_texts(self):
        return [t for _, t in self.log_lines()]

    def last_texts(self, n):
        """The last `n` non-empty log texts."""
        return [t for t in self.log_texts() if t][-n:]


def decode(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp437")


class Result:
    def __init__(self, completed, box):
        self.code = completed.returncode
        self.stdout = decode(completed.stdout)
        self.stderr = decode(completed.stderr)
        self.box = box

    def trace(self, kind):
        """The trace lines of one kind ('step', 'start', 'end hook', ...)."""
        out = []
        for line in self.stderr.splitlines():
            if line.startswith("trace: " + kind + " "):
                out.append(line[len("trace: " + kind + " "):])
        return out

    def steps(self):
        return [int(s.split()[0]) for s in self.trace("step")]
