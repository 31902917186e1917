"""Long-poll viewers of the fleet's cameras over HTTP/1.1 keep-alive, as the hubs' page is one.

Each viewer holds one connection, asks `/cam/NAME/frame.kwf2` once and then
`/cam/NAME/frame.kwf2?after=TAG` for the frame after the one it has (TAG its ETag: the board's
run and the frame's number), for as long as it runs. For every frame it gets it notes the time
from the grab (the answer's X-Frame-Captured, microseconds since the epoch) to the moment the
whole answer was in, and when a camera's frame first reached any of the process's viewers. One process runs its share of viewers on asyncio.
"""

import asyncio
import time

REQUEST = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: oculet-fleet-viewer\r\n"
           "\r\n")


class Tally:
    """What one process's viewers saw."""

    def __init__(self):
        self.latencies_ms = []    # grab to viewer, every frame but each viewer's first
        self.statuses = {}        # answer status -> count
        self.errors = {}          # connection failures by kind
        self.bytes = 0
        self.arrivals = {}        # camera -> {frame tag: first time a viewer had it}

    def error(self, kind):
        self.errors[kind] = self.errors.get(kind, 0) + 1


class Viewer(asyncio.Protocol):
    """One viewer; when the server closes its connection (nginx does after a number of
    requests) it connects again, as a browser does, and goes on from the frame it has."""

    def __init__(self, port, camera, tally, end, done):
        self.port, self.camera, self.tally, self.end, self.done = port, camera, tally, end, done
        self.buffer = bytearray()
        self.after = None
        self.first = True
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.buffer.clear()
        self.ask()

    def ask(self):
        if time.time() >= self.end:
            self.transport.close()
            return
        path = f"/cam/{self.camera}/frame.kwf2"
        if self.after is not None:
            path += f"?after={self.after}"
        self.transport.write(REQUEST.format(path=path).encode())

    def data_received(self, data):
        self.buffer += data
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end < 0:
                return
            lines = bytes(self.buffer[:head_end]).decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if len(self.buffer) < head_end + 4 + length:
                return
            received = time.time()
            del self.buffer[:head_end + 4 + length]
            self.answered(int(lines[0].split()[1]), headers, length, received)

    def answered(self, status, headers, length, received):
        tally = self.tally
        tally.statuses[status] = tally.statuses.get(status, 0) + 1
        tally.bytes += length
        if status == 200:
            tag = headers.get("etag", '"0"').strip('W/"')
            captured = headers.get("x-frame-captured")
            if captured and not self.first:
                tally.latencies_ms.append((received - int(captured) / 1e6) * 1000)
            self.first = False
            seen = tally.arrivals.setdefault(self.camera, {})
            seen.setdefault(tag, received)
            self.after = tag
        elif status != 304:
            # 503 before a camera's first frame, 429 or 5xx from the front: ask again soon
            asyncio.get_running_loop().call_later(0.2, self.ask)
            return
        self.ask()

    def connection_lost(self, exc):
        if time.time() < self.end:
            self.tally.error(type(exc).__name__ if exc else "closed by the server")
            asyncio.get_running_loop().create_task(self.reconnect())
        elif not self.done.done():
            self.done.set_result(None)

    async def reconnect(self):
        try:
            await asyncio.get_running_loop().create_connection(lambda: self, "127.0.0.1",
                                                               self.port)
        except OSError as error:
            self.tally.error(type(error).__name__)
            if not self.done.done():
                self.done.set_result(None)


async def run(port, cameras, end):
    tally = Tally()
    loop = asyncio.get_running_loop()
    waits = []
    for camera in cameras:
        done = loop.create_future()
        try:
            await loop.create_connection(lambda c=camera, d=done: Viewer(port, c, tally, end, d),
                                         "127.0.0.1", port)
            waits.append(done)
        except OSError as error:
            tally.error(type(error).__name__)
    # A viewer whose long poll is still out at the end is cut there.
    try:
        await asyncio.wait_for(asyncio.gather(*waits), timeout=max(1.0, end - time.time()) + 12)
    except asyncio.TimeoutError:
        tally.error("still waiting at the end")
    return tally


def process_main(port, cameras, end, results, direct=False):
    """One process's viewers (one per entry of cameras) until end (time.time()); the tally
    goes to the results queue, marked direct (the viewers ask a hub, not nginx) or not."""
    tally = asyncio.run(run(port, cameras, end))
    results.put(dict(tally.__dict__, direct=direct))
