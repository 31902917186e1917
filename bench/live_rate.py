#!/usr/bin/env python3
"""The live frame rate: the real program grabbing from the emulated camera, offscreen.

Runs `oculet --start --record frames` with the test pattern at a size and rate for a number of
seconds, in a temporary working folder, and prints the median of the record's fps over the
frames after the first ten (the first interval runs from the start of grabbing, and the first
frames warm the heap). The rate the window's thread keeps is the figure as long as it stays
below the camera's; the camera's rate caps it. Beside it, the whole process's CPU time per
frame over the same frames (from /proc/PID/stat: what the program costs a board that runs it
all day, waits included). Uses port 9999 (scripts/live-rate runs it in a private network
namespace).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

WARM_UP_FRAMES = 10
FPS_FIELD = re.compile(rb"fps: (\S+)")


def cpu_seconds(pid):
    """User and system time of the process so far, all its threads."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frames_recorded(path):
    with open(path, "rb") as record:
        return len(FPS_FIELD.findall(record.read()))


def one_run(program, source, fps, seconds, threads, headless):
    env = dict(os.environ, SARN_CAMERA=source, SARN_CAMERA_FPS=str(fps),
               QT_QPA_PLATFORM="offscreen")
    command = [os.path.abspath(program), "--start", "--record", "frames"]
    if headless:
        command.append("--headless")
    if threads:
        command += ["--threads", str(threads)]
    with tempfile.TemporaryDirectory(prefix="oculet-live-") as folder:
        path = os.path.join(folder, "record.txt")
        with open(path, "w+b") as record:
            process = subprocess.Popen(command, cwd=folder, env=env, stdout=record,
                                       stderr=subprocess.DEVNULL)
            try:
                # The CPU time is taken over the frames after the warm-up ones, up to the end.
                deadline = time.monotonic() + seconds
                while frames_recorded(path) < WARM_UP_FRAMES and time.monotonic() < deadline:
                    time.sleep(0.05)
                first, cpu_first = frames_recorded(path), cpu_seconds(process.pid)
                wall_first = time.monotonic()
                time.sleep(max(0.0, deadline - time.monotonic()))
                last, cpu_last = frames_recorded(path), cpu_seconds(process.pid)
                wall = time.monotonic() - wall_first
            finally:
                process.terminate()
                process.wait(timeout=30)
            record.seek(0)
            rates = [float(m.group(1)) for m in FPS_FIELD.finditer(record.read())]
    rates = rates[WARM_UP_FRAMES:]
    if not rates or last <= first:
        sys.exit("live-rate: the program recorded no frame after the first %d" % WARM_UP_FRAMES)
    cpu = cpu_last - cpu_first
    return statistics.median(rates), len(rates), cpu / (last - first), cpu / wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the oculet program")
    parser.add_argument("--size", default="3840x2160", help="the pattern's size (default 3840x2160)")
    parser.add_argument("--picture", help="a still picture (or folder) in place of the pattern")
    parser.add_argument("--headless", action="store_true", help="run the program with --headless")
    parser.add_argument("--fps", type=float, default=60, help="the camera's rate (default 60)")
    parser.add_argument("--seconds", type=float, default=15, help="length of a run (default 15)")
    parser.add_argument("--threads", type=int, default=0, help="the program's --threads (default: its own)")
    parser.add_argument("--runs", type=int, default=1, help="number of runs (default 1)")
    args = parser.parse_args()
    source = os.path.abspath(args.picture) if args.picture else "pattern:" + args.size
    name = os.path.basename(source) if args.picture else args.size
    for run in range(1, args.runs + 1):
        median, frames, cpu, share = one_run(args.program, source, args.fps, args.seconds,
                                             args.threads, args.headless)
        load = os.getloadavg()[0]
        print("live %s at %g frames/s, run %d: %.1f frames/s (median of %d frames, load %.1f); "
              "CPU %.2f ms a frame, %.0f %% of a core"
              % (name, args.fps, run, median, frames, load, cpu * 1e3, share * 100), flush=True)


if __name__ == "__main__":
    main()
