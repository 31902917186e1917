#!/usr/bin/env python3
"""The live frame rate: the real program grabbing from the emulated camera, offscreen.

Runs `oculet --start --record frames` with the test pattern at a size and rate for a number of
seconds, in a temporary working folder, and prints the median of the record's fps over the
frames after the first ten (the first interval runs from the start of grabbing, and the first
frames warm the heap). The rate the window's thread keeps is the figure as long as it stays
below the camera's; the camera's rate caps it. Uses port 9999 (scripts/live-rate runs it in a
private network namespace).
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


def one_run(program, size, fps, seconds, threads):
    env = dict(os.environ, SARN_CAMERA="pattern:" + size, SARN_CAMERA_FPS=str(fps),
               QT_QPA_PLATFORM="offscreen")
    command = [os.path.abspath(program), "--start", "--record", "frames"]
    if threads:
        command += ["--threads", str(threads)]
    with tempfile.TemporaryDirectory(prefix="oculet-live-") as folder, \
            open(os.path.join(folder, "record.txt"), "w+b") as record:
        process = subprocess.Popen(command, cwd=folder, env=env, stdout=record,
                                   stderr=subprocess.DEVNULL)
        try:
            time.sleep(seconds)
        finally:
            process.terminate()
            process.wait(timeout=30)
        record.seek(0)
        rates = [float(m.group(1)) for m in FPS_FIELD.finditer(record.read())]
    rates = rates[WARM_UP_FRAMES:]
    if not rates:
        sys.exit("live-rate: the program recorded no frame after the first %d" % WARM_UP_FRAMES)
    return statistics.median(rates), len(rates)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the oculet program")
    parser.add_argument("--size", default="3840x2160", help="the pattern's size (default 3840x2160)")
    parser.add_argument("--fps", type=float, default=60, help="the camera's rate (default 60)")
    parser.add_argument("--seconds", type=float, default=15, help="length of a run (default 15)")
    parser.add_argument("--threads", type=int, default=0, help="the program's --threads (default: its own)")
    parser.add_argument("--runs", type=int, default=1, help="number of runs (default 1)")
    args = parser.parse_args()
    for run in range(1, args.runs + 1):
        median, frames = one_run(args.program, args.size, args.fps, args.seconds, args.threads)
        load = os.getloadavg()[0]
        print("live %s at %g frames/s, run %d: %.1f frames/s (median of %d frames, load %.1f)"
              % (args.size, args.fps, run, median, frames, load), flush=True)


if __name__ == "__main__":
    main()
