"""netsim's derived timetable and busy settings, without running boxes: every
valid network up to 255 boxes gets a timetable that fits in its night and gives
each box the time for the calls with its children."""
import os
import sys
import unittest

SOURCE_DIR = os.environ.get("TOLVARA_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import netsim  # noqa: E402

START = 3 * 60


def description(parents):
    """A tlnet description from {box number: parent number or None}."""
    lines = []
    for n, p in sorted(parents.items()):
        lines.append('box %d B%d %s 1-%d ""' % (n, n, "B%d" % p if p else "-", n))
    return "\n".join(lines) + "\n"


def wide_tree(children, boxes):
    parents, queue, n = {1: None}, [1], 1
    while queue and n < boxes:
        p = queue.pop(0)
        for _ in range(children):
            if n == boxes:
                break
            n += 1
            parents[n] = p
            queue.append(n)
    return parents


TREES = {
    "chain of 255": {n: (n - 1 or None) for n in range(1, 256)},
    "star of 255": {n: (1 if n > 1 else None) for n in range(1, 256)},
    "six per box, 255": wide_tree(6, 255),
    "two per box, 255": wide_tree(2, 255),
    # A chain of 130 with 125 leaves at its end: deep and wide at once.
    "broom": {**{n: (n - 1 or None) for n in range(1, 131)},
              **{n: 130 for n in range(131, 256)}},
    "seven-box test tree": wide_tree(2, 7),
}


class TimetableTest(unittest.TestCase):
    def test_every_tree_fits_in_its_night(self):
        for name, parents in TREES.items():
            with self.subTest(tree=name):
                boxes, _ = netsim.parse_description(description(parents))
                depth = max(b.level for b in boxes.values())
                steps = netsim.level_steps(boxes)
                for b in boxes.values():
                    t = netsim.timetable(b.level, depth, START, steps)
                    self.assertEqual(t, sorted(t), b.name)  # the order tolvara checks
                    self.assertLess(t[4], 24 * 60, b.name)  # the same day
                    if b.children:
                        need = len(b.children) * netsim.CALL_SECONDS
                        # The calls from its children after theirs from below ...
                        child = netsim.timetable(b.level + 1, depth, START, steps)
                        self.assertGreaterEqual((t[1] - child[1]) * 60, need, b.name)
                        # ... and its calls down before its children stop waiting.
                        self.assertGreaterEqual((t[4] - t[3]) * 60, need, b.name)
                        self.assertEqual(child[3], t[4], b.name)
                    if b.parent:
                        parent = netsim.timetable(b.level - 1, depth, START, steps)
                        self.assertEqual(t[2], parent[1], b.name)  # up in time

    def test_busy_dials_last_while_the_parent_takes_the_other_calls(self):
        for name, parents in TREES.items():
            with self.subTest(tree=name):
                boxes, _ = netsim.parse_description(description(parents))
                s = netsim.busy_settings(boxes)
                cost, delay = int(s["FehlerBusy"]), int(s["CallDelay"])
                most = max(len(b.children) for b in boxes.values())
                dials = 100 // cost - (1 if 100 % cost == 0 else 0)  # before 100 %
                covered = dials * (netsim.BUSY_DIAL_SECONDS + delay)
                self.assertGreaterEqual(covered, (most - 1) * netsim.CALL_SECONDS)
                self.assertTrue(1 <= cost <= 5)

    def test_the_night_stops_after_the_timetable(self):
        boxes_text = description(TREES["six per box, 255"])
        net = netsim.Network("/nonexistent", boxes_text)
        self.assertEqual(net.steps, {1: 2, 2: 2, 3: 2})
        # 03:12 is the last end; from 02:59:40 to 03:13:00 plus two calls and a minute.
        self.assertEqual(net.night_length("02:59:40"), 800 + 2 * 20 + 60)
        fixed = netsim.Network("/nonexistent", boxes_text, step=1)
        self.assertEqual(fixed.steps, {1: 1, 2: 1, 3: 1})


if __name__ == "__main__":
    unittest.main()
