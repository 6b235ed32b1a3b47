#!/usr/bin/python3
"""A WebSocket client for sotto-server's tests, on Python's `websockets`.

Prints one JSON object per line on standard output: every message the server sent
({"recv": {...}} for text, {"recv_binary": n} for binary), then
{"closed": code, "reason": "..."} when the connection ends.

  ws_probe.py stream URL RAW [--lang L] [--token T] [--chunk-ms N] [--realtime] [--ca-file PEM]
      one normal session: start, wait for ready, the raw 16-bit 16 kHz PCM file, end.
  ws_probe.py case URL NAME [--token T]
      one misbehaving client, by name (see CASES).
  ws_probe.py hostile URL COUNT
      COUNT connections, each sending one kind of malformed input in turn; prints a
      summary {"hostile": COUNT, "errors": n, "other": [...]} (n = connections that got
      an error message and a close).
  ws_probe.py hold URL SECONDS [--token T]
      starts a session, then keeps it open for SECONDS without sending anything more.
  ws_probe.py bulk URL RAW MIB
      starts a session, sends MIB audio messages of 1 MiB each (RAW repeated), then
      the end message, and prints what comes back.
  ws_probe.py send URL TEXT...
      sends each TEXT as one text message, then prints what comes back.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys
import time

import websockets

START = json.dumps({"type": "start", "lang": "en-US"}, separators=(",", ":"))
ONE_MIB = 1 << 20


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def start_message(lang="en-US", token=None):
    msg = {"type": "start", "lang": lang}
    if token:
        msg["token"] = token
    return json.dumps(msg, separators=(",", ":"))


async def connect(url, ca_file=None):
    ctx = None
    if url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=ca_file)
    return await websockets.connect(url, ssl=ctx, max_size=None, ping_interval=None,
                                    open_timeout=10, close_timeout=10)


async def drain(ws, times=None):
    """Prints everything the server sends until it closes; returns the messages.
    With `times` (a list), appends the monotonic arrival time of each text message."""
    got = []
    try:
        while True:
            msg = await asyncio.wait_for(ws.recv(), timeout=60)
            if isinstance(msg, bytes):
                out({"recv_binary": len(msg)})
                continue
            if times is not None:
                times.append(time.monotonic())
            obj = json.loads(msg)
            got.append(obj)
            out({"recv": obj})
    except websockets.ConnectionClosed:
        pass
    out({"closed": ws.close_code, "reason": ws.close_reason})
    return got


async def cmd_stream(a):
    with open(a.raw, "rb") as f:
        pcm = f.read()
    ws = await connect(a.url, a.ca_file)
    await ws.send(start_message(a.lang, a.token))
    first = json.loads(await ws.recv())
    out({"recv": first})
    if first.get("type") != "ready":
        await drain(ws)
        return
    step = 32 * a.chunk_ms  # bytes per chunk at 16 kHz, 16-bit
    times = []
    reader = asyncio.ensure_future(drain(ws, times))
    t_start = time.monotonic()
    for i in range(0, len(pcm), step):
        await ws.send(pcm[i:i + step])
        if a.realtime:
            due = t_start + (i + step) / 32000.0
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
    await ws.send(json.dumps({"type": "end"}))
    t_end = time.monotonic()
    got = await reader
    timing = {"audio_seconds": len(pcm) / 32000.0, "send_seconds": round(t_end - t_start, 4)}
    for msg, t in zip(got, times):
        if msg.get("type") == "final":
            timing["end_to_final"] = round(t - t_end, 4)
            timing["start_to_final"] = round(t - t_start, 4)
    out({"timing": timing})


async def send_then_drain(ws, *messages):
    try:
        for m in messages:
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    return await drain(ws)


async def started(url, token):
    ws = await connect(url)
    await ws.send(start_message(token=token))
    ready = json.loads(await ws.recv())
    out({"recv": ready})
    return ws


async def case_text_not_json(url, token):
    return await send_then_drain(await connect(url), "hello there")


async def case_unknown_type(url, token):
    return await send_then_drain(await connect(url), '{"type":"stop"}')


async def case_start_without_lang(url, token):
    return await send_then_drain(await connect(url), '{"type":"start"}')


async def case_audio_before_start(url, token):
    return await send_then_drain(await connect(url), b"\0" * 3200)


async def case_end_before_start(url, token):
    return await send_then_drain(await connect(url), '{"type":"end"}')


async def case_odd_bytes(url, token):
    return await send_then_drain(await started(url, token), b"\0" * 1001)


async def case_binary_too_big(url, token):
    return await send_then_drain(await started(url, token), b"\0" * (ONE_MIB + 2))


async def case_huge_frame(url, token):
    # Larger than the WebSocket layer accepts at all (16 MiB).
    return await send_then_drain(await started(url, token), b"\0" * (17 * ONE_MIB))


async def case_text_too_big(url, token):
    return await send_then_drain(await connect(url), "x" * (2 * ONE_MIB))


async def case_double_start(url, token):
    return await send_then_drain(await started(url, token), start_message(token=token))


async def case_garbage_after_start(url, token):
    return await send_then_drain(await started(url, token), "{not json")


async def case_long_audio(url, token):
    # Two seconds of audio in 100 ms pieces (the server under test allows one).
    ws = await started(url, token)
    return await send_then_drain(ws, *([b"\0\1" * 1600] * 20))


async def case_silent(url, token):
    return await drain(await connect(url))


async def case_silent_after_start(url, token):
    return await drain(await started(url, token))


async def case_drip_audio(url, token):
    # One sample every half second: never idle, never near the audio limit.
    ws = await started(url, token)
    reader = asyncio.ensure_future(drain(ws))
    try:
        while not reader.done():
            await ws.send(b"\0\0")
            await asyncio.wait([reader], timeout=0.5)
    except websockets.ConnectionClosed:
        pass
    return await reader


async def case_start_only(url, token):
    return await send_then_drain(await connect(url), start_message(token=token))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


async def cmd_case(a):
    await CASES[a.name](a.url, a.token)


def malformed(i):
    """The i-th hostile message: (messages to send)."""
    kind = i % 10
    rnd = os.urandom(1 + (i * 37) % 600)
    if kind == 0:
        return [rnd]                                   # binary before start
    if kind == 1:
        return [rnd.hex()]                             # text, not JSON
    if kind == 2:
        return ['{"type":"start","lang":' + str(i) + "}"]  # lang not a string
    if kind == 3:
        return ['{"type":"start","lang":"en","lang":"en"}']  # duplicate key
    if kind == 4:
        return ['{"type":' * (1 + i % 300)]            # deep, unterminated
    if kind == 5:
        depth = 100000 if i % 20 == 5 else 5000
        return ['[' * depth + ']' * (depth if i % 4 == 1 else 0)]  # deep nesting, closed or not
    if kind == 6:
        return [START, b"\x01" * (2 * (i % 50) + 1)]   # odd byte count
    if kind == 7:
        return [START, START]                          # second start
    if kind == 8:
        return ['{"type":"end"}']                      # end before start
    return ['{"type":"' + "\u00e9" * (i % 100) + '"}']  # unknown type


async def cmd_hostile(a):
    errors = 0
    other = []

    async def one(i):
        nonlocal errors
        ws = await connect(a.url)
        try:
            for m in malformed(i):
                await ws.send(m)
        except websockets.ConnectionClosed:
            pass
        got = []
        try:
            while True:
                got.append(json.loads(await asyncio.wait_for(ws.recv(), timeout=30)))
        except websockets.ConnectionClosed:
            pass
        kinds = [g.get("type") for g in got]
        if kinds and kinds[-1] == "error" and set(kinds[:-1]) <= {"ready"}:
            errors += 1
        else:
            other.append({"i": i, "got": got, "code": ws.close_code})

    # A few at a time, as a client opening connections in parallel would.
    sem = asyncio.Semaphore(4)

    async def limited(i):
        async with sem:
            await one(i)

    await asyncio.gather(*(limited(i) for i in range(a.count)))
    out({"hostile": a.count, "errors": errors, "other": other[:10]})


async def cmd_hold(a):
    ws = await started(a.url, a.token)
    reader = asyncio.ensure_future(drain(ws))
    done, _ = await asyncio.wait([reader], timeout=a.seconds)
    if not done:
        out({"held": a.seconds})
        await ws.close()
        await reader


async def cmd_bulk(a):
    with open(a.raw, "rb") as f:
        pcm = f.read()
    chunk = (pcm * (ONE_MIB // len(pcm) + 1))[:ONE_MIB]
    ws = await started(a.url, None)
    await send_then_drain(ws, *([chunk] * a.mib), json.dumps({"type": "end"}))


async def cmd_send(a):
    await send_then_drain(await connect(a.url), *a.texts)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("stream")
    s.add_argument("url")
    s.add_argument("raw")
    s.add_argument("--lang", default="en-US")
    s.add_argument("--token")
    s.add_argument("--chunk-ms", type=int, default=100)
    s.add_argument("--realtime", action="store_true")
    s.add_argument("--ca-file")
    c = sub.add_parser("case")
    c.add_argument("url")
    c.add_argument("name", choices=sorted(CASES))
    c.add_argument("--token")
    h = sub.add_parser("hostile")
    h.add_argument("url")
    h.add_argument("count", type=int)
    o = sub.add_parser("hold")
    o.add_argument("url")
    o.add_argument("seconds", type=float)
    o.add_argument("--token")
    b = sub.add_parser("bulk")
    b.add_argument("url")
    b.add_argument("raw")
    b.add_argument("mib", type=int)
    t = sub.add_parser("send")
    t.add_argument("url")
    t.add_argument("texts", nargs="+")
    a = p.parse_args()
    fn = {"stream": cmd_stream, "case": cmd_case, "hostile": cmd_hostile, "hold": cmd_hold, "send": cmd_send,
          "bulk": cmd_bulk}[a.cmd]
    try:
        asyncio.run(fn(a))
    except (OSError, websockets.WebSocketException, asyncio.TimeoutError) as e:
        out({"client_error": f"{type(e).__name__}: {e}"})
        sys.exit(1)


if __name__ == "__main__":
    main()
