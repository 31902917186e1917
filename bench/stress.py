#!/usr/bin/env python3
"""The frame service, the frame file and the HTTP viewer under hostile load, from outside.

Runs the real program (offscreen, grabbing from launch) on a 1920x1080 noise picture and puts
it through: clients that connect and never read (and a client from another address right
after them), a thousand clients that connect at once, clients that send garbage, clients that
reset, a descriptor limit lowered below what the program uses and raised again, and outside
reads of the frame file. Then the HTTP part (stress_http.py). Prints Markdown tables.

Meant for a private network namespace (scripts/stress makes one): it uses port 9999 and
addresses of 127.0.0.0/8 other than 127.0.0.1.
"""

import argparse
import os
import random
import resource
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import figures
import stress_http
from stress_http import LEGITIMATE

PORT = 9999
WIDTH, HEIGHT = 1920, 1080


def write_noise_png(path, seed=7):
    rng = random.Random(seed)
    raw = bytearray()
    for _ in range(HEIGHT):
        raw.append(0)  # no filter
        raw += rng.randbytes(WIDTH * 3)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b""))


class Program:
    """The program, its frame lines counted with their times, its standard error kept."""

    def __init__(self, binary, folder, camera, options=(), cpus=None):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", SARN_CAMERA=camera)
        self.process = subprocess.Popen(
            [binary, "--start", *options], cwd=folder, env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.frames = []
        self.errors = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.process.stdout:
            if line.startswith(b"width: "):
                with self.lock:
                    self.frames.append(time.monotonic())

    def _read_err(self):
        for line in self.process.stderr:
            with self.lock:
                self.errors.append(line.decode(errors="replace").rstrip("\n"))

    def fps(self, start, end):
        with self.lock:
            n = sum(1 for t in self.frames if start <= t <= end)
        return n / (end - start) if end > start else 0.0

    def frame_count(self):
        with self.lock:
            return len(self.frames)

    def resident_mib(self):
        return figures.resident_mib(self.process.pid)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def threads(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def wait_for_frames(self, count=5, seconds=60):
        deadline = time.monotonic() + seconds
        while self.frame_count() < count:
            if time.monotonic() > deadline or self.process.poll() is not None:
                sys.exit("stress: the program shows no frames: " + "\n".join(self.errors))
            time.sleep(0.1)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def kernel_queued_mib():
    """Bytes the kernel queues to send on the port's connections (server side)."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if int(fields[1].split(":")[1], 16) == PORT and fields[3] != "0A":
                        total += int(fields[4].split(":")[0], 16)
        except FileNotFoundError:
            pass
    return total / (1 << 20)


def fetch(timeout=20.0, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout,
                                  source_address=(source, 0)) as s:
        parts = []
        while True:
            part = s.recv(1 << 20)
            if not part:
                return b"".join(parts)
            parts.append(part)


def open_stalled(count):
    """Sockets that connect and never read."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        sockets.append(s)
    return sockets


def watch(program, seconds, sample=None):
    """Peak resident size and kernel queue over a while."""
    peak_rss, peak_queue = 0.0, 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak_rss = max(peak_rss, program.resident_mib())
        peak_queue = max(peak_queue, kernel_queued_mib())
        if sample:
            sample()
        time.sleep(0.1)
    return peak_rss, peak_queue


def settle(program, seconds=3.0):
    time.sleep(seconds)
    return program.resident_mib()


def serve_at_once(count, timeout=60.0):
    """count clients connect at once and read to the end; seconds until all are done, sizes.

    They connect in groups of 50 with the reading of those connected in between, as clients
    of their own read from the start: one that takes nothing for long after it connected
    looks to the server like one that never reads."""
    selector = selectors.DefaultSelector()
    start = time.monotonic()
    received = {}
    done, failed, last = 0, 0, start
    sizes, ends = [], []
    reasons = {}
    while done + failed < count and time.monotonic() - start < timeout:
        for _ in range(min(50, count - len(received))):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            received[s] = 0
            selector.register(s, selectors.EVENT_READ)
        for key, _ in selector.select(1.0 if len(received) == count else 0):
            s = key.fileobj
            try:
                part = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError as error:
                reasons[type(error).__name__] = reasons.get(type(error).__name__, 0) + 1
                part = None
            if part:
                received[s] += len(part)
                continue
            if part is None and s.fileno() >= 0:
                failed += 1
            else:
                done += 1
                sizes.append(received[s])
                ends.append(time.monotonic())
            last = time.monotonic()
            selector.unregister(s)
            s.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    failed += count - done - failed  # still waiting at the timeout
    return last - start, done, failed, sizes, ends, reasons


def phase_row(name, program, start, rss_before, peak_rss, peak_queue, rss_after, result):
    fps = program.fps(start, time.monotonic())
    return (f"| {name} | {rss_before:.0f} | {peak_rss:.0f} (+{peak_rss - rss_before:.0f}) | "
            f"{peak_queue:.1f} | {rss_after:.0f} ({rss_after - rss_before:+.0f}) | {fps:.1f} | "
            f"{result} |")


def service_part(binary, quick):
    scale = 10 if quick else 1
    folder = tempfile.mkdtemp(prefix="oculet-stress-")
    picture = os.path.join(folder, "noise.png")
    write_noise_png(picture)
    program = Program(binary, folder, picture)
    rows = []
    try:
        program.wait_for_frames()
        frame = fetch()
        time.sleep(3)
        print(f"frame: {len(frame)} bytes; frames per second without clients: "
              f"{program.fps(time.monotonic() - 3, time.monotonic()):.1f}", flush=True)

        for count in (1000 // scale, 5000 // scale):
            start, before = time.monotonic(), program.resident_mib()
            stalled = open_stalled(count)
            # A client from another address right after the burst: it must be served within
            # 2 s, however many of the burst wait ahead of it.
            timed = {}

            def legitimate():
                came = time.monotonic()
                try:
                    timed["whole"] = fetch(timeout=15, source=LEGITIMATE) == frame
                except OSError:
                    timed["whole"] = False
                timed["served"] = time.monotonic() - came
            client = threading.Thread(target=legitimate)
            client.start()
            peak_rss, peak_queue = watch(program, 4.0)
            client.join()
            whole, served = timed["whole"], timed["served"]
            for s in stalled:
                s.close()
            after = settle(program)
            verdict = "PASS" if whole and served <= 2.0 else "FAIL"
            rows.append(phase_row(f"{count} clients that never read", program, start, before,
                                  peak_rss, peak_queue, after,
                                  f"a client after them: {'whole frame' if whole else 'no frame'}"
                                  f" in {served:.2f} s ({verdict}: within 2 s)"))

        start, before = time.monotonic(), program.resident_mib()
        samples = []
        result = {}

        def connect_all():
            result["served"] = serve_at_once(1000 // scale)
        worker = threading.Thread(target=connect_all)
        worker.start()
        peak_rss, peak_queue = 0.0, 0.0
        while worker.is_alive():
            peak_rss = max(peak_rss, program.resident_mib())
            peak_queue = max(peak_queue, kernel_queued_mib())
            time.sleep(0.05)
        seconds, done, failed, sizes, _, reasons = result["served"]
        whole = sum(1 for n in sizes if n == len(frame))
        after = settle(program)
        rows.append(phase_row(f"{1000 // scale} clients connect at once and read", program, start,
                              before, peak_rss, peak_queue, after,
                              f"all done in {seconds:.2f} s: {whole} whole frames, {failed} "
                              f"failed {reasons or ''}"))

        for name, misbehave in (("garbage senders", "garbage"), ("resets", "reset")):
            count = 2000 // scale
            start, before = time.monotonic(), program.resident_mib()
            peak_rss = 0.0
            junk = os.urandom(65536)
            for i in range(count):
                s = socket.socket()
                s.settimeout(5)
                try:
                    s.connect(("127.0.0.1", PORT))
                    if misbehave == "garbage":
                        s.sendall(junk)
                    else:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
                s.close()
                if i % 100 == 0:
                    peak_rss = max(peak_rss, program.resident_mib())
            after = settle(program)
            rows.append(phase_row(f"{count} {name}", program, start, before, peak_rss,
                                  kernel_queued_mib(), after, "-"))

        # Descriptors: the limit goes below what the program has open, clients come, and the
        # limit is raised again.
        start, before = time.monotonic(), program.resident_mib()
        pid = program.process.pid
        limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Below every free descriptor number, so that none can be opened at all.
        numbers = sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))
        first_free = next((i for i, n in enumerate(numbers) if i != n), len(numbers))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (min(first_free, len(numbers) - 2), limit[1]))
        errors_before = len(program.errors)
        result = {}
        worker = threading.Thread(target=lambda: result.update(served=serve_at_once(20)))
        worker.start()
        exhausted_from = time.monotonic()
        time.sleep(3)
        exhausted_fps = program.fps(exhausted_from, time.monotonic())
        raised = time.monotonic()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)
        worker.join()
        seconds, done, failed, sizes, ends, _ = result["served"]
        early = sum(1 for t in ends if t < raised)
        resumed = min(ends) - raised if ends else float("nan")
        lines = program.errors[errors_before:]
        accept_lines = sum(1 for line in lines if "cannot accept a client" in line)
        after = settle(program, 1.0)
        rows.append(phase_row("descriptor limit below use for 3 s, then raised", program, start,
                              before, program.resident_mib(), kernel_queued_mib(), after,
                              f"{done} of 20 served, {early} before the raise, the first "
                              f"{resumed:.2f} s after it; "
                              f"{exhausted_fps:.1f} fps while exhausted; {accept_lines} accept "
                              f"line(s), {len(lines)} lines in all"))

        start, before = time.monotonic(), program.resident_mib()
        reads, torn = 0, 0
        path = os.path.join(folder, "frame.kwf2")
        for _ in range(20000 // scale):
            with open(path, "rb") as f:
                data = f.read()
            reads += 1
            if data != frame:
                torn += 1
        rows.append(phase_row(f"{reads} outside reads of frame.kwf2", program, start, before,
                              program.resident_mib(), 0.0, program.resident_mib(),
                              f"{torn} torn"))
    finally:
        program.stop()

    print("| load | resident before (MiB) | peak (growth) | kernel queue peak (MiB) | "
          "resident 3 s after | frames/s | result |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    print("program's standard error:")
    for line in program.errors:
        print("  " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the oculet binary")
    parser.add_argument("--quick", action="store_true", help="smaller floods, for a smoke run")
    parser.add_argument("--only", choices=("service", "http"),
                        help="only the frame service and frame file part, or only the HTTP part")
    args = parser.parse_args()

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = os.path.abspath(args.program)
    if args.only != "http":
        service_part(binary, args.quick)
    if args.only != "service":
        stress_http.run(Program, binary, args.quick)


if __name__ == "__main__":
    main()
