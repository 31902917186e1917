#!/usr/bin/env python3
"""The fleet on one machine: boards, a NATS cluster, hubs, nginx and viewers, measured.

With --cameras N it measures the hubs at scale instead: a three-node NATS cluster, two hubs,
and N simulated cameras (oculet-fleet-boards: the board's publisher as shipped, handed
pre-encoded frames at --fps each, the first frames spread over one interval) for SECONDS,
with 10 long-poll viewers straight at each hub. It counts the frames that reach each hub
against those handed to the publishers, each hub's CPU time and resident memory, and times
/cameras and the fleet page at each hub, asked over and over meanwhile.

Starts a three-node NATS cluster with JetStream, BOARDS boards (the emulated camera at
640x480 and 10 frames/s, --record summary), two hubs subscribed to the whole fleet and nginx
with packaging/nginx-oculet.conf in front of them, then VIEWERS long-poll viewers spread over
the cameras for SECONDS. Half-way through it kills the NATS node that the first hub is
connected to. Before all that the same boards run for a while without publishing, for their
frame rate and frame time without it. Prints a table of what it measured.

Meant for a private network namespace (scripts/fleet makes one): it uses fixed loopback ports.
"""

import argparse
import json
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "packaging"))
sys.path.insert(0, os.path.dirname(HERE))
from figures import cpu_seconds as process_cpu_seconds  # noqa: E402
from figures import percentile, resident_mib  # noqa: E402
import nginx_site  # noqa: E402
import viewers  # noqa: E402

NATS_PORTS = (4222, 4223, 4224)
ROUTE_PORTS = (6222, 6223, 6224)
MONITOR_PORTS = (8222, 8223, 8224)
HUB_PORTS = (8091, 8092)
DIRECT_VIEWERS = 10  # below the hub's 16 connections per address
SUMMARY = re.compile(rb"seconds: ([\d.]+), frames shown: (\d+), fps: ([\d.]+)")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(f"fleet: {text}", file=sys.stderr, flush=True)


class Children:
    """Every process the run starts, ended at the end whatever happens."""

    def __init__(self):
        self.processes = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    def end(self, process, wait=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(wait)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def end_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Board:
    """One board: the program headless on the emulated camera. Each summary line is kept with
    the time it came and the board's CPU time then, so that the CPU time per frame of an
    interval is the difference of two lines over the frames the later one counts."""

    def __init__(self, children, binary, folder, name, nats=None):
        os.makedirs(folder, exist_ok=True)
        env = dict(os.environ, SARN_CAMERA="pattern:640x480", SARN_CAMERA_FPS="10")
        # No viewer: the boards are seen through the hubs, and 8080 may be a hub's.
        args = [binary, "--headless", "--record", "summary", "--threads", "1", "--name", name,
                "--no-http"]
        if nats:
            args += ["--nats", nats]
        self.name = name
        self.process = children.start(args, cwd=folder, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self.summaries = []  # (time the line came, its seconds, frames shown, fps, CPU seconds)
        self.errors = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.process.stdout:
            match = SUMMARY.search(line)
            if match:
                cpu = cpu_seconds(self.process.pid)
                with self.lock:
                    self.summaries.append((time.monotonic(), float(match[1]), int(match[2]),
                                           float(match[3]), cpu))

    def _read_err(self):
        for line in self.process.stderr:
            with self.lock:
                self.errors.append(line.decode(errors="replace").rstrip())

    def lines(self):
        with self.lock:
            return list(self.summaries)


class Boards:
    """The boards of one phase."""

    def __init__(self, children, binary, folder, count, nats=None):
        self.children = children
        self.boards = [Board(children, binary, os.path.join(folder, f"cam{i:02d}"),
                             f"cam{i:02d}", nats) for i in range(count)]

    def wait_for_lines(self, count, seconds):
        deadline = time.monotonic() + seconds
        while any(len(b.lines()) < count for b in self.boards):
            dead = [b for b in self.boards if b.process.poll() is not None]
            if dead:
                sys.exit(f"fleet: board {dead[0].name} ended: " + " / ".join(dead[0].errors[-3:]))
            if time.monotonic() > deadline:
                sys.exit("fleet: the boards print no summary lines")
            time.sleep(0.2)

    def intervals(self, keep=lambda start, end: True):
        """Every board's summary intervals after its first (which holds the start-up):
        (board, start, end, frames, fps, CPU seconds) for those keep(start, end) accepts."""
        out = []
        for b in self.boards:
            lines = b.lines()
            for before, line in zip(lines, lines[1:]):
                t, seconds, shown, fps, cpu = line
                if keep(t - seconds, t):
                    out.append((b, t - seconds, t, shown, fps, cpu - before[4]))
        return out

    @staticmethod
    def rate_and_cost(intervals):
        """Median fps, lowest fps and CPU milliseconds per shown frame over intervals."""
        rates = [i[4] for i in intervals]
        frames = sum(i[3] for i in intervals)
        cpu = sum(i[5] for i in intervals)
        return percentile(rates, 50), min(rates, default=float("nan")), cpu * 1000 / max(1, frames)

    def stop(self):
        for b in self.boards:
            if b.process.poll() is None:
                b.process.terminate()
        for b in self.boards:
            self.children.end(b.process)


class Cluster:
    def __init__(self, children, folder):
        self.children = children
        self.nodes = []
        routes = ",".join(f"nats://127.0.0.1:{p}" for p in ROUTE_PORTS)
        for i, (port, route) in enumerate(zip(NATS_PORTS, ROUTE_PORTS)):
            conf = os.path.join(folder, f"nats{i}.conf")
            with open(conf, "w") as f:
                f.write(f'server_name: n{i}\nlisten: 127.0.0.1:{port}\n'
                        f'http: 127.0.0.1:{MONITOR_PORTS[i]}\n'
                        f'jetstream {{ store_dir: "{folder}/store{i}" }}\n'
                        f'cluster {{ name: fleet, listen: 127.0.0.1:{route}, routes: [{routes}] }}\n')
            self.nodes.append(children.start([nginx_site.sbin("nats-server"), "-c", conf],
                                             stdout=subprocess.DEVNULL,
                                             stderr=open(os.path.join(folder, f"nats{i}.log"), "w")))
        self.urls = ",".join(f"nats://127.0.0.1:{p}" for p in NATS_PORTS)
        deadline = time.monotonic() + 30
        while not self.ready():
            if time.monotonic() > deadline:
                sys.exit("fleet: the NATS cluster did not form")
            time.sleep(0.2)

    @staticmethod
    def ready():
        """Each node routed to the two others, and JetStream healthy on each."""
        import json
        for port in MONITOR_PORTS:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/routez", timeout=1) as a:
                    if json.loads(a.read()).get("num_routes", 0) < len(MONITOR_PORTS) - 1:
                        return False
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1) as a:
                    if json.loads(a.read()).get("status") != "ok":
                        return False
            except (OSError, ValueError):
                return False
        return True

    def node_of(self, pid):
        """The node a process holds its client connection to, by its sockets' peers."""
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                remote_port = int(fields[2].split(":")[1], 16)
                if fields[9] in inodes and remote_port in NATS_PORTS and fields[3] == "01":
                    return NATS_PORTS.index(remote_port)
        return None

    def kill(self, index):
        self.nodes[index].kill()
        self.nodes[index].wait()


def metrics(port):
    """A hub's /metrics: {name: {labels: value}}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        text = answer.read().decode()
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.match(r"([A-Za-z_:][\w:]*)(\{[^}]*\})?\s+(\S+)", line)
        if match:
            out.setdefault(match[1], {})[match[2] or ""] = float(match[3])
    return out


def total(sample, name):
    return sum(sample.get(name, {}).values())


def histogram_quantile(before, after, name, q):
    """The q quantile of what a histogram counted between two samples (linear within a
    bucket, as Prometheus does)."""
    buckets = []
    for labels, value in after.get(name + "_bucket", {}).items():
        bound = re.search(r'le="([^"]+)"', labels)[1]
        buckets.append((float("inf") if bound == "+Inf" else float(bound),
                        value - before.get(name + "_bucket", {}).get(labels, 0.0)))
    buckets.sort()
    if not buckets or buckets[-1][1] <= 0:
        return float("nan")
    rank = q * buckets[-1][1]
    lower, below = 0.0, 0.0
    for bound, count in buckets:
        if count >= rank:
            if bound == float("inf"):
                return lower
            return lower + (bound - lower) * (rank - below) / max(count - below, 1e-9)
        lower, below = bound, count
    return lower


def grab_to_hub(before, after):
    """A hub's frame latency between two samples of its /metrics: "p50 / p99 ms"."""
    return (f"{histogram_quantile(before, after, HUB_LATENCY, 0.5) * 1000:.1f} / "
            f"{histogram_quantile(before, after, HUB_LATENCY, 0.99) * 1000:.1f} ms")


# The hubs' counters this run reads from their /metrics.
HUB_FRAMES = "oculet_hub_frames_received_total"
HUB_LATENCY = "oculet_hub_frame_latency_seconds"
HUB_REQUESTS = "oculet_http_requests_total"


class HubWatch(threading.Thread):
    """Samples each hub's frames received (and resident size) every 100 ms."""

    def __init__(self, hubs):
        super().__init__(daemon=True)
        self.hubs = hubs
        self.samples = []  # (time, [frames received per hub])
        self.peak_mib = [0.0] * len(hubs)
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            counts = []
            for i, (process, port) in enumerate(self.hubs):
                try:
                    counts.append(total(metrics(port), HUB_FRAMES))
                    self.peak_mib[i] = max(self.peak_mib[i], resident_mib(process.pid))
                except OSError:
                    counts.append(None)
            self.samples.append((now, counts))
            self.stopping.wait(0.1)

    def recovery(self, hub, kill_time):
        """Seconds from the kill to the hub's first frame after it, and to the first 1 s in
        which it received at least 90 % of its rate in the 5 s before the kill."""
        series = [(t, c[hub]) for t, c in self.samples if c[hub] is not None]
        before = [(t, c) for t, c in series if kill_time - 5 <= t <= kill_time]
        rate = (before[-1][1] - before[0][1]) / max(1e-9, before[-1][0] - before[0][0])
        at_kill = before[-1][1]
        # the first sample after the kill that shows a frame the kill did not stop
        first = next((t for t, c in series if t > kill_time + 0.1 and c > at_kill +
                      rate * 0.1), None)
        full = None
        for (t0, c0) in series:
            if t0 < kill_time:
                continue
            later = [(t, c) for t, c in series if t >= t0 + 1.0]
            if later and (later[0][1] - c0) / (later[0][0] - t0) >= 0.9 * rate:
                full = t0
                break
        return (first - kill_time if first else float("nan"),
                full - kill_time if full else float("nan"))


def error_kinds(path):
    """nginx's error log, its lines counted by kind (what follows the connection number, up
    to the first comma)."""
    kinds = {}
    with open(path, errors="replace") as f:
        for line in f:
            match = re.search(r"\*\d+ ([^,]*)", line)
            if match and "[info]" not in line:
                kind = re.sub(r"\d+", "N", match[1])[:80]
                kinds[kind] = kinds.get(kind, 0) + 1
    return "; ".join(f"{n} {k}" for k, n in sorted(kinds.items(), key=lambda i: -i[1])[:4])


def camera_list(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/cameras", timeout=5) as answer:
        return json.loads(answer.read())


def hub_ready(port, cameras):
    try:
        return len(camera_list(port)) >= cameras
    except (OSError, ValueError):
        return False


def start_hubs(children, binary, urls, folder, options=()):
    """The two hubs on the cluster, once they answer: [(process, port)]."""
    hubs = []
    for port in HUB_PORTS:
        hubs.append((children.start([binary, "--nats", urls, "--http", str(port), *options],
                                    stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(folder, f"hub{port}.log"), "w")),
                     port))
    deadline = time.monotonic() + 20
    while not all(hub_ready(port, 0) for _, port in hubs):
        if time.monotonic() > deadline:
            sys.exit("fleet: the hubs do not answer")
        time.sleep(0.2)
    return hubs


def frames_numbered(port):
    """The sum of every camera's latest frame number, as the hub knows it: the frames the
    boards showed, counted by the boards."""
    return sum(c.get("frame") or 0 for c in camera_list(port))


class Simulated:
    """The simulated boards (oculet-fleet-boards), asked for the frames handed over so far."""

    def __init__(self, children, binary, urls, cameras, fps, images, folder):
        args = [binary, "--nats", urls, "--cameras", str(cameras), "--prefix", "cam",
                "--fps", fps]
        if images:
            args += ["--images", images]
        self.process = children.start(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=open(os.path.join(folder, "boards.log"), "w"),
                                      text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            sys.exit("fleet: the simulated boards did not start (see boards.log)")

    def frames(self, stop=False):
        """The frames handed over so far; stop: the cameras stop first."""
        self.process.stdin.write("stop\n" if stop else "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline().split()[1])


class Asker(threading.Thread):
    """Asks each hub for /cameras and the fleet page, one request after the other, and keeps
    how long each whole answer took."""

    def __init__(self, ports):
        super().__init__(daemon=True)
        self.ports = ports
        self.times_ms = {(port, path): [] for port in ports for path in ("/cameras", "/")}
        self.failures = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for key in self.times_ms:
                began = time.perf_counter()
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{key[0]}{key[1]}",
                                                timeout=5) as answer:
                        answer.read()
                    self.times_ms[key].append((time.perf_counter() - began) * 1000)
                except OSError:
                    self.failures += 1
            self.stopping.wait(0.05)


def stream_sequence():
    """The last sequence number of the stream OCULET_FRAMES, the highest a node says: every
    frame the cluster took (it keeps the latest of each subject, numbering them all)."""
    last = 0
    for port in MONITOR_PORTS:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/jsz?streams=true",
                                        timeout=5) as answer:
                for account in json.loads(answer.read()).get("account_details", []):
                    for stream in account.get("stream_detail", []):
                        if stream.get("name") == "OCULET_FRAMES":
                            last = max(last, stream["state"]["last_seq"])
        except (OSError, ValueError, KeyError):
            continue
    return last


def machine():
    """The processor's model, its cores and the memory, as /proc says them."""
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / 1024 / 1024
    return f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB"


def at_scale(args, children, folder):
    """The hubs under --cameras simulated cameras; prints the table."""
    cluster = Cluster(children, folder)
    hubs = start_hubs(children, args.hub, cluster.urls, folder)
    hub_empty_mib = [resident_mib(p.pid) for p, _ in hubs]
    log(f"{args.cameras} simulated cameras at {args.fps} frames/s")
    started = time.monotonic()
    boards = Simulated(children, args.fleet_boards, cluster.urls, args.cameras, args.fps,
                       args.images, folder)
    boards_up = time.monotonic() - started
    deadline = time.monotonic() + 60
    while not all(hub_ready(port, args.cameras) for _, port in hubs):
        if time.monotonic() > deadline:
            sys.exit("fleet: the hubs do not see every camera")
        time.sleep(0.5)
    time.sleep(3)  # past the start: every board's first states and the fetch of the stream

    log(f"measuring for {args.seconds:.0f} s")
    watch = HubWatch(hubs)
    asker = Asker([port for _, port in hubs])
    results = multiprocessing.Queue()
    end = time.time() + args.seconds
    direct = []
    for _, port in hubs:
        process = multiprocessing.Process(
            target=viewers.process_main,
            args=(port, [f"cam-{i * args.cameras // DIRECT_VIEWERS:04d}" for i in
                         range(min(DIRECT_VIEWERS, args.cameras))], end, results, True))
        direct.append(process)
    before = [metrics(port) for _, port in hubs]
    handed_before = boards.frames()
    cpu_before = [process_cpu_seconds(p.pid) for p, _ in hubs]
    nats_cpu_before = [process_cpu_seconds(n.pid) for n in cluster.nodes]
    boards_cpu_before = process_cpu_seconds(boards.process.pid)
    began = time.monotonic()
    watch.start()
    asker.start()
    for process in direct:
        process.start()
    time.sleep(args.seconds)
    span = time.monotonic() - began
    cpu = [process_cpu_seconds(p.pid) - c for (p, _), c in zip(hubs, cpu_before)]
    nats_cpu = [process_cpu_seconds(n.pid) - c for n, c in zip(cluster.nodes, nats_cpu_before)]
    boards_cpu = process_cpu_seconds(boards.process.pid) - boards_cpu_before
    handed = boards.frames() - handed_before
    after = [metrics(port) for _, port in hubs]
    # Every frame since the start, once those on their way have come: what the hubs missed.
    handed_all = boards.frames(stop=True)
    time.sleep(2)
    received_all = [total(metrics(port), HUB_FRAMES) for _, port in hubs]
    streamed = stream_sequence()
    asker.stopping.set()
    watch.stopping.set()
    tallies = [results.get(timeout=60) for _ in direct]
    for process in direct:
        process.join()
    asker.join()
    watch.join()
    hub_end_mib = [resident_mib(p.pid) for p, _ in hubs]
    latencies = [ms for t in tallies for ms in t["latencies_ms"]]

    rows = [("machine", machine()),
            ("cameras", f"{args.cameras} simulated, {args.fps} frames/s each, frames of "
                        f"{boards_sizes(folder)}; {boards_up:.1f} s to start them"),
            ("frames handed to the publishers",
             f"{handed_all} from the start; {handed} in the {span:.1f} s measured "
             f"({handed / span:.0f}/s)"),
            ("frames the cluster's stream took",
             f"{streamed} of {handed_all}: {streamed / max(1, handed_all) * 100:.2f} %"),
            ("simulated boards' CPU", f"{boards_cpu / span * 100:.0f} % of a core"),
            ("NATS nodes' CPU", ", ".join(f"{c / span * 100:.0f} %" for c in nats_cpu) +
             " of a core")]
    for i, (_, port) in enumerate(hubs):
        rows.append((f"hub {i + 1}: frames received",
                     f"{received_all[i]:.0f} of {handed_all}: "
                     f"{received_all[i] / max(1, handed_all) * 100:.2f} %"))
        rows.append((f"hub {i + 1}: grab to hub p50 / p99", grab_to_hub(before[i], after[i])))
        rows.append((f"hub {i + 1}: CPU", f"{cpu[i] / span * 100:.0f} % of a core"))
        rows.append((f"hub {i + 1}: resident memory",
                     f"{hub_empty_mib[i]:.1f} MiB empty, peak {watch.peak_mib[i]:.1f}, "
                     f"{hub_end_mib[i]:.1f} at the end"))
        for path, label in (("/cameras", "/cameras"), ("/", "the fleet page")):
            times = asker.times_ms[(port, path)]
            rows.append((f"hub {i + 1}: {label} p50 / p99 / max",
                         f"{percentile(times, 50):.1f} / {percentile(times, 99):.1f} / "
                         f"{max(times, default=float('nan')):.1f} ms ({len(times)} asked)"))
    rows.append((f"grab to viewer p50 / p99, {DIRECT_VIEWERS} viewers straight at each hub",
                 f"{percentile(latencies, 50):.1f} / {percentile(latencies, 99):.1f} ms"))
    if asker.failures:
        rows.append(("requests that failed", str(asker.failures)))
    print_rows(rows)


def boards_sizes(folder):
    """The frames the simulated boards said they made: "320x240 (8745 B), ..."."""
    sizes = []
    with open(os.path.join(folder, "boards.log"), errors="replace") as f:
        for line in f:
            match = re.search(r"(\d+x\d+) (\w+) frame, (\d+) bytes", line)
            if match:
                sizes.append(f"{match[1]} ({int(match[3]) / 1000:.1f} kB, {match[2]})")
    return ", ".join(sizes) or "unknown sizes"


def print_rows(rows):
    width = max(len(r[0]) for r in rows)
    print(f"| {'measure'.ljust(width)} | value |")
    print(f"|{'-' * (width + 2)}|-------|")
    for name, value in rows:
        print(f"| {name.ljust(width)} | {value} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("oculet")
    parser.add_argument("hub")
    parser.add_argument("--boards", type=int, default=50)
    parser.add_argument("--viewers", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--viewer-processes", type=int, default=4)
    parser.add_argument("--cameras", type=int, default=0,
                        help="simulated cameras instead of the boards (see above)")
    parser.add_argument("--fps", default="5", help="each simulated camera's frame rate")
    parser.add_argument("--images", help="the simulated cameras' pictures (the benchmark's)")
    parser.add_argument("--fleet-boards", help="the simulated boards' program")
    args = parser.parse_args()
    if args.cameras and not args.fleet_boards:
        sys.exit("fleet: --cameras needs --fleet-boards")
    for tool in ("nats-server", "nginx"):
        if not os.path.isfile(nginx_site.sbin(tool)):
            sys.exit(f"fleet: {tool} is not installed (scripts/install-deps --tests)")

    # A signal ends the run through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("fleet: stopped"))
    folder = tempfile.mkdtemp(prefix="oculet-fleet-")
    children = Children()
    front = None
    viewer_processes = []
    try:
        if args.cameras:
            at_scale(args, children, folder)
            return
        log(f"{args.boards} boards without publishing")
        alone = Boards(children, args.oculet, os.path.join(folder, "alone"), args.boards)
        alone.wait_for_lines(3, 60)
        alone_rate, alone_low, alone_cost = Boards.rate_and_cost(alone.intervals())
        alone.stop()
        log(f"without publishing: {alone_rate:.1f} fps (lowest {alone_low:.1f}), "
            f"{alone_cost:.2f} ms CPU a frame")

        log("the NATS cluster, the hubs, the boards publishing, nginx")
        cluster = Cluster(children, folder)
        # nginx, from 127.0.0.1: spared the limits per address, which it would fill with 16
        # cameras
        hubs = start_hubs(children, args.hub, cluster.urls, folder,
                          ["--http-host", "oculet-hubs", "--http-proxy", "127.0.0.1"])
        hub_empty_mib = [resident_mib(p.pid) for p, _ in hubs]
        fleet = Boards(children, args.oculet, os.path.join(folder, "fleet"), args.boards,
                       nats=cluster.urls)
        deadline = time.monotonic() + 60
        while not all(hub_ready(port, args.boards) for _, port in hubs):
            if time.monotonic() > deadline:
                sys.exit("fleet: the hubs do not see every camera")
            time.sleep(0.5)
        front = nginx_site.Nginx(os.path.join(folder, "nginx"),
                                 [f"127.0.0.1:{port}" for _, port in hubs], workers=2)
        fleet.wait_for_lines(1, 30)
        time.sleep(2)
        hub_cameras_mib = [resident_mib(p.pid) for p, _ in hubs]

        log(f"{args.viewers} viewers for {args.seconds:.0f} s through nginx; one NATS node "
            f"killed after {args.seconds / 2:.0f} s")
        watch = HubWatch(hubs)
        watch.start()
        before = [metrics(port) for _, port in hubs]
        numbered_before = [frames_numbered(port) for _, port in hubs]
        started = time.monotonic()
        end = time.time() + args.seconds
        results = multiprocessing.Queue()
        cameras = [f"cam{i % args.boards:02d}" for i in range(args.viewers)]
        for k in range(args.viewer_processes):
            process = multiprocessing.Process(
                target=viewers.process_main,
                args=(front.port, cameras[k::args.viewer_processes], end, results))
            process.start()
            viewer_processes.append(process)

        # A few viewers straight at the second hub, for what nginx adds.
        direct = multiprocessing.Process(
            target=viewers.process_main,
            args=(hubs[1][1], [f"cam{i:02d}" for i in range(min(DIRECT_VIEWERS, args.boards))],
                  end, results, True))
        direct.start()
        viewer_processes.append(direct)

        time.sleep(args.seconds / 2)
        victim = cluster.node_of(hubs[0][0].pid)
        victim = 0 if victim is None else victim
        kill_time = time.monotonic()
        cluster.kill(victim)
        log(f"killed NATS node n{victim}")

        tallies = [results.get(timeout=args.seconds + 60) for _ in viewer_processes]
        direct_ms = [ms for t in tallies if t["direct"] for ms in t["latencies_ms"]]
        tallies = [t for t in tallies if not t["direct"]]
        stopped = time.monotonic()
        watch.stopping.set()
        watch.join()
        after = [metrics(port) for _, port in hubs]
        numbered = [frames_numbered(port) - n for (_, port), n in zip(hubs, numbered_before)]
        hub_viewers_mib = [resident_mib(p.pid) for p, _ in hubs]

        # The boards' summary intervals within the viewers' run: before the kill, and those
        # during which it happened.
        calm = fleet.intervals(lambda s, e: started <= s and e <= kill_time)
        during = fleet.intervals(lambda s, e: s <= kill_time <= e)
        fleet_rate, fleet_low, fleet_cost = Boards.rate_and_cost(
            fleet.intervals(lambda s, e: started <= s and e <= stopped))
        _, calm_low, _ = Boards.rate_and_cost(calm)
        kill_rate, kill_low, _ = Boards.rate_and_cost(during)
        received = [total(a, HUB_FRAMES) - total(b, HUB_FRAMES) for a, b in zip(after, before)]
        requests = [total(a, HUB_REQUESTS) - total(b, HUB_REQUESTS) for a, b in zip(after, before)]
        span = stopped - started

        latencies = [ms for t in tallies for ms in t["latencies_ms"]]
        statuses = {}
        errors = {}
        for t in tallies:
            for k, v in t["statuses"].items():
                statuses[k] = statuses.get(k, 0) + v
            for k, v in t["errors"].items():
                errors[k] = errors.get(k, 0) + v

        rows = [("boards", f"{args.boards}, 640x480 at 10 frames/s, --threads 1")]
        rows.append(("frame rate without publishing (median, lowest)",
                     f"{alone_rate:.1f}, {alone_low:.1f} fps"))
        rows.append(("frame rate publishing (median, lowest)",
                     f"{fleet_rate:.1f}, {fleet_low:.1f} fps"))
        rows.append(("CPU time per frame, without / with publishing",
                     f"{alone_cost:.2f} / {fleet_cost:.2f} ms "
                     f"({(fleet_cost - alone_cost) / alone_cost * 100:+.1f} %)"))
        for i, (_, port) in enumerate(hubs):
            rows.append((f"hub {i + 1}: frames received",
                         f"{received[i]:.0f} of the {numbered[i]} the boards showed in {span:.0f} s: "
                         f"{received[i] / max(1, numbered[i]) * 100:.2f} %"))
            rows.append((f"hub {i + 1}: grab to hub p50 / p99", grab_to_hub(before[i], after[i])))
            rows.append((f"hub {i + 1}: requests served",
                         f"{requests[i]:.0f} ({requests[i] / span:.0f}/s)"))
            rows.append((f"hub {i + 1}: resident memory",
                         f"{hub_empty_mib[i]:.1f} MiB empty, {hub_cameras_mib[i]:.1f} with "
                         f"{args.boards} cameras, peak {watch.peak_mib[i]:.1f} with viewers "
                         f"(+{watch.peak_mib[i] - hub_cameras_mib[i]:.1f}), "
                         f"{hub_viewers_mib[i]:.1f} at the end"))
        frames_to_viewers = statuses.get(200, 0)
        rows.append(("viewers", f"{args.viewers} long polls through nginx over {args.boards} cameras"))
        rows.append(("frames to viewers", f"{frames_to_viewers} ({frames_to_viewers / span:.0f}/s); "
                     f"answers {dict(sorted(statuses.items()))}; errors {errors or 'none'}"))
        rows.append(("grab to viewer p50 / p99 / max",
                     f"{percentile(latencies, 50):.1f} / {percentile(latencies, 99):.1f} / "
                     f"{max(latencies, default=float('nan')):.1f} ms"))
        rows.append((f"grab to viewer p50 / p99, {min(DIRECT_VIEWERS, args.boards)} viewers straight at hub 2",
                     f"{percentile(direct_ms, 50):.1f} / {percentile(direct_ms, 99):.1f} ms"))
        rows.append(("NATS node killed", f"n{victim}, after {kill_time - started:.1f} s"))
        rows.append(("frame rate in the interval of the kill (median, lowest)",
                     f"{kill_rate:.1f}, {kill_low:.1f} fps (lowest before it: {calm_low:.1f})"))
        for i in range(len(hubs)):
            first, full = watch.recovery(i, kill_time)
            rows.append((f"hub {i + 1} after the kill",
                         f"next frame after {first:.2f} s, full rate again after {full:.2f} s"))
        rows.append(("nginx's error lines", error_kinds(front.error_log) or "none"))
        print_rows(rows)
    finally:
        for process in viewer_processes:
            if process.is_alive():
                process.terminate()
            process.join()
        if front:
            front.stop()
        children.end_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
