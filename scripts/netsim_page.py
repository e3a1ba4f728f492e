"""The whole simulated network's night on one HTML page (netsim --html FILE).

The tree with its levels, every box's night on one shared time axis (so the
waves up and down the tree can be seen), and for every test message the boxes
it reached and when. The night of each box is read from its log by
`tlreport --events` (the same reading as tlreport's own page); the page is
self-contained: inline SVG, no scripts, nothing fetched.
"""
import html
import os
import subprocess

PHASE_NAMES = ["Export", "von unten", "nach oben", "von oben", "nach unten"]

STYLE = """
body{font-family:sans-serif;margin:1.5em;color:#1b1b1b;max-width:1200px}
h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;font-size:.9em}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}
.missing{color:#8a4b00;font-style:italic}
svg text{font-size:11px;font-family:sans-serif;fill:#222}svg .axis{fill:#555}svg .grid{stroke:#ddd}
svg .phase1,svg .phase3{fill:#cfe3f7}svg .phase2,svg .phase4{fill:#f7dfc4}svg .phase0{fill:#e4e4e4}
svg .ok{fill:#3b8d3b}svg .fail{fill:#c0392b}svg .node{fill:#fff;stroke:#4a6fa5;stroke-width:2}
svg .edge{stroke:#888;stroke-width:1.5}svg .arrival{fill:#4a6fa5}
"""


def esc(text):
    return html.escape(str(text), quote=True)


class Svg:
    """A small SVG writer; every text and title is escaped."""

    def __init__(self, width, height, label):
        self.width, self.height, self.label, self.body = width, height, label, []

    def rect(self, x, y, w, h, cls, title=""):
        t = "<title>%s</title>" % esc(title) if title else ""
        self.body.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" class="%s">%s</rect>'
                         % (x, y, max(w, 0), max(h, 0), esc(cls), t))

    def line(self, x1, y1, x2, y2, cls):
        self.body.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" class="%s"/>'
                         % (x1, y1, x2, y2, esc(cls)))

    def circle(self, cx, cy, r, cls, title=""):
        t = "<title>%s</title>" % esc(title) if title else ""
        self.body.append('<circle cx="%.1f" cy="%.1f" r="%.1f" class="%s">%s</circle>'
                         % (cx, cy, r, esc(cls), t))

    def text(self, x, y, text, cls="", anchor="start"):
        self.body.append('<text x="%.1f" y="%.1f"%s%s>%s</text>' % (
            x, y, ' class="%s"' % esc(cls) if cls else "",
            ' text-anchor="%s"' % anchor if anchor != "start" else "", esc(text)))

    def finish(self):
        return ('<svg xmlns="http://www.w3.org/2000/svg" role="img" width="%d" height="%d" '
                'viewBox="0 0 %d %d" aria-label="%s"><title>%s</title>\n%s\n</svg>\n'
                % (self.width, self.height, self.width, self.height, esc(self.label),
                   esc(self.label), "\n".join(self.body)))


def clock(second):
    s = int(second) % 86400
    return "%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)


def time_ticks(s0, s1, count=10):
    """Ticks of a round step (seconds or minutes) between s0 and s1."""
    span = float(s1 - s0)
    step = next((m for m in (10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600) if span / m <= count),
                7200)
    v = -(-s0 // step) * step
    while v <= s1:
        label = clock(v) if step < 60 else clock(v)[:5]
        yield v, label
        v += step


def read_events(tlreport, box_dir):
    """The phases and calls of a box's night from `tlreport --events`."""
    r = subprocess.run([tlreport, "--events", box_dir], capture_output=True)
    night = {"phases": [], "calls": [], "day": "", "error": ""}
    if r.returncode != 0:
        night["error"] = r.stderr.decode("utf-8", errors="replace").strip()
        return night
    for line in r.stdout.decode("utf-8", errors="replace").splitlines():
        f = line.split("\t")
        if f[0] == "day":
            night["day"] = f[1]
        elif f[0] == "phase" and len(f) == 4:
            night["phases"].append((int(f[1]), int(f[2]), int(f[3])))
        elif f[0] == "call" and len(f) == 6:
            night["calls"].append({"out": f[1] == "out", "box": f[2], "start": int(f[3]),
                                   "end": int(f[4]), "result": f[5]})
    return night


def tree_chart(net):
    boxes = sorted(net.boxes.values(), key=lambda b: (b.level, b.number))
    levels = {}
    for b in boxes:
        levels.setdefault(b.level, []).append(b)
    width = max(len(v) for v in levels.values()) * 130 + 120
    height = len(levels) * 80 + 20
    svg = Svg(width, height, "Baum des Netzes")
    pos = {}
    for level, row in levels.items():
        for i, b in enumerate(row):
            pos[b.name] = (110 + (i + 0.5) * (width - 120) / len(row), 40 + (level - 1) * 80)
    for b in boxes:
        if b.parent:
            (x1, y1), (x2, y2) = pos[b.name], pos[b.parent]
            svg.line(x1, y1, x2, y2, "edge")
    for level in levels:
        svg.text(4, 44 + (level - 1) * 80, "Ebene %d" % level, "axis")
    for b in boxes:
        x, y = pos[b.name]
        svg.circle(x, y, 22, "node", "%s (%s), Ebene %d, Box %d" % (b.name, b.long_name, b.level,
                                                                     b.number))
        svg.text(x, y + 4, b.name, "", "middle")
    return svg.finish()


def timeline_chart(net, nights):
    boxes = sorted(net.boxes.values(), key=lambda b: (b.level, b.number))
    spans = [s for n in nights.values() for p in n["phases"] for s in p[1:]]
    spans += [s for n in nights.values() for c in n["calls"] for s in (c["start"], c["end"])]
    if not spans:
        return '<p class="missing">Keine Nacht in den Logs der Boxen.</p>\n'
    s0, s1 = min(spans), max(spans)
    s1 = max(s1, s0 + 60)
    left, right, lane, top = 120, 1000, 34, 10
    x = lambda s: left + (s - s0) / float(s1 - s0) * (right - left)
    height = top + lane * len(boxes) + 34
    svg = Svg(right + 30, height, "Zeitleiste des Netzes")
    for v, label in time_ticks(s0, s1):
        svg.line(x(v), top, x(v), height - 26, "grid")
        svg.text(x(v), height - 10, label, "axis", "middle")
    for i, b in enumerate(boxes):
        y = top + i * lane
        svg.text(4, y + 20, "%s (Ebene %d)" % (b.name, b.level))
        n = nights.get(b.name, {"phases": [], "calls": []})
        for p, a, e in n["phases"]:
            svg.rect(x(a), y + 2, x(e) - x(a), lane - 4, "phase%d" % p,
                     "%s Phase %d %s: %s-%s" % (b.name, p, PHASE_NAMES[p], clock(a), clock(e)))
        for c in n["calls"]:
            cls = "ok" if c["result"].startswith("Ok") else "fail"
            title = "%s: Anruf %s VUSK %s, %s-%s, %s" % (
                b.name, "zu" if c["out"] else "von", c["box"] or "?", clock(c["start"]),
                clock(c["end"]), c["result"] or "-")
            # Outgoing calls in the upper half of the lane, incoming below.
            svg.rect(x(c["start"]), y + (6 if c["out"] else lane / 2), max(x(c["end"]) - x(c["start"]), 3),
                     lane / 2 - 6, cls, title)
    return svg.finish()


def arrivals_table(net):
    names = sorted(net.boxes, key=lambda n: net.boxes[n].number)
    rows = ["<table>", "<tr><th>Mitteilung</th><th>von</th><th>an</th><th>Betreff</th>"
            + "".join("<th>%s</th>" % esc(n) for n in names) + "</tr>"]
    for m in net.messages:
        cells = []
        for n in names:
            found = net.find(n, m["area"], m["subject"])
            if found:
                r = found[0]
                # At the writer's box the time is when it was written (real time).
                where = " (geschrieben)" if n == m["box"] else ""
                cells.append("<td>%s %s [%s]%s</td>" % (esc(r.get("date", "")), esc(r.get("time", "")),
                                                       esc(r["status"]), where))
            else:
                cells.append("<td>-</td>")
        target = m["group"] if m["area"] == "A" else m["to"]
        rows.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td>%s</tr>" % (
            esc(m["label"]), esc(m["box"]), esc(target), esc(m["subject"]), "".join(cells)))
    rows.append("</table>")
    return "\n".join(rows) + "\n"


def write_page(net, path, build_dir):
    """Writes the network page of `net` (after its nights) to `path`."""
    tlreport = os.path.join(build_dir, "tools", "tlreport", "tlreport")
    nights = {name: read_events(tlreport, box.dir) for name, box in net.boxes.items()}
    out = ['<!DOCTYPE html>\n<html lang="de">\n<head>\n<meta charset="utf-8">',
           "<title>Netz-Nacht</title>\n<style>%s</style>\n</head>\n<body>" % STYLE,
           "<h1>Die Nacht des Netzes</h1>"]
    for i, n in enumerate(net.nights, 1):
        out.append("<p>Nacht %d: %s ab %s, %d s, Exitcodes %s%s</p>" % (
            i, esc(n["date"]), esc(n["clock"]), n["seconds"],
            esc(" ".join("%s=%d" % kv for kv in sorted(n["codes"].items()))),
            esc("; ohne " + ", ".join(n["dead"])) if n["dead"] else ""))
    out.append("<h2>Baum</h2>")
    out.append(tree_chart(net))
    out.append("<h2>Zeitleiste (letzte Nacht jeder Box)</h2>")
    out.append("<p>Je Box die Phasen und die Anrufe: oben Anrufe zu anderen Boxen, "
               "unten Anrufe von anderen Boxen; gr\u00fcn Ok, rot gescheitert.</p>")
    for name, n in sorted(nights.items()):
        if n["error"]:
            out.append('<p class="missing">%s: %s</p>' % (esc(name), esc(n["error"])))
    out.append(timeline_chart(net, nights))
    out.append("<h2>Mitteilungen</h2>")
    out.append("<p>Wo jede Testmitteilung angekommen ist (Datum und Zeit der Eintragung, Status).</p>")
    out.append(arrivals_table(net))
    out.append("</body>\n</html>\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    return path
