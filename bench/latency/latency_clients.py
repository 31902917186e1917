#!/usr/bin/env python3
"""The clients of the latency benchmark, each kind in a process of its own (latency.py starts
them), so that no client waits for another's turn in one interpreter.

  latency_clients.py poll  HTTP_PORT SOURCE SECONDS
      A long-polling client: asks /frame.kwf2?after=N for the frame after the last one it has,
      on one kept-alive connection, and prints one line per frame it received:
      "NUMBER CAPTURED_US RECEIVED_NS LENGTH CRC32" (RECEIVED_NS: CLOCK_REALTIME when the
      body's last byte was in).
  latency_clients.py port  SERVICE_PORT SOURCE SECONDS
      A port-9999 client that connects again as soon as it has its frame, and prints
      "RECEIVED_NS LENGTH CRC32" per frame (RECEIVED_NS: when the frame's last byte was in,
      the length being known from the frame's own bit count).
  latency_clients.py load  HTTP_PORT SERVICE_PORT FIRST_ADDRESS POLLERS READERS SECONDS
      The other clients: POLLERS long polls and READERS port-9999 readers as above, from
      addresses of their own starting at 127.1.0.FIRST_ADDRESS (the HTTP server limits
      connections and requests per address). Prints one line at the end: "polled N
      port M out_of_order K failures F", out_of_order counting frames whose number was not
      above the client's previous one.
"""

import asyncio
import http.client
import socket
import sys
import time
import zlib

# The frame file's header: 256 code lengths, then the bit count (6 bytes, big-endian), which
# counts the header's own 262 bytes as well; the code bits fill whole bytes.
HEADER_BYTES = 262


def frame_length(header):
    return (int.from_bytes(header[256:262], "big") + 7) // 8


def poll(port, source, seconds):
    deadline = time.monotonic() + seconds
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15,
                                            source_address=(source, 0))
    last = 0
    out = sys.stdout
    while time.monotonic() < deadline:
        connection.request("GET", f"/frame.kwf2?after={last}")
        response = connection.getresponse()
        body = response.read()
        received = time.time_ns()
        if response.status != 200:
            if response.status != 304:
                time.sleep(0.1)  # 503 before the first frame
            continue
        last = int(response.getheader("ETag").strip('"'))
        captured = int(response.getheader("X-Frame-Captured"))
        out.write(f"{last} {captured} {received} {len(body)} {zlib.crc32(body)}\n")
    out.flush()


def read_port(port, source):
    """One frame from the frame service: (when its last byte came, its bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=15,
                                  source_address=(source, 0)) as s:
        data = bytearray()
        want = None
        received = None
        while True:
            part = s.recv(1 << 20)
            if not part:
                return received, bytes(data)
            data += part
            if want is None and len(data) >= HEADER_BYTES:
                want = frame_length(data)
            if want is not None and received is None and len(data) >= want:
                received = time.time_ns()


def port(service_port, source, seconds):
    deadline = time.monotonic() + seconds
    out = sys.stdout
    while time.monotonic() < deadline:
        received, data = read_port(service_port, source)
        if received is None:  # before the first frame: 0 bytes
            time.sleep(0.05)
            continue
        out.write(f"{received} {len(data)} {zlib.crc32(data)}\n")
    out.flush()


async def load(http_port, service_port, first, pollers, readers, seconds):
    deadline = time.monotonic() + seconds
    counts = {"polled": 0, "port": 0, "out_of_order": 0, "failures": 0}

    def address(i):
        n = first + i
        return f"127.1.{n // 250}.{n % 250 + 1}"

    async def poller(i):
        reader = writer = None
        last = 0
        while time.monotonic() < deadline:
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(
                        "127.0.0.1", http_port, local_addr=(address(i), 0))
                writer.write(f"GET /frame.kwf2?after={last} HTTP/1.1\r\n"
                             f"Host: 127.0.0.1:{http_port}\r\n\r\n".encode())
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                status = int(lines[0].split()[1])
                fields = {k.strip().lower(): v.strip() for k, _, v in
                          (line.partition(":") for line in lines[1:] if line)}
                await reader.readexactly(int(fields.get("content-length", "0")))
                if status == 200:
                    number = int(fields["etag"].strip('"'))
                    if number <= last:
                        counts["out_of_order"] += 1
                    last = number
                    counts["polled"] += 1
                elif status != 304:
                    await asyncio.sleep(0.1)
            except (OSError, asyncio.IncompleteReadError, ValueError, KeyError):
                counts["failures"] += 1
                if writer is not None:
                    writer.close()
                reader = writer = None
                await asyncio.sleep(0.1)
        if writer is not None:
            writer.close()

    async def port_reader(i):
        while time.monotonic() < deadline:
            try:
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", service_port, local_addr=(address(pollers + i), 0))
                data = await reader.read()
                writer.close()
                if data:
                    counts["port"] += 1
                else:
                    await asyncio.sleep(0.05)
            except OSError:
                counts["failures"] += 1
                await asyncio.sleep(0.1)

    await asyncio.gather(*[poller(i) for i in range(pollers)],
                         *[port_reader(i) for i in range(readers)])
    print(" ".join(f"{k} {v}" for k, v in counts.items()), flush=True)


def main(argv):
    kind, *args = argv
    if kind == "poll":
        poll(int(args[0]), args[1], float(args[2]))
    elif kind == "port":
        port(int(args[0]), args[1], float(args[2]))
    elif kind == "load":
        asyncio.run(load(int(args[0]), int(args[1]), int(args[2]), int(args[3]),
                         int(args[4]), float(args[5])))
    else:
        sys.exit(f"latency_clients: unknown kind {kind}")


if __name__ == "__main__":
    main(sys.argv[1:])
