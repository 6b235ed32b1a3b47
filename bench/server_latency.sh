#!/bin/sh
# End-to-end numbers of sotto-server over a real WebSocket, for the recorded sample
# goforward.raw (2.79 s, "go forward ten meters"):
#   - latency from the end message to the final result, audio sent at its own rate
#     in 20 ms pieces as a microphone would;
#   - real-time factor: the server's CPU time (from /proc) per second of audio, and the
#     wall time from the first audio to the final when all audio is sent at once;
#   - resident memory before and after 1,000 malformed connections.
# Usage: bench/server_latency.sh [BUILD_DIR]   (RUNS=N to change the number of runs)
#   ENGINE=whisper|pocketsphinx, MODEL=ID|DIR, THREADS=N, PRECISION=auto|f32|bf16|int8
#   are passed on to sotto-server when set (otherwise its own defaults).
# Wall-clock numbers depend on what else runs on the machine: the load average is
# printed with them.
set -eu
BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 - "$ROOT" "$BUILD_DIR" "${RUNS:-5}" <<'PYEOF'
import json, os, re, signal, statistics, subprocess, sys, time

root, build, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
raw = "/usr/share/pocketsphinx/test/data/goforward.raw"
probe = [sys.executable, os.path.join(root, "tests/server/ws_probe.py")]
server_bin = os.path.join(build, "sotto-server")
if not os.path.exists(server_bin):
    sys.exit(f"{server_bin} is not built")

engine_args = []
for var, flag in (("ENGINE", "--engine"), ("MODEL", "--model"), ("THREADS", "--threads"), ("PRECISION", "--precision")):
    if os.environ.get(var):
        engine_args += [flag, os.environ[var]]
# The ready line comes once the model is loaded (a hub model may be downloaded first).
srv = subprocess.Popen([server_bin, "--port", "0"] + engine_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
line = srv.stdout.readline().strip()
if not line:
    sys.exit(f"sotto-server {' '.join(engine_args)} did not start (exit status {srv.wait()})")
url = line.rsplit(" ", 1)[-1]
hz = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open(f"/proc/{srv.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz

def rss_kib():
    with open(f"/proc/{srv.pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])

def stream(*extra):
    out = subprocess.run(probe + ["stream", url, raw] + list(extra), capture_output=True, text=True, timeout=120).stdout
    lines = [json.loads(l) for l in out.splitlines()]
    finals = [l["recv"]["text"] for l in lines if "recv" in l and l["recv"].get("type") == "final"]
    timing = [l["timing"] for l in lines if "timing" in l][0]
    # PocketSphinx "go forward ten meters", Whisper "Go forward 10 meters."
    plain = [re.sub(r"[^a-z0-9 ]", "", f.lower()).replace("10", "ten") for f in finals]
    assert plain == ["go forward ten meters"], out
    return timing

try:
    stream()  # first use of the decoder
    rss_start = rss_kib()
    live = [stream("--realtime", "--chunk-ms", "20")["end_to_final"] for _ in range(runs)]
    burst, cpu = [], []
    for _ in range(runs):
        c0 = cpu_seconds()
        t = stream("--chunk-ms", "100")
        cpu.append((cpu_seconds() - c0) / t["audio_seconds"])
        burst.append(t["start_to_final"] / t["audio_seconds"])
    rss_before = rss_kib()
    subprocess.run(probe + ["hostile", url, "1000"], capture_output=True, timeout=600, check=True)
    stream()
    rss_after = rss_kib()
finally:
    srv.send_signal(signal.SIGTERM)
    srv.wait(timeout=30)

def fmt(xs, unit=""):
    return f"median {statistics.median(xs):.3f}{unit}, min {min(xs):.3f}{unit}, max {max(xs):.3f}{unit}"

print(f"server {' '.join(engine_args) or '(defaults)'}; load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores,"
      f" {runs} runs each")
print(f"end message -> final (real-time sending): {fmt([x * 1000 for x in live], ' ms')}")
print(f"real-time factor, server CPU time / audio time: {fmt(cpu)}  (speed {1 / statistics.median(cpu):.1f}x real time)")
print(f"real-time factor, wall time / audio time (audio sent at once): {fmt(burst)}")
print(f"resident memory: {rss_start} KiB after the first session, {rss_before} KiB before and {rss_after} KiB after 1000 malformed connections")
PYEOF
