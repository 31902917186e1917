#!/usr/bin/env python3
"""What the RTSP output costs and sends, against the real program.

Runs the program headless (--rtsp, --http) on a moving 1920x1080 picture at 30 frames/s and
measures, each over the same number of seconds:
  - the program's CPU time per shown frame with no client, with one RTSP client (ffmpeg
    copying the stream, over TCP) and with one MJPEG client: the RTSP client's share is the
    encoder's (colour conversion, H.264, packets);
  - what each client received: the H.264 stream's rate against --h264-bitrate, the MJPEG
    stream's, and the frame service's (its frames' bytes times the rate);
  - the window's frame rate alone and with 20 RTSP clients (half over UDP).
Prints a Markdown table. Meant for a private network namespace (scripts/rtsp-rate makes one).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import json

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import stress  # noqa: E402  (the program and its frame lines)

RTSP_PORT = 8554
HTTP_PORT = 8931
CAMERA = ("gst:videotestsrc pattern=smpte horizontal-speed=6 ! "
          "video/x-raw,width=1920,height=1080,framerate=30/1")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reader:
    """A client process whose standard output is counted, byte by byte, as it comes."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.count = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(1 << 16)
            if not chunk:
                return
            with self.lock:
                self.count += len(chunk)

    def bytes(self):
        with self.lock:
            return self.count

    def stop(self):
        self.process.kill()
        self.process.wait()


def measure(program, seconds):
    """CPU seconds per shown frame and the frames a second over the next `seconds`."""
    pid = program.process.pid
    cpu, frames, start = cpu_seconds(pid), program.frame_count(), time.monotonic()
    time.sleep(seconds)
    cpu, frames = cpu_seconds(pid) - cpu, program.frame_count() - frames
    return cpu / max(frames, 1), frames / (time.monotonic() - start)


def rate_of(reader, seconds):
    before = reader.bytes()
    time.sleep(seconds)
    return (reader.bytes() - before) * 8 / seconds


def ffmpeg_copy(url, transport):
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", transport, "-i", url,
            "-c", "copy", "-f", "h264", "-"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--bitrate", type=int, default=4000, help="--h264-bitrate, kbit/s")
    parser.add_argument("--camera", default=CAMERA)
    parser.add_argument("--quick", action="store_true", help="3 s a measurement")
    args = parser.parse_args()
    seconds = 3 if args.quick else args.seconds
    url = f"rtsp://127.0.0.1:{RTSP_PORT}/live"
    with tempfile.TemporaryDirectory() as folder:
        program = stress.Program(args.program, folder, args.camera, (
            "--headless", "--record", "frames", "--rtsp", str(RTSP_PORT), "--http",
            str(HTTP_PORT), "--h264-bitrate", str(args.bitrate)))
        try:
            program.wait_for_frames(30)
            idle_cpu, idle_fps = measure(program, seconds)
            with urllib.request.urlopen(f"http://127.0.0.1:{HTTP_PORT}/state") as reply:
                state = json.load(reply)
            service_rate = state["bytes"] * 8 * idle_fps

            rtsp = Reader(ffmpeg_copy(url, "tcp"))
            time.sleep(3)  # the encoder started, its rate control settled
            before = rtsp.bytes()
            rtsp_cpu, rtsp_fps = measure(program, seconds)
            rtsp_rate = (rtsp.bytes() - before) * 8 / seconds
            rtsp.stop()

            mjpeg = Reader(["curl", "-s", f"http://127.0.0.1:{HTTP_PORT}/stream.mjpg"])
            time.sleep(2)
            before = mjpeg.bytes()
            mjpeg_cpu, _ = measure(program, seconds)
            mjpeg_rate = (mjpeg.bytes() - before) * 8 / seconds
            mjpeg.stop()

            many = [Reader(ffmpeg_copy(url, "udp" if i % 2 else "tcp")) for i in range(20)]
            time.sleep(3)
            many_cpu, many_fps = measure(program, seconds)
            received = sum(1 for reader in many if reader.bytes() > 0)
            for reader in many:
                reader.stop()
        finally:
            program.stop()

    print(f"RTSP output at {state['width']}x{state['height']}, encoder "
          f"{state.get('rtsp_encoder', '?')}, --h264-bitrate {args.bitrate}, "
          f"{seconds:g} s a measurement, camera {args.camera}")
    print()
    print("| clients | CPU per frame (ms) | frames/s | stream rate (Mbit/s) |")
    print("|---|---|---|---|")
    print(f"| none | {idle_cpu * 1e3:.1f} | {idle_fps:.1f} | frame service {service_rate / 1e6:.1f} |")
    print(f"| 1 RTSP (TCP) | {rtsp_cpu * 1e3:.1f} (encoder {(rtsp_cpu - idle_cpu) * 1e3:.1f}) | "
          f"{rtsp_fps:.1f} | H.264 {rtsp_rate / 1e6:.2f} ({rtsp_rate / (args.bitrate * 1e3) * 100:.0f} % of the target) |")
    print(f"| 1 MJPEG | {mjpeg_cpu * 1e3:.1f} | | MJPEG {mjpeg_rate / 1e6:.1f} "
          f"({mjpeg_rate / max(rtsp_rate, 1):.1f} times the H.264) |")
    print(f"| 20 RTSP (10 TCP, 10 UDP; {received} received) | {many_cpu * 1e3:.1f} | "
          f"{many_fps:.1f} | |")


if __name__ == "__main__":
    main()
