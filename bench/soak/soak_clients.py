#!/usr/bin/env python3
"""The clients of the soak benchmark (oculet-soak), in a process of their own.

Long polls of the browser viewer's /frame.kwf2?after=N on keep-alive connections, one /state
poller, and readers of port 9999 that take a whole frame every half second; all to 127.0.0.1.
Each HTTP client connects from a loopback address of its own (127.0.1.N), as browsers on
different machines would: the viewer limits what one address may hold and ask.
Each client starts again after an error (the camera stopped, the server gone) after a pause.
Ends after --seconds or on SIGTERM, printing its totals on standard error.
"""

import argparse
import asyncio
import re
import signal
import sys

HOST = "127.0.0.1"


def own_address(n):
    return (f"127.0.1.{n}", 0)


async def long_poll(port, totals, source):
    after = None
    while True:
        writer = None
        try:
            reader, writer = await asyncio.open_connection(HOST, port, local_addr=source)
            while True:
                query = "" if after is None else f"?after={after}"
                writer.write(f"GET /frame.kwf2{query} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
                head = await reader.readuntil(b"\r\n\r\n")
                status = int(head.split(b" ", 2)[1])
                length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                body = await reader.readexactly(int(length.group(1)) if length else 0)
                if status == 200:
                    tag = re.search(rb'(?i)\r\netag: *"?(\d+)', head)
                    after = int(tag.group(1)) if tag else after
                    totals["frames over HTTP"] += 1
                    totals["bytes over HTTP"] += len(body)
                elif status == 304:
                    totals["unchanged (304)"] += 1
                else:
                    totals["other answers"] += 1
                    await asyncio.sleep(0.5)
                if re.search(rb"(?i)\r\nconnection: *close", head):
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
            totals["errors"] += 1
            await asyncio.sleep(0.5)
        finally:
            if writer:
                writer.close()


async def state_poller(port, totals, source):
    while True:
        writer = None
        try:
            reader, writer = await asyncio.open_connection(HOST, port, local_addr=source)
            writer.write(f"GET /state HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            await reader.read()
            totals["state answers"] += 1
        except OSError:
            totals["errors"] += 1
        finally:
            if writer:
                writer.close()
        await asyncio.sleep(1.0)


async def frame_reader(port, totals):
    while True:
        writer = None
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            data = await reader.read()  # the service closes after the frame
            totals["frames on port 9999"] += 1 if data else 0
            totals["bytes on port 9999"] += len(data)
        except OSError:
            totals["errors"] += 1
        finally:
            if writer:
                writer.close()
        await asyncio.sleep(0.5)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--frame-port", type=int, default=9999)
    parser.add_argument("--long-polls", type=int, default=16)
    parser.add_argument("--frame-readers", type=int, default=4)
    parser.add_argument("--seconds", type=float, required=True)
    options = parser.parse_args()

    totals = dict.fromkeys(["frames over HTTP", "bytes over HTTP", "unchanged (304)", "other answers",
                            "state answers", "frames on port 9999", "bytes on port 9999", "errors"], 0)
    await asyncio.sleep(1.0)  # the program's servers start
    tasks = [asyncio.create_task(long_poll(options.http_port, totals, own_address(i + 1)))
             for i in range(options.long_polls)]
    tasks += [asyncio.create_task(frame_reader(options.frame_port, totals)) for _ in range(options.frame_readers)]
    tasks.append(asyncio.create_task(state_poller(options.http_port, totals,
                                                  own_address(options.long_polls + 1))))
    ended = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, ended.set)
    try:
        await asyncio.wait_for(ended.wait(), options.seconds)
    except asyncio.TimeoutError:
        pass
    for task in tasks:
        task.cancel()
    print("clients: " + ", ".join(f"{name} {count}" for name, count in totals.items()), file=sys.stderr)


if __name__ == "__main__":
    asyncio.run(main())
