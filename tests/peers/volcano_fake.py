#!/usr/bin/python3
"""A local stand-in for the Volcano streaming recognition service.

Speaks the binary framing (4-byte header, big-endian sizes, gzip JSON) over
WebSocket (ws, or wss with --cert/--key). It decodes everything the client sends
on its own, checks the upgrade headers and the frame sequence, and answers as the
chosen --mode says:

  normal   a 3-byte frame and a text message (both to be ignored), a partial
           (with sequence number) for each of the first audio frames, a response
           without a result, then the final result after the last packet
  error    a server error frame after the first audio frame; keeps reading
  reject   refuses the upgrade with HTTP --reject-status and --reject-body
  silent   accepts TCP connections and never answers anything
  nofinal  partials, but never a final result and never a close
  close    partials, then a close frame (--close-code, --close-reason) once the
           last packet has arrived
  drop     drops the TCP connection (no close frame) after the first audio frame
  deaf     reads nothing after the full client request (a small receive buffer,
           reading paused), so the client's sends stall

Prints "LISTENING <port>" on stdout once ready. For every finished connection it
appends one JSON line to --report: the headers seen, the frames decoded and every
protocol violation found ("violations"; empty when the client behaved).
"""

import argparse
import asyncio
import gzip
import json
import re
import socket
import ssl
import struct
import sys
import zlib
from http import HTTPStatus

import websockets

PATH = "/api/v3/sauc/bigmodel_async"
HEADER_ORDER = ["X-Api-App-Key", "X-Api-Access-Key", "X-Api-Resource-Id", "X-Api-Connect-Id"]
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LAST_PACKET = bytes([0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00])


def expected_request_json(language):
    # Written out by hand on purpose: the client must produce exactly this text.
    return (
        '{"audio":{"bits":16,"channel":1,"format":"pcm","language":' + json.dumps(language, ensure_ascii=False)
        + ',"rate":16000},"request":{"enable_ddc":false,"enable_itn":true,"enable_punc":true,'
        '"model_name":"bigmodel","result_type":"full","show_utterances":true},"user":{"uid":"sotto_client"}}'
    )


def response_frame(obj, seq=None, final=False, gz=True, header_words=1):
    payload = json.dumps(obj, ensure_ascii=False).encode()
    if gz:
        payload = gzip.compress(payload)
    flags = (1 if seq is not None else 0) | (2 if final else 0)
    head = bytes([0x10 | header_words, 0x90 | flags, 0x10 | (1 if gz else 0), 0x00]) + b"\x00" * (4 * (header_words - 1))
    seq_part = struct.pack(">i", seq) if seq is not None else b""
    return head + seq_part + struct.pack(">I", len(payload)) + payload


def error_frame(code, message, gz=True):
    body = message.encode()
    if gz:
        body = gzip.compress(body)
    return bytes([0x11, 0xF0, 0x10 | (1 if gz else 0), 0x00]) + struct.pack(">II", code, len(body)) + body


class Connection:
    def __init__(self, args):
        self.args = args
        self.report = {
            "mode": args.mode,
            "path": None,
            "headers": {},
            "header_order": [],
            "request_json": None,
            "audio_frames": 0,
            "audio_bytes": 0,
            "audio_sizes": [],
            "last_packet": False,
            "frames_after_last": 0,
            "client_close_frame": None,
            "violations": [],
        }

    def violation(self, text):
        self.report["violations"].append(text)
        print(f"volcano_fake: VIOLATION: {text}", file=sys.stderr, flush=True)

    def check_headers(self, path, headers):
        self.report["path"] = path
        if path != PATH:
            self.violation(f"path {path!r}")
        names = [k for k, _ in headers.raw_items()]
        order = [n for n in names if n.lower() in [h.lower() for h in HEADER_ORDER]]
        self.report["header_order"] = order
        if [n.lower() for n in order] != [h.lower() for h in HEADER_ORDER]:
            self.violation(f"header order {order}")
        for h in HEADER_ORDER:
            values = headers.get_all(h)
            if len(values) != 1:
                self.violation(f"header {h} given {len(values)} times")
            self.report["headers"][h] = values[0] if values else None
        for h, want in (("X-Api-App-Key", self.args.expect_appid), ("X-Api-Access-Key", self.args.expect_token),
                        ("X-Api-Resource-Id", self.args.expect_resource_id)):
            if want is not None and self.report["headers"].get(h) != want:
                self.violation(f"{h} is {self.report['headers'].get(h)!r}, expected {want!r}")
        cid = self.report["headers"].get("X-Api-Connect-Id") or ""
        if not UUID_V4.match(cid):
            self.violation(f"connect id {cid!r} is not a lower-case v4 UUID")

    def check_full_request(self, msg):
        if not isinstance(msg, bytes):
            self.violation("first message is not binary")
            return
        if len(msg) < 8 or msg[:4] != bytes([0x11, 0x10, 0x11, 0x00]):
            self.violation(f"full request header {msg[:4].hex()}")
            return
        (size,) = struct.unpack(">I", msg[4:8])
        if size != len(msg) - 8:
            self.violation(f"full request size {size} but {len(msg) - 8} payload bytes")
        payload = msg[8:]
        # Exactly one gzip member, nothing after it.
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            text = d.decompress(payload) + d.flush()
        except zlib.error as e:
            self.violation(f"full request payload is not gzip: {e}")
            return
        if not d.eof or d.unused_data:
            self.violation("full request payload is not exactly one gzip member")
        if len(payload) >= 10 and payload[8] != 0:
            self.violation(f"gzip XFL {payload[8]} (not the default level)")
        text = text.decode("utf-8", "replace")
        self.report["request_json"] = text
        if self.args.language is not None and text != expected_request_json(self.args.language):
            self.violation(f"request JSON differs: {text}")

    def check_audio(self, msg):
        """Returns 'audio', 'last' or None (bad frame)."""
        if not isinstance(msg, bytes):
            self.violation("text message during audio")
            return None
        if self.report["last_packet"]:
            self.report["frames_after_last"] += 1
            self.violation("frame after the last packet")
            return None
        if len(msg) < 8:
            self.violation(f"audio frame of {len(msg)} bytes")
            return None
        (size,) = struct.unpack(">I", msg[4:8])
        if msg[:4] == bytes([0x11, 0x22, 0x00, 0x00]):
            if msg != LAST_PACKET:
                self.violation(f"last packet {msg.hex()}")
            self.report["last_packet"] = True
            return "last"
        if msg[:4] != bytes([0x11, 0x20, 0x00, 0x00]):
            self.violation(f"audio header {msg[:4].hex()}")
            return None
        if size != len(msg) - 8:
            self.violation(f"audio size {size} but {len(msg) - 8} bytes")
        if size == 0:
            self.violation("empty audio frame")
        self.report["audio_frames"] += 1
        self.report["audio_bytes"] += len(msg) - 8
        self.report["audio_sizes"].append(len(msg) - 8)
        return "audio"


async def handler(ws, path, args, conns, report_lock):
    conn = conns.pop(id(ws.request_headers), None) or Connection(args)
    mode = args.mode
    partials = [p for p in args.partials.split("|") if p] if args.partials else []
    seq = 1
    try:
        first = await ws.recv()
        conn.check_full_request(first)
        if mode == "deaf":
            ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
            return
        if mode == "normal":
            # Noise the client must ignore: an undecodable frame and a text message.
            await ws.send(bytes([0x11, 0x90, 0x10]))
            await ws.send("not a frame")
        while True:
            msg = await ws.recv()
            kind = conn.check_audio(msg)
            if kind == "audio":
                n = conn.report["audio_frames"]
                if mode == "error" and n == 1:
                    await ws.send(error_frame(args.error_code, args.error_message))
                elif mode == "drop" and n == 1:
                    ws.transport.abort()
                    return
                elif mode in ("normal", "nofinal", "close") and n <= len(partials):
                    await ws.send(response_frame({"result": {"text": partials[n - 1]}}, seq=seq))
                    seq += 1
            elif kind == "last":
                if mode == "normal":
                    # A response without a result must not produce any text.
                    await ws.send(response_frame({"audio_info": {"duration": 0}}, seq=seq))
                    seq += 1
                    await ws.send(response_frame({"result": {"text": args.final, "utterances": []}},
                                                 seq=-seq, final=True))
                elif mode == "close":
                    await ws.close(code=args.close_code, reason=args.close_reason)
                    return
    except websockets.ConnectionClosed as e:
        conn.report["client_close_frame"] = e.rcvd is not None
    finally:
        async with report_lock:
            if args.report:
                with open(args.report, "a", encoding="utf-8") as f:
                    f.write(json.dumps(conn.report, ensure_ascii=False) + "\n")


async def silent_client(reader, writer):
    # Read and discard until the peer goes away; never answer.
    try:
        while await reader.read(4096):
            pass
    except ConnectionError:
        pass
    writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="normal",
                    choices=["normal", "error", "reject", "silent", "nofinal", "close", "drop", "deaf"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--report")
    ap.add_argument("--language", help="request JSON must be exactly the one for this language")
    ap.add_argument("--expect-appid")
    ap.add_argument("--expect-token")
    ap.add_argument("--expect-resource-id")
    ap.add_argument("--partials", default="你好|你好世界", help="'|'-separated partial texts")
    ap.add_argument("--final", default="你好，世界。")
    ap.add_argument("--logid", default="20261215-fake-logid")
    ap.add_argument("--error-code", type=int, default=45000001)
    ap.add_argument("--error-message", default="quota exceeded")
    ap.add_argument("--reject-status", type=int, default=401)
    ap.add_argument("--reject-body", default='{"error":"invalid access key"}')
    ap.add_argument("--close-code", type=int, default=1000)
    ap.add_argument("--close-reason", default="bye")
    args = ap.parse_args()

    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(args.cert, args.key)

    if args.mode == "silent":
        server = await asyncio.start_server(silent_client, "127.0.0.1", args.port)
        port = server.sockets[0].getsockname()[1]
        print(f"LISTENING {port}", flush=True)
        async with server:
            await server.serve_forever()
        return

    conns = {}
    report_lock = asyncio.Lock()

    async def process_request(path, headers):
        conn = Connection(args)
        conn.check_headers(path, headers)
        if args.mode == "reject":
            async with report_lock:
                if args.report:
                    with open(args.report, "a", encoding="utf-8") as f:
                        f.write(json.dumps(conn.report, ensure_ascii=False) + "\n")
            return (HTTPStatus(args.reject_status), [("Content-Type", "application/json")],
                    args.reject_body.encode())
        conns[id(headers)] = conn
        return None

    extra = [("X-Tt-Logid", args.logid)] if args.logid else []
    async with websockets.serve(
        lambda ws, path: handler(ws, path, args, conns, report_lock),
        "127.0.0.1", args.port, ssl=ssl_ctx, process_request=process_request,
        extra_headers=extra, compression=None, ping_interval=None,
    ) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"LISTENING {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
