#!/usr/bin/python3
"""Numbers of the whole program as a user runs it: `sotto` with a fresh
configuration on a private desktop (Xvfb, openbox, trayer) and a private
PulseAudio whose microphone is a null sink's monitor.

  idle       CPU (% of one core) and resident memory of an idle `sotto`, and of the
             bundled recognition server it started, sampled from /proc over 30 s
             once the program has settled.
  release    time from the chord's release to the dictated text in the focused
             field of another application (Tk), median of repeats. The program talks
             to a scripted recognition server that answers the end of audio with its
             final text at once, so the server's final latency is ~0; the time the
             server took (end received -> final sent) and the paste's specified
             50 ms pause between the clipboard and the keystroke are subtracted.

Usage: bench/program_bench.py idle|release [--build DIR] [--seconds N] [--runs N]
Wall-clock numbers depend on what else runs on the machine: the load average is
printed with them.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HZ = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
PASTE_PAUSE_S = 0.050  # between setting the clipboard and the paste keystroke


def wait_for(pred, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    sys.exit(f"timed out after {timeout} s waiting for {what}")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children_named(pid, name):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid and comm == name:
            out.append(int(entry))
    return out


class XTestKeyboard:
    """Key events posted with XTest from this process, so the moment a key goes up is known
    to within the X round trip (an `xdotool` child would add its own start-up and exit)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            sys.exit(f"cannot open display {display}")

    def key(self, name, down):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)  # returns once the X server has processed the event

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class Desktop:
    """Xvfb, openbox, trayer and PulseAudio in a scratch folder; everything stops with it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sotto-bench-")
        self.procs = []
        self.env = dict(os.environ)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the XEmbed tray, as in the tests
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                   "xvfb.log", pass_fds=(w,))
        os.close(w)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                sys.exit("Xvfb did not start: " + read(self.path("xvfb.log")))
            display += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + display.decode().strip()
        self.spawn(["openbox", "--sm-disable"], "openbox.log")
        self.spawn(["trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "32",
                    "--SetDockType", "true", "--expand", "true", "--transparent", "false"], "trayer.log")
        wait_for(self.tray_host_up, 20, "the tray host")

        pulse = self.path("pulse")
        os.makedirs(os.path.join(pulse, "xdg"), mode=0o700)
        os.makedirs(os.path.join(pulse, "home"))
        with open(os.path.join(pulse, "test.pa"), "w") as f:
            f.write(f"load-module module-native-protocol-unix socket={pulse}/pulse.sock auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=speaker\nset-default-sink speaker\n"
                    "load-module module-null-sink sink_name=micfeed rate=16000 channels=1 format=s16le\n"
                    "set-default-source micfeed.monitor\n")
        penv = dict(self.env, XDG_RUNTIME_DIR=os.path.join(pulse, "xdg"), HOME=os.path.join(pulse, "home"))
        self.spawn(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", os.path.join(pulse, "test.pa"),
                    "--use-pid-file=no", f"--log-target=file:{pulse}/pulse.log"], "pulse.out", env=penv)
        self.env["PULSE_SERVER"] = f"unix:{pulse}/pulse.sock"
        wait_for(lambda: self.run(["pactl", "info"]).returncode == 0, 20, "PulseAudio")
        # An idle null-sink monitor starts delivering late; a reader keeps it running.
        self.spawn(["parec", "--latency-msec=10", "-d", "micfeed.monitor"], os.devnull)

        home = self.path("home")
        runtime = self.path("runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env.update(HOME=home, XDG_CONFIG_HOME=home, XDG_RUNTIME_DIR=runtime)
        self.config_dir = os.path.join(home, "sotto")
        self.log = os.path.join(self.config_dir, "sotto.log")

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, argv, log, env=None, pass_fds=()):
        out = open(log if os.path.isabs(log) else self.path(log), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env or self.env, pass_fds=pass_fds, start_new_session=True)
        out.close()
        self.procs.append(p)
        return p

    def run(self, argv, timeout=30):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def tray_host_up(self):
        r = self.run(["xdotool", "search", "--classname", "panel"])  # trayer's panel window
        return r.returncode == 0 and r.stdout.strip() != ""

    def logged(self, prefix):
        return any(line[22:].startswith(prefix) for line in read(self.log).splitlines() if line.startswith("["))

    def start_sotto(self, build, own_network):
        exe = os.path.join(build, "sotto")
        if not os.path.exists(exe):
            sys.exit(f"{exe} is not built")
        argv = [exe]
        if own_network:
            # The bundled server it starts on the built-in loopback port is its own.
            argv = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0"', exe]
        p = self.spawn(argv, "sotto.err")
        wait_for(lambda: self.logged("INFO  sotto] Keyboard hook installed."), 60,
                 "the program's start-up\n" + read(self.log) + read(self.path("sotto.err")))
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def settle(pid, window=2.0, threshold=0.02, timeout=90):
    """Waits until two consecutive windows each used less than `threshold` of a core."""
    deadline = time.monotonic() + timeout
    quiet = 0
    while time.monotonic() < deadline:
        t0, c0 = time.monotonic(), cpu_ticks(pid)
        time.sleep(window)
        share = (cpu_ticks(pid) - c0) / HZ / (time.monotonic() - t0)
        quiet = quiet + 1 if share < threshold else 0
        if quiet == 2:
            return
    sys.exit(f"the program did not settle within {timeout} s")


def sample(pids, seconds):
    """CPU (% of one core) over `seconds` and RSS (KiB, every second: max and median) of each pid."""
    t0 = time.monotonic()
    c0 = {p: cpu_ticks(p) for p in pids}
    rss = {p: [] for p in pids}
    while time.monotonic() - t0 < seconds:
        for p in pids:
            rss[p].append(rss_kib(p))
        time.sleep(1.0)
    elapsed = time.monotonic() - t0
    return {p: ((cpu_ticks(p) - c0[p]) / HZ / elapsed * 100, max(rss[p]), statistics.median(rss[p]))
            for p in pids}


def idle(args):
    d = Desktop()
    try:
        sotto = d.start_sotto(args.build, own_network=True)
        wait_for(lambda: d.logged("INFO  sotto::bundled_server] Bundled recognition server is ready"), 180,
                 "the bundled server\n" + read(d.log))
        servers = children_named(sotto.pid, "sotto-server")
        settle(sotto.pid)
        result = sample([sotto.pid] + servers, args.seconds)
        load = os.getloadavg()[0]
        cpu, rss_max, rss_med = result[sotto.pid]
        print(f"sotto idle over {args.seconds:.0f} s: {cpu:.3f} % of one core, RSS max {rss_max / 1024:.1f} MB "
              f"(median {rss_med / 1024:.1f} MB); load average {load:.2f}")
        for s in servers:
            cpu, rss_max, rss_med = result[s]
            print(f"bundled sotto-server idle: {cpu:.3f} % of one core, RSS max {rss_max / 1024:.1f} MB "
                  f"(median {rss_med / 1024:.1f} MB)")
    finally:
        d.close()


def release(args):
    d = Desktop()
    try:
        record = d.path("peer.jsonl")
        peer = d.spawn(["/usr/bin/python3", os.path.join(ROOT, "tests/peers/selfhost_peer.py"), "--behaviour",
                        "plain", "--record", record], "peer.out")
        port = wait_for(lambda: next((l.split()[1] for l in read(d.path("peer.out")).splitlines()
                                      if l.startswith("PORT ")), None), 30, "the scripted server")
        os.makedirs(d.config_dir)
        with open(os.path.join(d.config_dir, "config.toml"), "w") as f:
            f.write(f'[api]\nbackend = "selfhost"\nselfhost_url = "ws://127.0.0.1:{port}"\n'
                    "[feedback]\nplay_sound = false\n")
        typed = d.path("typed.txt")
        d.spawn([os.path.join(ROOT, "tests/e2e/target.py"), "Sotto bench target", typed], "target.log")
        wait_for(lambda: os.path.exists(typed), 30, "the target window")
        r = d.run(["xdotool", "search", "--sync", "--name", "^Sotto bench target$", "windowactivate", "--sync"])
        if r.returncode != 0:
            sys.exit("cannot focus the target: " + r.stderr)
        d.start_sotto(args.build, own_network=False)

        keyboard = XTestKeyboard(d.env["DISPLAY"])
        totals, client_side = [], []
        for n in range(1, args.runs + 1):
            before = read(typed)
            ends_before = len(end_records(record))
            keyboard.key("Control_L", True)
            keyboard.key("Super_L", True)
            wait_for(lambda: read(d.log).count("INFO  sotto] Recording started") >= n, 30, "the recording")
            time.sleep(0.3)  # some audio: a recording of a realistic length, not a pacing of the measurement
            keyboard.key("Super_L", False)  # the chord ends with its first key up
            released = time.time_ns()
            keyboard.key("Control_L", False)
            wait_for(lambda: read(typed) != before, 30, "the text in the target", step=0.001)
            arrived = os.stat(typed).st_mtime_ns
            server = server_time(record, ends_before)
            total = (arrived - released) / 1e9
            totals.append(total)
            client_side.append(total - server - PASTE_PAUSE_S)
            # The dictation has ended (tray idle) before the next press.
            wait_for(lambda: read(d.log).count("INFO  sotto] Final ASR result:") >= n, 30, "the final record")
            time.sleep(0.6)  # lets the previous paste's clipboard restore finish
        keyboard.close()
        load = os.getloadavg()[0]
        print(f"release to text, {args.runs} runs: median {statistics.median(totals) * 1000:.1f} ms "
              f"(min {min(totals) * 1000:.1f}, max {max(totals) * 1000:.1f}); minus the server's time and the "
              f"50 ms paste pause: median {statistics.median(client_side) * 1000:.1f} ms; load average {load:.2f}")
    finally:
        d.close()


def end_records(record):
    lines = [json.loads(l) for l in read(record).splitlines() if l.strip()]
    return [l for l in lines if l.get("event") == "text" and json.loads(l["data"]).get("type") == "end"]


def server_time(record, ends_before):
    """Seconds between the end message and the final reply of the latest session (the peer records both)."""
    lines = [json.loads(l) for l in read(record).splitlines() if l.strip()]
    ends = end_records(record)
    if len(ends) <= ends_before:
        return 0.0
    sent = [l for l in lines if l.get("event") == "sent_final" and l.get("t", 0) >= ends[-1]["t"]]
    return (sent[0]["t"] - ends[-1]["t"]) if sent else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["idle", "release"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    {"idle": idle, "release": release}[args.mode](args)


if __name__ == "__main__":
    main()
