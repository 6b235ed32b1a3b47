#!/usr/bin/python3
"""Holds many idle or trickling connections to sotto-server from one address.

  flood.py URL COUNT --source ADDR --ready FILE --stop FILE [--limit SECONDS]

Keeps COUNT connections open from ADDR, in three kinds taking turns: plain TCP that
never sends a byte, a WebSocket upgrade that never sends its start message, and an
upgrade that trickles an unfinished text message one byte every 0.5 s. A connection
the server closes is opened again (0.1 s later). Writes FILE --ready once every
connection has been tried, runs until FILE --stop exists (at most --limit seconds),
then prints one JSON line:
  {"attempts": n, "upgraded": n, "start_deadline_errors": n, "evicted": n,
   "other_errors": [...], "trickles_cut": n, "trickled_bytes_before_cut": max}
(evicted: upgraded connections closed to make room for a newer one from the address;
trickles_cut: trickling connections the server closed before the message was done).
"""

import argparse
import asyncio
import base64
import json
import os
import resource
import struct
import sys
import time
import urllib.parse

stats = {"attempts": 0, "upgraded": 0, "start_deadline_errors": 0, "evicted": 0, "other_errors": [],
         "trickles_cut": 0, "trickled_bytes_before_cut": 0}


async def upgrade(reader, writer, host, port):
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 101")


async def read_server_frames(reader, into):
    """Reads unmasked server frames until the connection ends; text payloads go to `into`."""
    try:
        while True:
            b0, b1 = await reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await reader.readexactly(8))[0]
            payload = await reader.readexactly(n)
            if b0 & 0x0F == 1:
                into.append(payload.decode("utf-8", "replace"))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass


def note_errors(texts):
    for t in texts:
        try:
            msg = json.loads(t)
        except ValueError:
            continue
        if msg.get("type") != "error":
            continue
        if msg.get("message", "").startswith("no start message within"):
            stats["start_deadline_errors"] += 1
        elif msg.get("message") == "closed for a newer connection":
            stats["evicted"] += 1
        elif len(stats["other_errors"]) < 10:
            stats["other_errors"].append(msg.get("message"))


async def one(kind, host, port, source, stop):
    stats["attempts"] += 1
    try:
        reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
    except OSError:
        return
    try:
        if kind == 0:
            # Idle TCP: wait for the server to close it.
            while not stop.is_set() and await reader.read(4096):
                pass
            return
        if not await upgrade(reader, writer, host, port):
            return
        stats["upgraded"] += 1
        texts = []
        frames = asyncio.ensure_future(read_server_frames(reader, texts))
        if kind == 2:
            # A masked text frame announcing 100 bytes, sent one byte at a time.
            mask = os.urandom(4)
            writer.write(bytes([0x81, 0x80 | 100]) + mask)
            sent = 0
            while not frames.done() and not stop.is_set() and sent < 100:
                writer.write(bytes([ord("x") ^ mask[sent % 4]]))
                try:
                    await writer.drain()
                except ConnectionError:
                    break
                sent += 1
                await asyncio.wait([frames], timeout=0.5)
            if frames.done():
                # The server ended it while it was still trickling.
                stats["trickles_cut"] += 1
                stats["trickled_bytes_before_cut"] = max(stats["trickled_bytes_before_cut"], sent)
            await frames
        else:
            await frames
        note_errors(texts)
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def holder(i, host, port, source, stop):
    while not stop.is_set():
        await one(i % 3, host, port, source, stop)
        # Half a second between attempts: still a storm of reconnections (about
        # 20,000 a run) for a per-address cap to turn away, at half the CPU of a
        # tenth of a second (which doubled the cost of the whole test).
        await asyncio.sleep(0.5)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("count", type=int)
    p.add_argument("--source", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--stop", required=True)
    p.add_argument("--limit", type=float, default=120)
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, a.count + 100)), hard))
    u = urllib.parse.urlparse(a.url)
    stop = asyncio.Event()
    tasks = [asyncio.ensure_future(holder(i, u.hostname, u.port, a.source, stop)) for i in range(a.count)]
    while stats["attempts"] < a.count:
        await asyncio.sleep(0.05)
    open(a.ready, "w").close()
    t0 = time.monotonic()
    while not os.path.exists(a.stop) and time.monotonic() - t0 < a.limit:
        await asyncio.sleep(0.05)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    sys.stdout.write(json.dumps(stats) + "\n")


if __name__ == "__main__":
    asyncio.run(main())
