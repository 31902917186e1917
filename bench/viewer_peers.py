#!/usr/bin/env python3
"""The HTTPS viewer under stalled TLS handshakes, and /stream.mjpg under readers that read
slowly or not at all, from outside: the figures of the viewer's limits in docs/viewer.md.

Runs the real program (offscreen, grabbing from launch, the emulated camera at 30 frames per
second) and prints, per probe, the camera's frame rate before and under the load, the CPU the
program spends a second, and what the probe's clients saw. Meant for a private network
namespace (scripts/stress's way: unshare -n, lo up); the clients come from addresses of
127.0.0.0/8 so that the per-address share of connections does not refuse them.

  unshare -n sh -c 'ip link set lo up && python3 bench/viewer_peers.py build/app/oculet'
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import figures
from stress import Program

PORT = 8443
MEASURE_S = 4.0


def cpu_rate(program, seconds):
    """CPU seconds per second the program spends over the next `seconds`, and its frame rate."""
    start, used = time.monotonic(), figures.cpu_seconds(program.process.pid)
    time.sleep(seconds)
    end = time.monotonic()
    return ((figures.cpu_seconds(program.process.pid) - used) / (end - start),
            program.fps(start, end))


def client_addresses(count, per_address=10):
    """Source addresses for count connections, per_address of them each."""
    return [f"127.0.{1 + i // per_address // 250}.{1 + i // per_address % 250}"
            for i in range(count)]


def stalled_handshakes(binary, count):
    folder = tempfile.mkdtemp(prefix="oculet-peers-")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", os.path.join(folder, "key.pem"), "-out",
                        os.path.join(folder, "cert.pem")], check=True, capture_output=True)
        program = Program(binary, folder, "pattern:640x480",
                          ("--record", "frames", "--http", str(PORT), "--http-address",
                           "127.0.0.1", "--http-cert", os.path.join(folder, "cert.pem"),
                           "--http-key", os.path.join(folder, "key.pem")))
        try:
            program.wait_for_frames()
            time.sleep(1.0)
            idle_cpu, idle_fps = cpu_rate(program, MEASURE_S)
            sockets = []
            for source in client_addresses(count):
                s = socket.socket()
                s.bind((source, 0))
                s.connect(("127.0.0.1", PORT))
                s.send(b"\x16")  # the first byte of a ClientHello, and no more
                sockets.append(s)
            opened = time.monotonic()
            loaded_cpu, loaded_fps = cpu_rate(program, MEASURE_S)
            # A handshake has 5 s, a request 10 s: by 7.5 s, every stalled one is closed.
            time.sleep(max(0.0, 7.5 - (time.monotonic() - opened)))
            closed = 0
            for s in sockets:
                s.setblocking(False)
                try:
                    closed += s.recv(1) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    closed += 1
                s.close()
            print(f"| {count} stalled TLS handshakes (one byte of a ClientHello each) | "
                  f"{idle_fps:.1f} -> {loaded_fps:.1f} | {idle_cpu:.2f} -> {loaded_cpu:.2f} | "
                  f"{closed} of {count} closed by the server 7.5 s after they came |", flush=True)
        finally:
            program.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def send_queue_mib(port):
    """What the kernel holds in the send queues of the port's connections, in MiB."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.split()) / 2**20


def established(port):
    """The port's established connections."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def stream_request(port):
    return f"GET /stream.mjpg HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def paced_reader(port, source, rate, seconds, ages, stop):
    """Reads /stream.mjpg at `rate` bytes a second for `seconds`; each part's age (now minus
    its X-Frame-Captured) goes to ages."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(stream_request(port))
    start, taken, pending = time.monotonic(), 0, b""
    while time.monotonic() - start < seconds and not stop.is_set():
        allowed = int((time.monotonic() - start) * rate) - taken
        if allowed <= 0:
            time.sleep(0.01)
            continue
        data = s.recv(min(allowed, 65536))
        if not data:
            break
        taken += len(data)
        pending += data
        while True:
            match = re.search(rb"X-Frame-Captured: (\d+)\r\n\r\n", pending)
            if not match:
                break
            ages.append(time.time() - int(match.group(1)) / 1e6)
            pending = pending[match.end():]
    s.close()


def slow_streams(binary, idle, slow, seconds):
    folder = tempfile.mkdtemp(prefix="oculet-peers-")
    port = 8080
    try:
        program = Program(binary, folder, "pattern:1920x1080",
                          ("--record", "frames", "--http", str(port), "--http-address",
                           "127.0.0.1"))
        try:
            program.wait_for_frames()
            time.sleep(1.0)
            idle_cpu, idle_fps = cpu_rate(program, MEASURE_S)
            stop = threading.Event()
            fast_ages, slow_ages = [], []
            readers = [threading.Thread(target=paced_reader,
                                        args=(port, "127.0.200.1", 100_000, seconds + 10, fast_ages,
                                              stop))]
            sources = client_addresses(idle + slow)
            readers += [threading.Thread(target=paced_reader,
                                         args=(port, sources[idle + i], 1000, seconds + 10, slow_ages,
                                               stop))
                        for i in range(slow)]
            silent = []
            for source in sources[:idle]:
                s = socket.socket()
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                s.sendall(stream_request(port))
                silent.append(s)
            opened = time.monotonic()
            for reader in readers:
                reader.start()
            peak_queue, cut_at = 0.0, None
            start_cpu = figures.cpu_seconds(program.process.pid)
            while time.monotonic() - opened < seconds:
                peak_queue = max(peak_queue, send_queue_mib(port))
                if cut_at is None and established(port) <= slow + 1:
                    cut_at = time.monotonic() - opened
                time.sleep(0.5)
            ended = time.monotonic()
            left = established(port)
            loaded_cpu = (figures.cpu_seconds(program.process.pid) - start_cpu) / (ended - opened)
            loaded_fps = program.fps(opened, ended)
            stop.set()
            for reader in readers:
                reader.join()
            for s in silent:
                s.close()
            late = [a for a in fast_ages if a > 2.0]
            print(f"| /stream.mjpg 1920x1080 for {seconds} s: {idle} clients that never read, "
                  f"{slow} reading at 1 KB/s, one at 100 KB/s | {idle_fps:.1f} -> "
                  f"{loaded_fps:.1f} | {idle_cpu:.2f} -> {loaded_cpu:.2f} | send queues' peak "
                  f"{peak_queue:.1f} MiB; the silent ones all cut after "
                  f"{'-' if cut_at is None else f'{cut_at:.1f} s'}; the 100 KB/s reader got "
                  f"{len(fast_ages)} frames, age max {max(fast_ages, default=float('nan')):.2f} s"
                  f" ({len(late)} over 2 s); the 1 KB/s readers {len(slow_ages)} frames; {left} "
                  f"streams open at the end |",
                  flush=True)
        finally:
            program.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the oculet binary")
    parser.add_argument("--handshakes", type=int, default=500)
    parser.add_argument("--silent-streams", type=int, default=300)
    parser.add_argument("--slow-streams", type=int, default=50)
    parser.add_argument("--stream-seconds", type=int, default=40)
    args = parser.parse_args()
    binary = os.path.abspath(args.program)
    print("| probe | camera frames/s unloaded -> loaded | program's CPU s/s unloaded -> loaded "
          "| clients |")
    print("|---|---|---|---|")
    stalled_handshakes(binary, args.handshakes)
    slow_streams(binary, args.silent_streams, args.slow_streams, args.stream_seconds)


if __name__ == "__main__":
    main()
