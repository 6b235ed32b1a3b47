#!/usr/bin/python3
"""A generic scripted WebSocket server for the client connection tests.

Prints "PORT <n>" once it listens on 127.0.0.1.
  echo    answers the upgrade with an extra "X-Tt-Logid: logid-123" header, sends
          the request headers it received (JSON list of [name, value]) as the first
          text message, then echoes text and binary messages. The text "ping-me"
          is answered with a ping (payload "p") and then the text "after-ping";
          "close-me" with a close frame (code 4000, reason "bye").
  reject  answers the upgrade with 403, an "X-Tt-Logid" header and a body.
  deaf    completes the upgrade, then reads nothing more (a small receive buffer,
          reading paused), so the client's sends stall.
"""

import argparse
import asyncio
import http
import json
import os
import signal
import socket

import websockets


def stop_reading(ws):
    ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ws.transport.pause_reading()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--behaviour", default="echo")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    async def process_request(path, headers):
        if args.behaviour == "reject":
            return (http.HTTPStatus.FORBIDDEN, [("X-Tt-Logid", "logid-403")], "forbidden: bad key ✗".encode())
        return None

    async def handler(ws, path):
        if args.behaviour == "deaf":
            stop_reading(ws)
            await asyncio.sleep(3600)
            return
        try:
            await ws.send(json.dumps(list(ws.request_headers.raw_items())))
            async for msg in ws:
                if msg == "ping-me":
                    await ws.ping(b"p")
                    await ws.send("after-ping")
                elif msg == "close-me":
                    await ws.close(4000, "bye")
                else:
                    await ws.send(msg)
        except websockets.ConnectionClosed:
            pass

    server = await websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                    extra_headers=[("X-Tt-Logid", "logid-123")], ping_interval=None)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
