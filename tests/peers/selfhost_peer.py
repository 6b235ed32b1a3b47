#!/usr/bin/python3
"""A scripted self-hosted recognition server for tests.

Listens on 127.0.0.1 (a free port unless --port is given), prints "PORT <n>" on
standard output once it accepts connections, and plays one behaviour per
connection. Every connection, text message and audio byte count is appended to
--record as one JSON object per line; audio bytes are appended to --audio-out.
"""

import argparse
import asyncio
import http
import json
import os
import signal
import socket
import ssl
import sys
import time

import websockets

READY = json.dumps({"type": "ready"}, separators=(",", ":"))
# Server text that would start a forged log record if logged as it is.
FORGED = "x\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\r\x1b[31m\u0085"


def frame(kind, **kw):
    return json.dumps({"type": kind, **kw}, ensure_ascii=False, separators=(",", ":"))


class Peer:
    def __init__(self, args):
        self.args = args
        self.behaviour = args.behaviour
        self.connections = 0

    def record(self, **obj):
        if not self.args.record:
            return
        obj["t"] = time.monotonic()  # seconds, for timings between records
        with open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")

    def audio(self, data):
        if self.args.audio_out:
            with open(self.args.audio_out, "ab") as f:
                f.write(data)

    async def process_request(self, path, headers):
        self.connections += 1
        n = self.connections
        self.record(event="connect", n=n, path=path, headers=list(headers.raw_items()))
        if self.behaviour == "reject" or (self.behaviour == "second_attempt" and n == 1):
            return (http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "text/plain")], b"invalid token\n")
        if self.behaviour == "upgrade_hang":
            await asyncio.sleep(3600)
        return None

    async def recv(self, ws):
        msg = await ws.recv()
        if isinstance(msg, bytes):
            self.record(event="binary", size=len(msg))
            self.audio(msg)
        else:
            self.record(event="text", data=msg)
        return msg

    async def stream(self, ws, on_first_audio=None):
        """Receives audio until the end message; returns False if the client went away."""
        first = True
        try:
            while True:
                msg = await self.recv(ws)
                if isinstance(msg, bytes):
                    if first and on_first_audio:
                        await on_first_audio()
                    first = False
                    continue
                if json.loads(msg).get("type") == "end":
                    return True
        except websockets.ConnectionClosed:
            return False

    async def linger(self, ws):
        """Keeps the connection open until the client closes it, recording what arrives."""
        try:
            while True:
                await self.recv(ws)
        except websockets.ConnectionClosed as e:
            self.record(event="closed", code=e.rcvd.code if e.rcvd else None)

    async def handler(self, ws, path):
        try:
            await self.play(ws)
        except websockets.ConnectionClosed:
            pass  # the client went away; nothing left to play

    async def play(self, ws):
        b = self.behaviour
        if b == "silent":
            await asyncio.sleep(3600)
            return
        await self.recv(ws)  # the start message
        if b == "reject_start":
            await ws.send(frame("error", message="quota exceeded"))
            await self.linger(ws)
            return
        if b == "ping_first":
            await ws.ping(b"hi")
            await asyncio.sleep(0.2)
            await ws.send(READY)
            await self.linger(ws)
            return
        if b == "forge_reply":
            await ws.send(FORGED)
            await self.linger(ws)
            return
        if b == "forge_reject":
            await ws.send(frame("error", message=FORGED))
            await self.linger(ws)
            return
        if b == "partial_first":
            await ws.send(frame("partial", text="too early"))
            await self.linger(ws)
            return
        if b == "garbage_first":
            await ws.send("hello?")
            await self.linger(ws)
            return
        if b == "close_first":
            await ws.close()
            return
        if b == "drop_first":
            ws.transport.abort()
            return

        await ws.send(frame("ready", version=2) if b == "normal" else READY)
        if b == "deaf_after_ready":
            # Reads nothing more: a small receive buffer and reading paused.
            ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
            return
        if b == "forge_frames":
            await ws.send(FORGED)
            await ws.send(frame("error", message=FORGED))
            await self.linger(ws)
            return
        if b == "dup_ready":
            await ws.send(READY)
        if b == "garbage":
            await ws.send("not json")
            await ws.send(frame("partial"))
            await ws.send(frame("bogus", text="x"))

        async def first_audio():
            if b == "normal":
                await ws.ping(b"keepalive")
                await ws.send(frame("partial", text="ni"))
                await ws.send(frame("partial", text=""))
                await ws.send(frame("partial", text="你"))
            elif b == "error_mid":
                await ws.send(frame("error", message="recognizer crashed"))

        ended = await self.stream(ws, first_audio)
        if not ended:
            return
        if b == "no_final":
            await self.linger(ws)
            return
        if b == "deaf_after_end":
            await asyncio.sleep(3600)  # reads nothing more, never answers the close
            return
        if b == "empty_final":
            await ws.send(frame("final", text=""))
        elif b == "error_mid":
            pass
        elif b == "close_after_final":
            await ws.send(frame("final", text="ok"))
            await ws.send(frame("final", text="after"))
            await ws.close()
            return
        elif b == "drop_after_end":
            ws.transport.abort()
            return
        elif b == "deaf_after_final":
            await ws.send(frame("final", text="你好"))
            # Reads nothing more, so the client's close is never answered.
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
            return
        else:
            await ws.send(frame("final", text="你好"))
            self.record(event="sent_final")
        await self.linger(ws)


async def tcp_silent(reader, writer):
    await asyncio.sleep(3600)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--behaviour", default="normal")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--record")
    ap.add_argument("--audio-out")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.behaviour == "tcp_silent":
        server = await asyncio.start_server(tcp_silent, "127.0.0.1", args.port)
    else:
        tls = None
        if args.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.cert, args.key)
        peer = Peer(args)
        server = await websockets.serve(peer.handler, "127.0.0.1", args.port, ssl=tls,
                                        process_request=peer.process_request,
                                        ping_interval=None, max_size=None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
