#!/usr/bin/env python3
"""How long a frame takes from its grab to each kind of client, against the real program.

Runs the program headless (--http, the emulated camera's pattern at 30 frames/s) at each size
and measures, with no other clients and then with others loading it:
  - grab to a long-polling HTTP client (/frame.kwf2?after=N): the frame's X-Frame-Captured
    against the moment its body's last byte was in;
  - grab to a port-9999 client that connects again as soon as it has its frame: port 9999
    sends only the frame's bytes, so each is matched, by length and CRC-32, to the frame of
    the same bytes that the long-polling client received last before it (the pattern repeats
    only after 64 frames); up to the moment its last byte was in;
  - grab to the page's request answered (the browser's resource timing of the request that
    brought the frame) and to the page drawn in headless chromium: the moment the page put the
    frame's number in its footer (after drawing it); the grab time is the long-polling
    client's for that number.
All clocks are CLOCK_REALTIME on this one machine: the program's time stamp, Python's
time.time_ns() and the page's Date.now() (1 ms steps) and performance.timeOrigin. Prints
Markdown tables: the latencies (p50, p99, samples) and the record's stage timings of the same
frames, with the page's own latency and decode times.

Meant for a private network namespace (scripts/latency makes one): it uses ports 9999 and
8931 and addresses of 127.0.0.0/8 other than 127.0.0.1.
"""

import argparse
import bisect
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import stress  # noqa: E402  (the program and its record, as the load benchmark runs it)
from figures import percentile  # noqa: E402,F401  (its tests read it here too)

CLIENTS = os.path.join(HERE, "latency_clients.py")
PAGE_DRIVER = os.path.join(HERE, "..", "..", "tests", "services", "viewer", "page_driver.js")
HTTP_PORT = 8931
SERVICE_PORT = 9999
POLL_SOURCE = "127.0.0.2"
PORT_SOURCE = "127.0.0.3"
# A frame matched to one grabbed longer ago than this is taken for the pattern's earlier turn
# (64 frames, 2.1 s at 30 frames/s), the long-polling client having missed the true one.
MATCH_LIMIT_US = 1_000_000
# The console record's stage lines, in the order the pipeline runs them.
STAGES = [
    ("3*DCT seconds: ", "colour split, DCT"),
    ("Huffman seconds: ", "Huffman"),
    ("Reconstruct file I/O seconds: ", "file read"),
    ("Reconstruct decompression seconds: ", "decompression"),
    ("Reconstruct iDCT seconds: ", "inverse DCT"),
    ("Reconstruct RGB seconds: ", "RGB"),
]


def median(values):
    return percentile(values, 50)


class Program(stress.Program):
    """The program headless, with the stage timings of its console record kept per frame."""

    def __init__(self, binary, folder, size):
        self.stages = []  # (monotonic time the frame's record ended, {stage: seconds})
        super().__init__(binary, folder, f"pattern:{size}",
                         ("--headless", "--record", "full", "--http", str(HTTP_PORT),
                          "--http-address", "127.0.0.1"))

    def _read_out(self):
        current = {}
        for raw in self.process.stdout:
            line = raw.decode(errors="replace")
            if line.startswith("width: "):
                with self.lock:
                    self.frames.append(time.monotonic())
            for prefix, name in STAGES:
                if line.startswith(prefix):
                    current[name] = float(line[len(prefix):])
                    if name == STAGES[-1][1]:
                        with self.lock:
                            self.stages.append((time.monotonic(), current))
                        current = {}

    def stages_between(self, start, end):
        with self.lock:
            return [s for t, s in self.stages if start <= t <= end]


class Client:
    """A client process whose output goes to a file, not a pipe: clients run side by side, and
    one whose pipe nobody drains would stop at its next write."""

    def __init__(self, command, **options):
        self.output = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(command, stdout=self.output, text=True, **options)

    def result(self):
        self.process.wait()
        self.output.seek(0)
        text = self.output.read()
        self.output.close()
        return text


def client(*args):
    return Client([sys.executable, CLIENTS, *map(str, args)])


def parse_polls(text):
    """The long-polling client's lines: [(number, captured_us, received_ns, length, crc)]."""
    return [tuple(int(f) for f in line.split()) for line in text.splitlines() if line]


def parse_port(text):
    return [tuple(int(f) for f in line.split()) for line in text.splitlines() if line]


def match_port(polls, reads):
    """Port-9999 frames matched to the long-polled frame of the same bytes grabbed last before
    each arrived: ([(number, latency_ms)], unmatched count)."""
    by_bytes = {}
    for number, captured, _, length, crc in polls:
        by_bytes.setdefault((length, crc), []).append((captured, number))
    for grabs in by_bytes.values():
        grabs.sort()
    matched, unmatched = [], 0
    for received, length, crc in reads:
        grabs = by_bytes.get((length, crc), [])
        at = bisect.bisect_right(grabs, (received // 1000, math.inf)) - 1
        if at < 0 or received // 1000 - grabs[at][0] > MATCH_LIMIT_US:
            unmatched += 1
            continue
        captured, number = grabs[at]
        matched.append((number, (received / 1000 - captured) / 1000))
    return matched, unmatched


def match_draws(polls, draws):
    """Frames the page drew, with the grab time the long-polling client had for each number."""
    captured = {number: c for number, c, *_ in polls}
    matched, unmatched = [], 0
    for draw in draws:
        if draw["drawn"] in captured:
            matched.append((draw["drawn"], draw["at"] - captured[draw["drawn"]] / 1000))
        else:
            unmatched += 1
    return matched, unmatched


def first_arrivals(matched):
    """Each frame's first arrival (a later one is the frame's age when asked again, not its
    delivery), and how many arrivals repeated a frame."""
    seen, first = set(), []
    for number, ms in matched:
        if number not in seen:
            seen.add(number)
            first.append((number, ms))
    return first, len(matched) - len(first)


def page_arrivals(fetches):
    """{frame number: when the page had its bytes}: each request asks after the frame the one
    before it got, so a request's frame is the number the next one asks after."""
    ordered = sorted(fetches, key=lambda f: f["at"])
    return {b["fetched"]: a["at"] for a, b in zip(ordered, ordered[1:])
            if b["fetched"] > a["fetched"]}


def out_of_order(numbers):
    """Frames whose number is not above the one before."""
    return sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)


def run_phase(program, size, others, seconds, warmup, chromium):
    """One measurement: the three probes (and the other clients, when others > 0) for warmup +
    seconds; only what arrived after the warm-up counts."""
    loads = []
    load_seconds = warmup + seconds + 2
    if others:
        # Half long polls, half port-9999 readers, over four processes.
        pollers, readers = others // 2, others - others // 2
        for k in range(4):
            p = pollers // 4 + (k < pollers % 4)
            r = readers // 4 + (k < readers % 4)
            loads.append(client("load", HTTP_PORT, SERVICE_PORT, k * 64, p, r, load_seconds))
        time.sleep(1)
    total = warmup + seconds
    poll = client("poll", HTTP_PORT, POLL_SOURCE, total)
    port = client("port", SERVICE_PORT, PORT_SOURCE, total)
    page = None
    if chromium:
        # The driver ends after its --seconds, or when its standard input closes.
        page = Client(["node", PAGE_DRIVER, chromium, f"http://127.0.0.1:{HTTP_PORT}/",
                       "--seconds", str(total), "--draws"], stdin=subprocess.PIPE)
    start_wall = time.time() + warmup
    start = time.monotonic() + warmup
    every_poll = parse_polls(poll.result())  # the grab times, warm-up included
    polls = [p for p in every_poll if p[2] / 1e9 >= start_wall]
    reads = [r for r in parse_port(port.result()) if r[0] / 1e9 >= start_wall]
    end = time.monotonic()
    draws, fetches, own, decodes = [], [], [], []
    if page:
        lines = [json.loads(line) for line in page.result().splitlines()]
        draws = [d for d in lines if "drawn" in d and d["at"] / 1000 >= start_wall]
        arrived = page_arrivals([d for d in lines if "fetched" in d])
        fetches = [{"drawn": n, "at": at} for n, at in sorted(arrived.items())
                   if at / 1000 >= start_wall]
        # The page's own figures of its latest frames (the end line), as many as were drawn
        # after the warm-up.
        closing = next((d for d in lines if d.get("end")), {})
        own = (closing.get("latencyMs") or [])[-len(draws):] if draws else []
        decodes = (closing.get("decodeMs") or [])[-len(draws):] if draws else []
    load_counts = {}
    for load in loads:
        fields = load.result().split()
        for key, value in zip(fields[::2], fields[1::2]):
            load_counts[key] = load_counts.get(key, 0) + int(value)

    poll_ms = [(n, (received / 1000 - captured) / 1000) for n, captured, received, _, _ in polls]
    port_ms, port_unmatched = match_port(every_poll, reads)
    port_ms, port_repeats = first_arrivals(port_ms)
    page_ms, page_unmatched = match_draws(every_poll, draws)
    fetched_ms, fetched_unmatched = match_draws(every_poll, fetches)
    return {
        # route, samples (number, ms), repeated frames, unmatched frames
        "routes": [("port 9999", port_ms, port_repeats, port_unmatched),
                   ("HTTP long poll", poll_ms, 0, 0)] +
                  ([("page's request answered", fetched_ms, 0, fetched_unmatched),
                    ("page drawn", page_ms, 0, page_unmatched)] if chromium else []),
        "page_own": own,
        "page_decode": decodes,
        "stages": program.stages_between(start, end),
        "load": load_counts,
        "load_seconds": load_seconds,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=20, help="measured seconds per phase")
    parser.add_argument("--others", type=int, default=100, help="other clients when loaded")
    parser.add_argument("--sizes", default="640x480,1920x1080")
    parser.add_argument("--quick", action="store_true", help="3 s phases")
    parser.add_argument("--no-page", action="store_true", help="without chromium")
    args = parser.parse_args()
    seconds = 3 if args.quick else args.seconds
    warmup = 3
    chromium = None
    if not args.no_page:
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            print("latency: no chromium on PATH; the page is left out", file=sys.stderr)

    os.environ["SARN_CAMERA_FPS"] = "30"
    load_before = os.getloadavg()[0]
    results = []
    for size in args.sizes.split(","):
        with tempfile.TemporaryDirectory(prefix="oculet-latency-") as folder:
            program = Program(os.path.abspath(args.program), folder, size)
            try:
                program.wait_for_frames()
                for others in (0, args.others):
                    results.append((size, others, run_phase(program, size, others, seconds,
                                                            warmup, chromium)))
            finally:
                program.stop()

    print(f"\nLatency from the grab to each client: the pattern at 30 frames/s, {seconds:g} s "
          f"per phase after {warmup} s of warm-up, load average {load_before:.1f} at the start and "
          f"{os.getloadavg()[0]:.1f} at the end; "
          "CLOCK_REALTIME on both sides (one machine)\n")
    print("| route | size | other clients | p50 (ms) | p99 (ms) | max (ms) | samples | "
          "out of order | repeated | unmatched |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size, others, result in results:
        for route, samples, repeats, unmatched in result["routes"]:
            values = [ms for _, ms in samples]
            if not values:
                print(f"| {route} | {size} | {others} | - | - | - | 0 | - | {repeats} | "
                      f"{unmatched} |")
                continue
            print(f"| {route} | {size} | {others} | {percentile(values, 50):.1f} | "
                  f"{percentile(values, 99):.1f} | {max(values):.1f} | {len(values)} | "
                  f"{out_of_order([n for n, _ in samples])} | {repeats} | {unmatched} |")
    print("\nThe record's stages of the same frames (medians, ms), and the page's own figures: "
          "grab to drawn by its clock through /time, and a frame's decoding in its worker "
          "(medians):\n")
    names = [name for _, name in STAGES]
    print("| size | other clients | " + " | ".join(names) + " | sum | frames | page's own | page decoding |")
    print("|---" * (len(names) + 6) + "|")
    for size, others, result in results:
        stages = [s for s in result["stages"] if len(s) == len(names)]
        if not stages:
            continue
        cells = [median([s[n] for s in stages]) * 1000 for n in names]
        own, decodes = result["page_own"], result["page_decode"]
        print(f"| {size} | {others} | " + " | ".join(f"{c:.2f}" for c in cells) +
              f" | {median([sum(s.values()) for s in stages]) * 1000:.2f} | {len(stages)} | "
              f"{f'{median(own):.1f}' if own else '-'} | "
              f"{f'{median(decodes):.1f}' if decodes else '-'} |")
    print()
    for size, others, result in results:
        if others:
            load = result["load"]
            print(f"{size}, {others} other clients ({others // 2} long polls, "
                  f"{others - others // 2} port-9999 readers): "
                  f"{load.get('polled', 0) / result['load_seconds']:.0f} frames/s polled, "
                  f"{load.get('port', 0) / result['load_seconds']:.0f} frames/s from port 9999, "
                  f"{load.get('out_of_order', 0)} polled frames out of order, "
                  f"{load.get('failures', 0)} failures")


if __name__ == "__main__":
    main()
