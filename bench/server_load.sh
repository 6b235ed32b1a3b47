#!/bin/sh
# The load curve of sotto-server: for each N in LEVELS, a server with --max-sessions N
# and N clients at once, each streaming recorded speech in real time (20 ms pieces, as
# the app sends a microphone's audio), one utterance after another without a pause.
# The speech is Debian's pocketsphinx test data: five LibriVox sentences (3-7 s) and
# goforward.raw (2.8 s). Per N it prints:
#   - the final latency, from the end message to the final result (median, 95th
#     percentile, maximum over every session of the level);
#   - the server's CPU time (from /proc) per second of audio streamed, and how many
#     cores it kept busy meanwhile;
#   - the server's resident memory with its N recognisers loaded (before any session),
#     after the sessions, and its peak;
#   - whether it kept up: every session got its final and the 95th percentile stayed
#     within KEEPUP_MS (default 1000 ms; a recogniser that falls behind real time builds
#     a backlog that shows up here).
# Usage: bench/server_load.sh [BUILD_DIR]
#   LEVELS="1 2 4 8"   the numbers of concurrent clients (= --max-sessions; all from one
#                      address, so the per-address cap is off)
#   SESSIONS=12        at least this many sessions per level (spread over the clients)
#   KEEPUP_MS=1000
#   ENGINE=whisper|pocketsphinx, MODEL=ID|DIR, THREADS=N, PRECISION=auto|f32|bf16|int8
#                      passed on to sotto-server when set (otherwise its own defaults)
# Wall-clock numbers depend on what else runs on the machine: the load average is
# printed with each level.
set -eu
BUILD_DIR=${1:-build}
exec /usr/bin/python3 - "$BUILD_DIR" "${LEVELS:-1 2 4 8}" "${SESSIONS:-12}" "${KEEPUP_MS:-1000}" <<'PYEOF'
import asyncio, json, math, os, signal, statistics, subprocess, sys, time, wave

import websockets

build, levels, min_sessions, keepup_ms = sys.argv[1], [int(x) for x in sys.argv[2].split()], int(sys.argv[3]), float(sys.argv[4])
data = "/usr/share/pocketsphinx/test/data"
server_bin = os.path.join(build, "sotto-server")
if not os.path.exists(server_bin):
    sys.exit(f"{server_bin} is not built")
engine_args = []
for var, flag in (("ENGINE", "--engine"), ("MODEL", "--model"), ("THREADS", "--threads"), ("PRECISION", "--precision")):
    if os.environ.get(var):
        engine_args += [flag, os.environ[var]]
hz = os.sysconf("SC_CLK_TCK")
CHUNK = 640  # 20 ms of 16-bit mono at 16 kHz

def load_speech():
    pieces = []
    libri = os.path.join(data, "librivox")
    with open(os.path.join(libri, "fileids")) as f:
        for name in f.read().split():
            with wave.open(os.path.join(libri, name + ".wav")) as w:
                assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2), name
                pieces.append((name, w.readframes(w.getnframes())))
    with open(os.path.join(data, "goforward.raw"), "rb") as f:
        pieces.append(("goforward", f.read()))
    return pieces

speech = load_speech()
mean_seconds = statistics.mean(len(p) for _, p in speech) / 32000

class Server:
    def __init__(self, sessions):
        self.proc = subprocess.Popen([server_bin, "--port", "0", "--max-sessions", str(sessions), "--max-per-address", "0"]
                                     + engine_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line:
            self.proc.wait()
            sys.exit(f"sotto-server --max-sessions {sessions} {' '.join(engine_args)} did not start"
                     f" (exit status {self.proc.returncode})")
        self.url = line.rsplit(" ", 1)[-1]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / hz

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for l in f:
                if l.startswith(key + ":"):
                    return int(l.split()[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)

async def session(url, pcm, result):
    """One dictation: start, the audio in real time, end; the final's delay after the end."""
    async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=30, close_timeout=30) as ws:
        await ws.send(json.dumps({"type": "start", "lang": "en-US"}))
        first = json.loads(await asyncio.wait_for(ws.recv(), timeout=60))
        if first.get("type") != "ready":
            result["error"] = first.get("message", str(first))
            return
        final = asyncio.get_running_loop().create_future()

        async def reader():
            try:
                async for msg in ws:
                    obj = json.loads(msg)
                    if obj.get("type") in ("final", "error") and not final.done():
                        final.set_result((time.monotonic(), obj))
            except websockets.ConnectionClosed:
                pass
            if not final.done():
                final.set_result((time.monotonic(), {"type": "error", "message": "closed without a final"}))

        task = asyncio.ensure_future(reader())
        t0 = time.monotonic()
        for i in range(0, len(pcm), CHUNK):
            await ws.send(pcm[i:i + CHUNK])
            delay = t0 + (i + CHUNK) / 32000 - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        await ws.send(json.dumps({"type": "end"}))
        t_end = time.monotonic()
        t_final, obj = await asyncio.wait_for(final, timeout=120)
        await task
        if obj.get("type") == "final":
            result["end_to_final"] = t_final - t_end
            result["text"] = obj.get("text", "")
        else:
            result["error"] = obj.get("message", str(obj))

async def client(url, index, count, stagger, results):
    await asyncio.sleep(stagger)
    for k in range(count):
        name, pcm = speech[(index + k) % len(speech)]
        result = {"utterance": name, "client": index, "audio_seconds": len(pcm) / 32000, "busy_retries": 0}
        while True:
            try:
                await session(url, pcm, result)
            except (OSError, websockets.WebSocketException, asyncio.TimeoutError) as e:
                result["error"] = f"{type(e).__name__}: {e}"
            # The recogniser is handed back before the final is sent, so "busy" should
            # not happen; retry it (and count it) rather than lose the sample.
            if "busy" in result.get("error", "") and result["busy_retries"] < 20:
                result["busy_retries"] += 1
                del result["error"]
                await asyncio.sleep(0.05)
                continue
            break
        results.append(result)

async def run_level(url, n, per_client):
    results = []
    # Clients start spread over one mean utterance, so their ends do not coincide.
    await asyncio.gather(*(client(url, i, per_client, i * mean_seconds / n, results) for i in range(n)))
    return results

def percentile(xs, p):
    xs = sorted(xs)
    return xs[max(0, math.ceil(p / 100 * len(xs)) - 1)]

rows = []
for n in levels:
    load_before = os.getloadavg()[0]
    t_load = time.monotonic()
    srv = Server(n)
    load_seconds = time.monotonic() - t_load
    try:
        rss_loaded = srv.status_kib("VmRSS")
        # Every recogniser hears speech once first: a fresh one is slower and worse.
        warm = asyncio.run(run_level(srv.url, n, 1))
        per_client = max(1, math.ceil(min_sessions / n))
        cpu0, wall0 = srv.cpu_seconds(), time.monotonic()
        results = asyncio.run(run_level(srv.url, n, per_client))
        cpu = srv.cpu_seconds() - cpu0
        wall = time.monotonic() - wall0
        rss_after = srv.status_kib("VmRSS")
        rss_peak = srv.status_kib("VmHWM")
    finally:
        srv.stop()
    ok = [r for r in results if "end_to_final" in r]
    errors = [r for r in results + warm if "error" in r]
    lat = [r["end_to_final"] * 1000 for r in ok]
    audio = sum(r["audio_seconds"] for r in results)
    row = {
        "n": n, "sessions": len(results), "errors": len(errors), "busy_retries": sum(r["busy_retries"] for r in results + warm),
        "median_ms": statistics.median(lat) if lat else float("nan"),
        "p95_ms": percentile(lat, 95) if lat else float("nan"), "max_ms": max(lat) if lat else float("nan"),
        "cpu_per_audio_s": cpu / audio, "cores_busy": cpu / wall, "load_s": load_seconds,
        "rss_loaded_mib": rss_loaded / 1024, "rss_after_mib": rss_after / 1024, "rss_peak_mib": rss_peak / 1024,
        "loadavg": (load_before, os.getloadavg()[0]), "empty_finals": sum(1 for r in ok if not r["text"]),
    }
    row["keeps_up"] = row["errors"] == 0 and len(ok) == len(results) and row["p95_ms"] <= keepup_ms
    rows.append(row)
    for e in errors[:3]:
        print(f"  N={n}: client {e['client']} {e['utterance']}: {e['error']}", file=sys.stderr)
    print(json.dumps(row), file=sys.stderr)

print(f"server {' '.join(engine_args) or '(defaults)'}")
print(f"{os.cpu_count()} cores; {len(speech)} recorded utterances, mean {mean_seconds:.2f} s, streamed in real time in 20 ms pieces")
print(f"{'N':>3} {'sess':>4} {'err':>3} {'final median':>12} {'p95':>8} {'max':>8} {'CPU s/audio s':>13} {'cores':>5}"
      f" {'RSS loaded':>10} {'after':>7} {'peak':>7} {'load avg':>11}  keeps up (p95 <= {keepup_ms:.0f} ms)")
for r in rows:
    print(f"{r['n']:>3} {r['sessions']:>4} {r['errors']:>3} {r['median_ms']:>9.0f} ms {r['p95_ms']:>5.0f} ms {r['max_ms']:>5.0f} ms"
          f" {r['cpu_per_audio_s']:>13.3f} {r['cores_busy']:>5.2f} {r['rss_loaded_mib']:>6.0f} MiB {r['rss_after_mib']:>3.0f} MiB"
          f" {r['rss_peak_mib']:>3.0f} MiB {r['loadavg'][0]:>5.1f}-{r['loadavg'][1]:<5.1f}  {'yes' if r['keeps_up'] else 'NO'}")
if len(rows) > 1 and rows[0]["n"] != rows[-1]["n"]:
    per = (rows[-1]["rss_loaded_mib"] - rows[0]["rss_loaded_mib"]) / (rows[-1]["n"] - rows[0]["n"])
    print(f"memory per additional recogniser: {per:.0f} MiB (RSS with {rows[-1]['n']} loaded vs {rows[0]['n']})")
best = min(r["cpu_per_audio_s"] for r in rows)
print(f"real-time streams {os.cpu_count()} idle cores could carry at the lowest CPU cost measured ({best:.3f} s per audio s):"
      f" {os.cpu_count() / best:.0f}")
PYEOF
