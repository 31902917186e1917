"""The HTTP viewer under hostile clients, for make stress (called from stress.py).

Each probe gets a program of its own (--http, 4 codec threads on 4 cores, the emulated camera
at 30 frames per second), measured unloaded for a few seconds and then under the probe's
clients, which run in processes of their own so that the measuring is not held up by them.
Meanwhile a legitimate client, from an address of its own (per-address limits do not reach
it), asks for /state twice a second. Each probe prints resident memory (before, peak, after),
threads, descriptors, the camera's frame rate, how the legitimate client fared and the
program's standard error lines per kind, and PASS or FAIL against each target.
"""

import contextlib
import http.client
import multiprocessing
import os
import queue
import re
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time

HTTP_PORT = 8080
# The legitimate client comes from an address of its own, so that limits per address that the
# floods reach do not reach it.
LEGITIMATE = "127.0.0.2"
CODEC_THREADS = 4
# Targets: resident memory above the unloaded program's, the legitimate client's answer, the
# camera's rate against its unloaded rate, log lines per kind of refusal.
MEMORY_TARGET_MIB = 64
ANSWER_TARGET_S = 1.0
RATE_TARGET = 0.9
LOG_INTERVAL_S = 5.0
# A probe whose program grows by this much is stopped there (the machine is shared).
MEMORY_GUARD_MIB = 3072


def request(path, host="127.0.0.1", extra=""):
    return (f"GET {path} HTTP/1.1\r\nHost: {host}:{HTTP_PORT}\r\n{extra}\r\n").encode()


class Response:
    """One HTTP response read from a stream: status, headers, body length."""

    def __init__(self):
        self.buffer = b""
        self.status = None
        self.headers = {}
        self.left = None

    def feed(self, data):
        """Takes bytes; returns what follows a complete response, or None while incomplete."""
        self.buffer += data
        if self.status is None:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return None
            head = self.buffer[:end].decode("latin-1").split("\r\n")
            self.status = int(head[0].split()[1])
            for line in head[1:]:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
            self.buffer = self.buffer[end + 4:]
            self.left = 0 if self.status in (204, 304) else int(self.headers.get("content-length", 0))
        if len(self.buffer) < self.left:
            self.left -= len(self.buffer)
            self.buffer = b""
            return None
        rest = self.buffer[self.left:]
        self.left = 0
        return rest


def connect(source="127.0.0.1"):
    s = socket.socket()
    s.setblocking(False)
    s.bind((source, 0))
    s.connect_ex(("127.0.0.1", HTTP_PORT))
    return s


def crowd(kind, count, seconds, spread, results):
    """count clients of one kind, coming evenly over spread seconds, for at most seconds; their
    counts go to results."""
    selector = selectors.DefaultSelector()
    counts = {"requests": 0, "answers": 0, "errors": 0, "statuses": {}}
    end = time.monotonic() + seconds
    conns = {}

    def start(s, state):
        conns[s] = state
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(s):
        selector.unregister(s)
        conns.pop(s, None)
        s.close()

    if kind == "refused":
        # The connections the server allows are held; then connections come and go as fast as
        # they can, each refused.
        held = [connect() for _ in range(count)]
        time.sleep(1.0)
        attempts = 0
        while time.monotonic() < end and attempts < 500000:
            s = socket.socket()
            s.settimeout(1.0)
            try:
                s.connect(("127.0.0.1", HTTP_PORT))
                s.sendall(request("/state"))
                s.recv(1)
            except OSError:
                counts["errors"] += 1
            s.close()
            attempts += 1
        counts["requests"] = attempts
        for s in held:
            s.close()
        results.put(counts)
        return

    began = time.monotonic()
    coming = 0
    header = request("/frame.kwf2").rstrip(b"\r\n") + b"\r\nX-Slow: " + b"a" * 4000
    while (conns or coming < count) and time.monotonic() < end:
        now = time.monotonic()
        while coming < count and (spread == 0 or now >= began + coming * spread / count):
            start(connect(), {"i": coming, "sent": False, "response": None, "tag": "0", "byte": 0,
                              "next": 0.0})
            coming += 1
        for key, events in selector.select(0.2 if coming == count else 0.005):
            s, state = key.fileobj, conns.get(key.fileobj)
            if state is None:
                continue
            if events & selectors.EVENT_WRITE and not state["sent"]:
                if kind == "idle":
                    selector.modify(s, selectors.EVENT_READ)
                    state["sent"] = True
                    continue
                if kind == "slowloris":
                    state["next"] = now
                    selector.modify(s, selectors.EVENT_READ)
                    state["sent"] = True
                    continue
                if kind == "snapshot":
                    message = request("/snapshot.png", extra="Connection: close\r\n")
                elif kind == "longpoll":
                    message = request(f"/frame.kwf2?after={state['tag']}")
                else:  # loop: conditional requests for the latest frame
                    message = request("/frame.kwf2", extra=f"If-None-Match: \"{state['tag']}\"\r\n")
                try:
                    s.sendall(message)
                except OSError:
                    counts["errors"] += 1
                    drop(s)
                    continue
                counts["requests"] += 1
                state["sent"] = True
                state["response"] = Response()
                if kind == "snapshot" and state["i"] % 2 == 0:
                    drop(s)  # gone before the answer
                    continue
                selector.modify(s, selectors.EVENT_READ)
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(1 << 20)
                except OSError:
                    data = None
                if not data:
                    if data is None or state["response"] is None or state["response"].status is None:
                        counts["errors"] += 1
                    drop(s)
                    if kind in ("longpoll", "loop") and time.monotonic() < end:
                        start(connect(), dict(state, sent=False, response=None))
                    continue
                response = state["response"]
                if response is None:
                    continue
                rest = response.feed(data)
                if rest is None:
                    continue
                counts["answers"] += 1
                counts["statuses"][response.status] = counts["statuses"].get(response.status, 0) + 1
                tag = response.headers.get("etag", "").strip('"')
                if tag:
                    state["tag"] = tag
                if kind == "snapshot":
                    drop(s)
                    continue
                state["sent"] = False
                state["response"] = None
                selector.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        if kind == "slowloris":
            for s, state in list(conns.items()):
                if state["sent"] and now >= state["next"]:
                    try:
                        s.send(header[state["byte"]:state["byte"] + 1])
                        state["byte"] = min(state["byte"] + 1, len(header) - 1)
                    except OSError:
                        counts["errors"] += 1
                        drop(s)
                        continue
                    state["next"] = now + 5.0
    for s in list(conns):
        s.close()
    results.put(counts)


class Legitimate(threading.Thread):
    """A viewer from another address asking for /state twice a second."""

    def __init__(self):
        super().__init__(daemon=True)
        self.times = []  # seconds per answer, None for none within 5 s
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            came = time.monotonic()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=5,
                                                        source_address=(LEGITIMATE, 0))
                connection.request("GET", "/state")
                answer = connection.getresponse()
                answer.read()
                connection.close()
                self.times.append(time.monotonic() - came if answer.status == 200 else None)
            except (OSError, http.client.HTTPException):
                self.times.append(None)
            self.stopping.wait(max(0.0, 0.5 - (time.monotonic() - came)))


def log_kinds(lines):
    """Lines and bytes per kind: a line with its numbers and counts taken out."""
    kinds = {}
    for line in lines:
        kind = re.sub(r"^oculet: \d+ more times? in the last [\d.]+ s: ", "oculet: ", line)
        kind = re.sub(r"\d+(\.\d+)?", "#", kind).strip()
        n, b = kinds.get(kind, (0, 0))
        kinds[kind] = (n + 1, b + len(line) + 1)
    return kinds


@contextlib.contextmanager
def http_program(Program, binary, camera, cpus):
    """The program serving HTTP in a folder of its own, stopped and removed afterwards."""
    folder = tempfile.mkdtemp(prefix="oculet-stress-http-")
    program = Program(binary, folder, camera,
                      ("--record", "frames", "--threads", str(CODEC_THREADS), "--http",
                       str(HTTP_PORT), "--http-address", "127.0.0.1"), cpus)
    try:
        program.wait_for_frames()
        yield program
    finally:
        program.stop()
        shutil.rmtree(folder, ignore_errors=True)


def probe(Program, binary, cpus, name, camera, kind, count, seconds, spread, processes):
    with http_program(Program, binary, camera, cpus) as program:
        time.sleep(3.0)
        unloaded = program.fps(time.monotonic() - 3.0, time.monotonic())
        before = program.resident_mib()
        errors_before = len(program.errors)
        legitimate = Legitimate()
        results = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=crowd, args=(kind, count // processes, seconds,
                                                               spread, results))
                   for _ in range(processes)]
        start = time.monotonic()
        for worker in workers:
            worker.start()
        legitimate.start()
        peak = {"rss": before, "threads": 0, "fds": 0}
        guarded = False
        while any(w.is_alive() for w in workers):
            try:
                peak["rss"] = max(peak["rss"], program.resident_mib())
                peak["threads"] = max(peak["threads"], program.threads())
                peak["fds"] = max(peak["fds"], program.descriptors())
            except (FileNotFoundError, ProcessLookupError):
                break
            if peak["rss"] - before > MEMORY_GUARD_MIB and not guarded:
                guarded = True
                for worker in workers:
                    worker.terminate()
            time.sleep(0.1)
        counts = []
        while not guarded and len(counts) < len(workers):
            try:
                counts.append(results.get(timeout=5))
            except queue.Empty:  # a worker that died gives no counts
                break
        finished = time.monotonic()
        legitimate.stopping.set()
        legitimate.join()
        fps = program.fps(start, finished)
        time.sleep(3.0)
        after = program.resident_mib() if program.process.poll() is None else float("nan")
        lines = program.errors[errors_before:]
        ended = program.process.poll()
    return {"name": name, "ended": ended, "before": before, "peak": peak, "after": after, "unloaded": unloaded,
            "fps": fps, "legitimate": legitimate.times, "lines": lines, "counts": counts,
            "seconds": finished - start, "guarded": guarded}


def host_check(Program, binary, cpus):
    """What a request naming another site in Host gets, and one naming the address."""
    statuses = []
    with http_program(Program, binary, "pattern:640x480", cpus):
        for host in ("rebinding.example", "127.0.0.1"):
            connection = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=5)
            connection.putrequest("GET", "/state", skip_host=True)
            connection.putheader("Host", f"{host}:{HTTP_PORT}")
            connection.endheaders()
            answer = connection.getresponse()
            answer.read()
            statuses.append(answer.status)
            connection.close()
    return statuses


def verdict(ok):
    return "PASS" if ok else "FAIL"


def report(result):
    answers = result["legitimate"]
    answered = [t for t in answers if t is not None]
    slow = sum(1 for t in answers if t is None or t > ANSWER_TARGET_S)
    growth = result["peak"]["rss"] - result["before"]
    rate = result["fps"] / result["unloaded"] if result["unloaded"] else 0.0
    kinds = log_kinds(result["lines"])
    allowed = int(result["seconds"] / LOG_INTERVAL_S) + 1
    worst_kind = max((n for n, _ in kinds.values()), default=0)
    clients = {"requests": 0, "answers": 0, "errors": 0, "statuses": {}}
    for counts in result["counts"]:
        for key in ("requests", "answers", "errors"):
            clients[key] += counts[key]
        for status, n in counts["statuses"].items():
            clients["statuses"][status] = clients["statuses"].get(status, 0) + n
    legit = (f"{len(answered)} of {len(answers)} answered, slowest "
             f"{max(answered):.2f} s" if answered else f"0 of {len(answers)} answered")
    ended = "" if result["ended"] is None else f" (the program ended: status {result['ended']})"
    print(f"| {result['name']}{ended} | {result['before']:.0f} | {result['peak']['rss']:.0f} (+{growth:.0f})"
          f"{' stopped at the guard' if result['guarded'] else ''} | {result['after']:.0f} | "
          f"{result['peak']['threads']} | {result['peak']['fds']} | {result['unloaded']:.1f} -> "
          f"{result['fps']:.1f} | {legit} | {sum(n for n, _ in kinds.values())} lines, "
          f"{sum(b for _, b in kinds.values())} B, {len(kinds)} kinds | "
          f"memory {verdict(growth < MEMORY_TARGET_MIB)}, answer {verdict(slow == 0 and bool(answers))}, "
          f"rate {verdict(rate >= RATE_TARGET)}, log {verdict(worst_kind <= allowed)} |", flush=True)
    return clients, kinds


def run(Program, binary, quick):
    cores = sorted(os.sched_getaffinity(0))
    # The program on 4 cores of its own where the machine has enough, the clients on the rest.
    cpus = set(cores[:CODEC_THREADS]) if len(cores) >= 2 * CODEC_THREADS else None
    if cpus:
        os.sched_setaffinity(0, set(cores) - cpus)
    scale = 10 if quick else 1
    short = 3 if quick else 1
    hd, uhd = "pattern:1920x1080", "pattern:3840x2160"
    # name, camera, kind, clients, seconds at most, seconds over which they come, processes
    probes = [
        (f"{1000 // scale} /snapshot.png requests in {10 // short} s, half gone before the "
         "answer, 1920x1080", hd, "snapshot", 1000 // scale, 30 / short, 10 / short, 1),
        (f"{1000 // scale} /snapshot.png requests in {10 // short} s, half gone before the "
         "answer, 3840x2160", uhd, "snapshot", 1000 // scale, 30 / short, 10 / short, 1),
        (f"{1000 // scale} connections from one address, one header byte every 5 s", hd,
         "slowloris", 1000 // scale, 20 / short, 0, 1),
        (f"{2000 // scale} idle connections", hd, "idle", 2000 // scale, 20 / short, 0, 1),
        (f"{3000 // scale} long polls (/frame.kwf2?after=N)", hd, "longpoll", 3000 // scale,
         15 / short, 0, 3),
        (f"{200 // scale} clients looping on /frame.kwf2 (If-None-Match)", hd, "loop",
         200 // scale, 10 / short, 0, 4),
        ("connections refused at the limit (1000 held, then connect and close)", hd, "refused",
         1000, 10 / short, 0, 1),
    ]
    print(f"\nHTTP viewer (--http {HTTP_PORT} --http-address 127.0.0.1 --threads {CODEC_THREADS}"
          f"{', on cores ' + ','.join(map(str, sorted(cpus))) if cpus else ', on every core'}; "
          f"legitimate client from {LEGITIMATE})", flush=True)
    print("| probe | resident before (MiB) | peak (growth) | 3 s after | threads (peak) | "
          "descriptors (peak) | camera frames/s unloaded -> loaded | legitimate client | "
          "standard error | targets |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    details = []
    for name, camera, kind, count, seconds, spread, processes in probes:
        result = probe(Program, binary, cpus, name, camera, kind, count, seconds, spread,
                       processes)
        details.append((name, *report(result)))
    statuses = host_check(Program, binary, cpus)
    print(f"| a request with Host: rebinding.example | - | - | - | - | - | - | "
          f"answered {statuses[0]} (the address as Host: {statuses[1]}) | - | "
          f"Host {verdict(statuses[0] == 400 and statuses[1] == 200)}: 400 |")
    print("\nclients' own counts and the program's standard error per kind:")
    for name, clients, kinds in details:
        print(f"- {name}: {clients}")
        for kind, (n, b) in sorted(kinds.items(), key=lambda item: -item[1][0])[:5]:
            print(f"    {n} lines, {b} B: {kind[:160]}")
    sys.stdout.flush()
