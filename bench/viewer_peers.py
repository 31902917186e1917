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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the oculet binary")
    parser.add_argument("--handshakes", type=int, default=500)
    args = parser.parse_args()
    binary = os.path.abspath(args.program)
    print("| probe | camera frames/s unloaded -> loaded | program's CPU s/s unloaded -> loaded "
          "| clients |")
    print("|---|---|---|---|")
    stalled_handshakes(binary, args.handshakes)


if __name__ == "__main__":
    main()
