#!/usr/bin/env python3
"""Grab to decoded picture over RTSP (TCP), against the real program.

Runs the program headless (--rtsp, --http) on the emulated camera's pattern, whose frame n
has its moving box's left edge at (n mod 64) * W/64 (camera/README.md), and its grab k at
start + k / fps. ffmpeg plays the stream over TCP and writes each decoded picture's box rows
as grey bytes to a pipe; the moment a picture's last byte is in is its arrival. The box gives
the frame's n mod 64; the viewer's /snapshot.png, asked once a second, gives a grab time
(X-Frame-Captured) with its own box position, from which the grab time of every frame follows.
Prints p50, p99 and the number of pictures, at each size. Meant for a private network
namespace (scripts/rtsp-rate --latency makes one). ffmpeg decodes on one thread, with low
delay: its frame threads would hold a picture back a frame each, which is the player's choice,
not the stream's.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import stress  # noqa: E402
from figures import percentile  # noqa: E402

RTSP_PORT = 8554
HTTP_PORT = 8931
PERIOD = 64  # the box comes back to its place after this many frames
FPS = 30


def box_phase(row, width):
    """n mod 64 of a picture, from one grey row of its box: the box's left edge / (W/64)."""
    bright = [value > 140 for value in row]
    if all(bright) or not any(bright):
        return None
    # The left edge: a bright column whose left neighbour (wrapping) is dark.
    edges = [x for x in range(width) if bright[x] and not bright[x - 1]]
    if len(edges) != 1:
        return None
    step = max(1, width // 64)
    return round(edges[0] / step) % PERIOD


def strip_command(source, width, height, extra=()):
    """ffmpeg writing one grey row from the box's band of each picture."""
    row = height - height // 24
    return ["ffmpeg", "-nostdin", "-loglevel", "error", *extra, "-i", source, "-vf",
            f"format=gray,crop={width}:1:0:{row}", "-f", "rawvideo", "-pix_fmt", "gray", "-flush_packets",
            "1", "-"]


class Calibration:
    """Grab times with their phases, from the viewer's snapshots."""

    def __init__(self, width, height, folder):
        self.samples = []  # (grab time in s, phase)
        self.width, self.height, self.folder = width, height, folder
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        path = os.path.join(self.folder, "snapshot.png")
        while not self.stopping:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{HTTP_PORT}/snapshot.png") as reply:
                    captured = int(reply.headers["X-Frame-Captured"]) / 1e6
                    with open(path, "wb") as out:
                        out.write(reply.read())
                row = subprocess.run(strip_command(path, self.width, self.height),
                                     capture_output=True, check=True).stdout
                phase = box_phase(row, self.width)
                if phase is not None:
                    self.samples.append((captured, phase))
            except (OSError, subprocess.CalledProcessError, TypeError, ValueError):
                pass
            time.sleep(1)

    def grab_time(self, phase, arrival):
        """The grab of the latest frame of this phase grabbed before arrival."""
        base = [s for s in self.samples if s[0] <= arrival]
        if not base:
            return None
        captured, known = base[-1]
        grab = captured + ((phase - known) % PERIOD) / FPS
        while grab + PERIOD / FPS <= arrival:
            grab += PERIOD / FPS
        return grab if grab <= arrival else grab - PERIOD / FPS


def run(binary, size, seconds):
    width, height = (int(v) for v in size.split("x"))
    with tempfile.TemporaryDirectory() as folder:
        program = stress.Program(binary, folder, f"pattern:{size}", (
            "--headless", "--record", "off", "--rtsp", str(RTSP_PORT), "--http", str(HTTP_PORT)))
        latencies = []
        try:
            time.sleep(2)
            calibration = Calibration(width, height, folder)
            client = subprocess.Popen(
                strip_command(f"rtsp://127.0.0.1:{RTSP_PORT}/live", width, height,
                              ("-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags", "low_delay",
                               "-threads", "1")),
                stdout=subprocess.PIPE)
            end = time.time() + seconds + 3
            arrivals = []
            while time.time() < end:
                row = client.stdout.read(width)
                if len(row) < width:
                    break
                arrivals.append((time.time(), box_phase(row, width)))
            client.kill()
            client.wait()
            calibration.stopping = True
            # The first pictures come from ffmpeg's start, read before it played.
            for arrival, phase in arrivals[30:]:
                grab = calibration.grab_time(phase, arrival) if phase is not None else None
                if grab is not None:
                    latencies.append((arrival - grab) * 1000)
        finally:
            program.stop()
    return latencies


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--quick", action="store_true", help="5 s a size")
    args = parser.parse_args()
    seconds = 5 if args.quick else args.seconds
    print("Grab to decoded picture over RTSP (TCP, ffmpeg), the emulated pattern at 30 frames/s")
    print()
    print("| size | p50 (ms) | p99 (ms) | pictures |")
    print("|---|---|---|---|")
    for size in ("640x480", "1920x1080"):
        latencies = run(args.program, size, seconds)
        if latencies:
            print(f"| {size} | {percentile(latencies, 50):.1f} | {percentile(latencies, 99):.1f} | "
                  f"{len(latencies)} |")
        else:
            print(f"| {size} | | | 0 |")


if __name__ == "__main__":
    main()
