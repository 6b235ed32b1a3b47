#!/usr/bin/python3
"""Whisper in sotto-server against its bars, measured end to end through the real
server and the real client (sotto-transcribe, audio paced at its own rate), printed
as Markdown. Run through bench/whisper_bars.sh; see there for the knobs.

Final latency is taken from outside the client: sotto-transcribe starts pacing its
audio when it logs "connecting", sends 20 ms chunk i at i * 20 ms after that, and the
end message right after the last chunk; the final's line on its standard output is
the other end.
"""

import ctypes
import ctypes.util
import json
import math
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import wave

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DATA = "/usr/share/pocketsphinx/test/data"
SPEECH = os.path.join(ROOT, "tests", "fixtures", "speech")
VENV_PYTHON = "/work/venv-ref/bin/python"
CHUNK_S = 0.020
LIBRI = [f"librivox/sense_and_sensibility_01_austen_64kb-{n}.wav" for n in ("0870", "0880", "0890", "0920", "0930")]
SHORT = LIBRI[2]  # 5.3 s
LONG = "speech/en_weather.wav"  # 16.3 s


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- test material

def truths():
    """Recorded English speech and our generated speech, with what was said."""
    t = {}
    with open(os.path.join(ROOT, "tests", "fixtures", "whisper", "transcripts.json")) as f:
        t.update(json.load(f))  # cards/*, librivox/*
    # The three recordings beside them that say something known: goforward and something
    # are named by what they say; tidigits names its digits in the file name (z = zero).
    t["goforward.raw"] = "go forward ten meters"
    t["something.raw"] = "go somewhere and do something"
    t["tidigits/dhd.2934z.raw"] = "two nine three four zero"
    with open(os.path.join(SPEECH, "texts.json")) as f:
        for name, v in json.load(f).items():
            t[f"speech/{name}"] = v["text"]
    return t


RECORDED = ["goforward.raw", "something.raw", "tidigits/dhd.2934z.raw"] + \
    [f"cards/00{i}.wav" for i in range(1, 6)] + LIBRI
GENERATED_EN = ["speech/en_install.wav", "speech/en_report.wav", "speech/en_weather.wav"]
GENERATED_ZH = ["speech/zh_airport.wav", "speech/zh_document.wav", "speech/zh_weather.wav", "speech/zh_window.wav"]


class Material:
    """Every input as a 16 kHz mono WAV in one temporary folder (raw files converted)."""

    def __init__(self, folder):
        self.folder = folder
        self.paths = {}

    def path(self, key):
        if key in self.paths:
            return self.paths[key]
        if key.startswith("speech/"):
            p = os.path.join(SPEECH, key[len("speech/"):])
        elif key.endswith(".raw"):
            p = os.path.join(self.folder, key.replace("/", "_")[:-4] + ".wav")
            sox(["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", os.path.join(DATA, key), p])
        else:
            p = os.path.join(DATA, key)
        self.paths[key] = p
        return p

    def synth(self, key, args):
        """5 s made by sox's synthesiser (args after `synth 5`), or digital silence."""
        p = os.path.join(self.folder, key + ".wav")
        out = ["-r", "16000", "-b", "16", "-c", "1", "-e", "signed", p]
        if args is None:
            sox(["-n"] + out + ["trim", "0", "5"])
        else:
            sox(["-n"] + out + ["synth", "5"] + args)
        self.paths[key] = p
        return p

    def dictation(self, keys, pauses):
        """One long file: the pieces with the given pauses (s) between them."""
        p = os.path.join(self.folder, "dictation.wav")
        parts = []
        for i, k in enumerate(keys):
            parts.append(self.path(k))
            if i < len(keys) - 1:
                gap = os.path.join(self.folder, f"pause_{pauses[i]:.1f}.wav")
                if not os.path.exists(gap):
                    sox(["-n", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed", gap, "trim", "0", str(pauses[i])])
                parts.append(gap)
        sox(parts + [p])
        return p


def sox(args):
    subprocess.run(["sox", "-q"] + args, check=True, timeout=60)


def samples(path):
    with wave.open(path) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2), path
        return w.getnframes()


# ---------------------------------------------------------------- scoring

class EnglishNormaliser:
    """openai-whisper's EnglishTextNormalizer (the one tests/whisper/reference/wer.py
    uses) from the reference venv, one batch per call; a plain fallback without it."""

    def __init__(self):
        self.venv = os.path.exists(VENV_PYTHON)
        self.name = "openai-whisper EnglishTextNormalizer (venv-ref)" if self.venv else "fallback (lower case, no punctuation, number words as digits)"

    def __call__(self, texts):
        if self.venv:
            code = ("import json,sys\nfrom whisper.normalizers import EnglishTextNormalizer as E\n"
                    "e=E()\nprint(json.dumps([e(t) for t in json.load(sys.stdin)]))")
            r = subprocess.run([VENV_PYTHON, "-c", code], input=json.dumps(texts), capture_output=True, text=True,
                               timeout=120)
            if r.returncode == 0:
                out = json.loads(r.stdout)
                return [self._digits(t) for t in out]
            log(f"normaliser from the venv failed ({r.stderr.strip()[-200:]}); using the fallback")
            self.venv = False
            self.name = "fallback (venv normaliser failed)"
        return [self._digits(self._fallback(t)) for t in texts]

    NUMBERS = {w: str(i) for i, w in enumerate(
        "zero one two three four five six seven eight nine ten eleven twelve".split())}

    def _fallback(self, text):
        text = text.lower().replace("-", " ")
        text = re.sub(r"\bmr\b\.?", "mister", text)
        text = re.sub(r"[^\w\s']", " ", text).replace("'", "")
        text = re.sub(r"\bneighbour", "neighbor", text)
        return " ".join(self.NUMBERS.get(w, w) for w in text.split())

    @staticmethod
    def _digits(text):
        # The normaliser joins spelled digits ("five five" -> "55") but leaves "5 5":
        # join separate digits on both sides alike.
        return re.sub(r"(?<=\d) (?=\d)", "", text)


def edits(ref, hyp):
    """Levenshtein distance between two token lists."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def wer(pairs, normalise):
    """Corpus WER over (truth, hypothesis) pairs: total edits / total reference words."""
    if not pairs:
        return float("nan"), 0, 0
    norm = normalise([t for t, _ in pairs] + [h for _, h in pairs])
    refs, hyps = norm[:len(pairs)], norm[len(pairs):]
    e = sum(edits(r.split(), h.split()) for r, h in zip(refs, hyps))
    n = sum(len(r.split()) for r in refs)
    return 100.0 * e / n, e, n


class Simplifier:
    """Traditional -> simplified Chinese with Debian's libopencc (t2s.json), if present."""

    def __init__(self):
        self.lib = self.handle = None
        name = ctypes.util.find_library("opencc")
        if not name:
            return
        lib = ctypes.CDLL(name)
        lib.opencc_open.restype = ctypes.c_void_p
        lib.opencc_open.argtypes = [ctypes.c_char_p]
        lib.opencc_convert_utf8.restype = ctypes.c_void_p
        lib.opencc_convert_utf8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.opencc_convert_utf8_free.argtypes = [ctypes.c_void_p]
        handle = lib.opencc_open(b"t2s.json")
        if handle not in (None, 0, ctypes.c_void_p(-1).value):
            self.lib, self.handle = lib, handle

    def __call__(self, text):
        if not self.lib:
            return None
        data = text.encode()
        out = self.lib.opencc_convert_utf8(self.handle, data, len(data))
        try:
            return ctypes.string_at(out).decode()
        finally:
            self.lib.opencc_convert_utf8_free(out)


def chinese_chars(text):
    return [c for c in text if not c.isspace() and not unicodedata.category(c).startswith("P")]


# ---------------------------------------------------------------- server and client

class Server:
    def __init__(self, build, args, env=None, start_timeout=600):
        self.args = args
        # Its log goes to a file: an unread pipe would fill and stall it.
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([os.path.join(build, "sotto-server"), "--port", "0"] + args,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        t0 = time.monotonic()
        line = Lines(self.proc.stdout).read(start_timeout)
        self.load_seconds = time.monotonic() - t0
        if "listening" not in line:
            self.proc.kill()
            self.proc.wait()
            self.log.seek(0)
            raise RuntimeError(f"sotto-server {' '.join(args)} did not start: {self.log.read().strip()[-500:]}")
        self.url = line.strip().rsplit(" ", 1)[-1]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_mib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for l in f:
                if l.startswith(key + ":"):
                    return int(l.split()[1]) / 1024

    def reset_peak(self):
        try:
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.seek(0)
        tail = self.log.read()
        self.log.close()
        if self.proc.returncode not in (0, None):
            log(f"sotto-server {' '.join(self.args)} ended with status {self.proc.returncode}: {tail.strip()[-800:]}")
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Lines:
    """Lines of a pipe, each as soon as it arrives (a buffered reader would hold some
    back from select() and delay their time stamps)."""

    def __init__(self, pipe):
        self.fd, self.buf, self.eof = pipe.fileno(), b"", False

    def read(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf and not self.eof:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return ""
            chunk = os.read(self.fd, 65536)
            self.buf += chunk
            self.eof = not chunk
        if b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            return line.decode(errors="replace") + "\n"
        line, self.buf = self.buf, b""
        return line.decode(errors="replace")


class Stream:
    """One sotto-transcribe session of a WAV file paced in real time, started now;
    result() waits for it."""

    def __init__(self, build, url, path, language, env):
        self.n = samples(path)
        self.audio_seconds = self.n / 16000
        self.timeout = self.audio_seconds + 120
        self.t_start = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(build, "sotto-transcribe"), "--url", url, "--language", language, "--realtime",
             "--ready-timeout", "60000", "--reader-wait", "90000", path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.lines = Lines(self.proc.stdout)
        # Read on a thread of its own, so that sessions at once are timed alike.
        self.thread = threading.Thread(target=self._collect)
        self.thread.start()

    def result(self):
        self.thread.join()
        return self.out

    def _collect(self):
        t_connect = final = None
        partials, errors, lines = [], [], []
        deadline = self.t_start + self.timeout
        while True:
            left = deadline - time.monotonic()
            line = self.lines.read(left) if left > 0 else ""
            now = time.monotonic()
            if not line:
                break
            lines.append(line.rstrip())
            if t_connect is None and "connecting to" in line:
                t_connect = now
            if line.startswith("{"):
                ev = json.loads(line)
                if ev["type"] == "transcript":
                    if ev["is_final"]:
                        final = (now, ev["text"])
                    else:
                        partials.append(ev["text"])
                elif ev["type"] == "error":
                    errors.append(ev["message"])
        try:
            status = self.proc.wait(timeout=max(10.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
            errors.append(f"sotto-transcribe did not finish within {self.timeout:.0f} s")
        self.proc.stdout.close()
        out = {"audio_seconds": self.audio_seconds, "status": status, "errors": errors, "partials": partials,
               "text": final[1] if final else None}
        if final and t_connect is not None:
            chunks = math.ceil(self.n / (CHUNK_S * 16000))
            out["latency_s"] = final[0] - (t_connect + (chunks - 1) * CHUNK_S)
        if not final:
            out["log"] = lines[-5:]
        self.out = out


def stream(build, url, path, language="en-US", env=None):
    return Stream(build, url, path, language, env).result()


def client_env():
    env = dict(os.environ)
    xdg = tempfile.mkdtemp(prefix="sotto-bars-xdg-")
    env["XDG_CONFIG_HOME"] = xdg  # no user configuration: the command line decides
    env.pop("SOTTO_TOKEN", None)
    return env


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_ms(xs):
    if not xs:
        return "—"
    s = f"{median(xs) * 1000:.0f}"
    if len(xs) > 1:
        s += f" ({min(xs) * 1000:.0f}–{max(xs) * 1000:.0f})"
    return s


def fmt_pct(x):
    return "—" if x != x else f"{x:.1f} %"


# ---------------------------------------------------------------- sections

def engine_args(model, precision, threads):
    if model == "pocketsphinx":
        return ["--engine", "pocketsphinx"]
    return ["--engine", "whisper", "--model", f"openai/whisper-{model}", "--threads", str(threads),
            "--precision", precision]


def section_accuracy(ctx):
    """WER per model and precision, and final latency of a 5 s and a 16 s utterance."""
    rows, hyps = [], {}
    configs = [(m, p) for m in ctx.models for p in ctx.precisions] + ([("pocketsphinx", "-")] if ctx.pocketsphinx else [])
    for model, precision in configs:
        label = model if model == "pocketsphinx" else f"whisper-{model} {precision}"
        log(f"accuracy: {label}")
        args = engine_args(model, precision, ctx.threads) + ["--max-sessions", "1"]
        texts, lat = {}, {SHORT: [], LONG: []}
        failures = []
        try:
            with Server(ctx.build, args) as srv:
                stream(ctx.build, srv.url, ctx.mat.path("goforward.raw"), env=ctx.env)  # first use
                for key in RECORDED + GENERATED_EN:
                    r = stream(ctx.build, srv.url, ctx.mat.path(key), env=ctx.env)
                    texts[key] = r["text"]
                    if r["text"] is None:
                        failures.append(f"{key}: {r['errors'] or r.get('log')}")
                    if key in lat and "latency_s" in r:
                        lat[key].append(r["latency_s"])
                for _ in range(ctx.runs - 1):
                    for key in (SHORT, LONG):
                        r = stream(ctx.build, srv.url, ctx.mat.path(key), env=ctx.env)
                        if "latency_s" in r:
                            lat[key].append(r["latency_s"])
                        else:
                            failures.append(f"{key}: {r['errors'] or r.get('log')}")
                load_s = srv.load_seconds
                alive = srv.alive()
        except RuntimeError as e:
            rows.append({"label": label, "error": str(e)})
            continue
        pairs = lambda keys: [(ctx.truth[k], texts.get(k) or "") for k in keys]
        row = {"label": label, "load_s": load_s, "libri": wer(pairs(LIBRI), ctx.norm),
               "recorded": wer(pairs(RECORDED), ctx.norm), "generated": wer(pairs(GENERATED_EN), ctx.norm),
               "all": wer(pairs(RECORDED + GENERATED_EN), ctx.norm), "lat_short": lat[SHORT], "lat_long": lat[LONG],
               "failures": failures, "crashed": not alive}
        rows.append(row)
        hyps[label] = texts
        log(f"  {label}: librivox WER {row['libri'][0]:.1f} %, latency {fmt_ms(lat[SHORT])} / {fmt_ms(lat[LONG])} ms")
    ctx.raw["accuracy"] = {"rows": rows, "texts": hyps}

    out = [f"### 1–2. Accuracy and final latency (real-time streaming, {ctx.threads} threads, one session at a time)",
           "",
           f"WER = word edits / reference words over the set, after {ctx.norm.name}, separate digits joined."
           f" Latency = end message → final, median (min–max) of {ctx.runs} runs, ms.",
           "",
           "| engine | LibriVox (5) | recorded (13) | generated en_* (3) | all 16 | final after 5.3 s (0890) | final after 16.3 s (en_weather) | model load |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if "error" in r:
            out.append(f"| {r['label']} | failed to start: {r['error'][:200]} | | | | | | |")
            continue
        cell = lambda w: f"{fmt_pct(w[0])} ({w[1]}/{w[2]})"
        out.append(f"| {r['label']} | {cell(r['libri'])} | {cell(r['recorded'])} | {cell(r['generated'])} |"
                   f" {cell(r['all'])} | {fmt_ms(r['lat_short'])} | {fmt_ms(r['lat_long'])} | {r['load_s']:.1f} s |")
    bad = [f"- {r['label']}: " + "; ".join(r["failures"][:5]) for r in rows if r.get("failures")]
    bad += [f"- {r['label']}: the server had exited by the end" for r in rows if r.get("crashed")]
    if bad:
        out += ["", "Failures:"] + bad
    out += ["", "<details><summary>Texts</summary>", "", "| file | " + " | ".join(hyps) + " |",
            "|---|" + "---|" * len(hyps)]
    for key in RECORDED + GENERATED_EN:
        out.append(f"| {key} | " + " | ".join((hyps[l].get(key) or "∅").replace("|", "/") for l in hyps) + " |")
    out += ["", "</details>"]
    return out


def section_dictation(ctx):
    keys = LIBRI + ["goforward.raw", "something.raw", "tidigits/dhd.2934z.raw"] + \
        [f"cards/00{i}.wav" for i in range(1, 6)] + GENERATED_EN + [LIBRI[0], LIBRI[3]]
    pauses = [1.0 + (i % 3) * 0.5 for i in range(len(keys) - 1)]  # 1, 1.5, 2 s
    path = ctx.mat.dictation(keys, pauses)
    truth = " ".join(ctx.truth[k] for k in keys)
    rows = []
    args = engine_args("base", ctx.dictation_precision, ctx.threads) + ["--max-sessions", "1"]
    log(f"dictation: {samples(path) / 16000:.1f} s")
    with Server(ctx.build, args) as srv:
        stream(ctx.build, srv.url, ctx.mat.path("goforward.raw"), env=ctx.env)
        for _ in range(ctx.dictation_runs):
            r = stream(ctx.build, srv.url, path, env=ctx.env)
            r["wer"] = wer([(truth, r["text"] or "")], ctx.norm)
            rows.append(r)
            log(f"  latency {r.get('latency_s')}, WER {r['wer'][0]:.1f} %")
    ctx.raw["dictation"] = {"keys": keys, "pauses": pauses, "runs": rows}
    out = [f"### 3. Dictation of {rows[0]['audio_seconds']:.1f} s (whisper-base {ctx.dictation_precision}, real time)", "",
           f"{len(keys)} utterances (the 13 recorded, the 3 generated English, two LibriVox sentences again) with"
           " pauses of 1, 1.5 and 2 s in turn. Bar: final ≤ 1.5 s after the end message.", "",
           "| run | final after end | WER against the concatenated transcripts | partials | words in final |",
           "|---|---|---|---|---|"]
    for i, r in enumerate(rows, 1):
        lat = f"{r['latency_s'] * 1000:.0f} ms" if "latency_s" in r else f"no final: {r['errors']}"
        out.append(f"| {i} | {lat} | {fmt_pct(r['wer'][0])} ({r['wer'][1]}/{r['wer'][2]}) | {len(r['partials'])} |"
                   f" {len((r['text'] or '').split())} |")
    out += ["", "<details><summary>Final text of run 1</summary>", "", rows[0]["text"] or "∅", "", "</details>"]
    return out


def section_chinese(ctx):
    simplify = Simplifier()
    rows = []
    args = engine_args("base", ctx.dictation_precision, ctx.threads) + ["--max-sessions", "1"]
    log("Mandarin")
    with Server(ctx.build, args) as srv:
        stream(ctx.build, srv.url, ctx.mat.path(GENERATED_ZH[0]), language="zh-CN", env=ctx.env)
        for key in GENERATED_ZH:
            r = stream(ctx.build, srv.url, ctx.mat.path(key), language="zh-CN", env=ctx.env)
            text = r["text"] or ""
            simple = simplify(text)
            ref, hyp = chinese_chars(ctx.truth[key]), chinese_chars(text)
            han = [c for c in text if "\u4e00" <= c <= "\u9fff"]
            rows.append({"key": key, "text": text, "truth": ctx.truth[key], "simplified": simple,
                         "cer": (100.0 * edits(ref, hyp) / len(ref)), "han": len(han), "chars": len(hyp),
                         "latency_s": r.get("latency_s"), "errors": r["errors"]})
    ctx.raw["chinese"] = rows
    out = [f"### 4. Mandarin, --language zh-CN (whisper-base {ctx.dictation_precision})", "",
           "Simplified = the text is unchanged by OpenCC t2s (libopencc)." +
           ("" if simplify.lib else " (libopencc not found: not checked)"), "",
           "| file | said | recognised | Han characters / all | simplified | CER |", "|---|---|---|---|---|---|"]
    for r in rows:
        simp = "—" if r["simplified"] is None else ("yes" if r["simplified"] == r["text"] else f"NO (t2s: {r['simplified']})")
        out.append(f"| {r['key']} | {r['truth']} | {r['text'] or '∅'} | {r['han']}/{r['chars']} | {simp} | {r['cer']:.0f} % |")
    return out


def section_quiet(ctx):
    sounds = [("silence", None, "digital silence"), ("white", ["whitenoise", "vol", "0.3"], "white noise, vol 0.3"),
              ("tone", ["sine", "440", "vol", "0.5"], "440 Hz sine, vol 0.5"),
              ("pink", ["pinknoise", "vol", "0.3"], "pink noise, vol 0.3")]
    rows = []
    args = engine_args("base", ctx.dictation_precision, ctx.threads) + ["--max-sessions", "1"]
    log("silence and noise")
    with Server(ctx.build, args) as srv:
        stream(ctx.build, srv.url, ctx.mat.path("goforward.raw"), env=ctx.env)
        for key, synth, what in sounds:
            r = stream(ctx.build, srv.url, ctx.mat.synth(key, synth), env=ctx.env)
            rows.append({"sound": what, "final": r["text"], "partials": [p for p in r["partials"] if p],
                         "latency_s": r.get("latency_s"), "errors": r["errors"]})
    ctx.raw["quiet"] = rows
    out = [f"### 5. Silence and noise, 5 s each (whisper-base {ctx.dictation_precision}); the final must be empty", "",
           "| sound | final | non-empty partials | final after end |", "|---|---|---|---|"]
    for r in rows:
        final = "(no final: " + "; ".join(r["errors"]) + ")" if r["final"] is None else (f"“{r['final']}”" if r["final"] else "empty")
        parts = ", ".join(f"“{p}”" for p in r["partials"]) or "none"
        lat = f"{r['latency_s'] * 1000:.0f} ms" if r["latency_s"] is not None else "—"
        out.append(f"| {r['sound']} | {final} | {parts} | {lat} |")
    return out


def section_offline(ctx):
    log("offline")
    out = ["### 6. Offline", ""]
    env = dict(os.environ, HF_HUB_OFFLINE="1")
    res = {}
    try:
        with Server(ctx.build, engine_args("base", ctx.dictation_precision, ctx.threads), env=env) as srv:
            r = stream(ctx.build, srv.url, ctx.mat.path("goforward.raw"), env=ctx.env)
            res["offline"] = {"load_s": srv.load_seconds, "text": r["text"], "errors": r["errors"]}
        out.append(f"- Cached model, `HF_HUB_OFFLINE=1`: ready after {res['offline']['load_s']:.1f} s;"
                   f" goforward.raw → “{res['offline']['text']}”" + (f" errors {r['errors']}" if r["errors"] else ""))
    except RuntimeError as e:
        res["offline"] = {"error": str(e)}
        out.append(f"- Cached model, `HF_HUB_OFFLINE=1`: FAILED: {e}")

    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    empty = tempfile.mkdtemp(prefix="sotto-bars-hub-")
    env = {k: v for k, v in os.environ.items() if k not in ("HF_HUB_OFFLINE", "HF_HOME")}
    env.update(HF_HUB_CACHE=empty, HF_ENDPOINT=f"http://127.0.0.1:{port}")
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(ctx.build, "sotto-server"), "--port", "0"] +
                            engine_args("base", ctx.dictation_precision, ctx.threads),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = proc.communicate(timeout=60)
        took = time.monotonic() - t0
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        took = None
    lines = [l for l in stderr.splitlines() if "ERROR" in l or "error" in l.lower()] or stderr.splitlines()[-2:]
    res["unreachable"] = {"seconds": took, "status": proc.returncode, "stderr": stderr[-2000:], "stdout": stdout}
    ctx.raw["offline"] = res
    names = "openai/whisper-base" in stderr
    verdict = "within 15 s" if took is not None and took <= 15 else "NOT within 15 s"
    out.append(f"- Empty `HF_HUB_CACHE`, `HF_ENDPOINT=http://127.0.0.1:{port}` (closed): "
               + (f"exited with status {proc.returncode} after {took:.2f} s ({verdict}),"
                  if took is not None else "still running after 60 s (killed),")
               + f" message names the model: {'yes' if names else 'NO'}; stdout {'empty' if not stdout else repr(stdout)}.")
    out += ["", "```"] + [l[:400] for l in lines[-4:]] + ["```"]
    return out


def section_memory(ctx):
    log("memory and CPU")
    args = engine_args("base", "int8", ctx.threads) + ["--max-sessions", "4"]
    keys = [LONG, "speech/en_report.wav", "speech/en_install.wav", LIBRI[0]]
    with Server(ctx.build, args) as srv:
        loaded = srv.status_mib("VmRSS")
        loaded_hwm = srv.status_mib("VmHWM")
        # Loading peaks above anything the sessions need (the f32 checkpoint beside its
        # converted weights): start the peak afresh so that it shows the sessions'.
        hwm_reset = srv.reset_peak()
        c0 = srv.cpu_seconds()
        one = stream(ctx.build, srv.url, ctx.mat.path(LONG), env=ctx.env)
        cpu_one = (srv.cpu_seconds() - c0) / one["audio_seconds"]
        after_one = srv.status_mib("VmHWM")
        rss_one = srv.status_mib("VmRSS")
        c0 = srv.cpu_seconds()
        streams = [Stream(ctx.build, srv.url, ctx.mat.path(k), "en-US", ctx.env) for k in keys]
        four = [s.result() for s in streams]
        cpu_four = (srv.cpu_seconds() - c0) / sum(r["audio_seconds"] for r in four)
        after_four = srv.status_mib("VmHWM")
        rss_four = srv.status_mib("VmRSS")
    four_wer = wer([(ctx.truth[k], r["text"] or "") for k, r in zip(keys, four)], ctx.norm)
    ctx.raw["memory"] = {"loaded": loaded, "loaded_hwm": loaded_hwm, "hwm_one": after_one, "hwm_four": after_four, "cpu_one": cpu_one,
                         "cpu_four": cpu_four, "four": four}
    lat4 = [r["latency_s"] for r in four if "latency_s" in r]
    return [f"### 7. Memory and CPU (whisper-base int8, --max-sessions 4, {ctx.threads} threads)", "",
            "| | VmRSS now | VmHWM (peak" + (", reset after loading" if hwm_reset else "") + ") | server CPU s per audio s | finals after end |", "|---|---|---|---|---|",
            f"| loaded, before any session | {loaded:.0f} MiB | {loaded_hwm:.0f} MiB (the load itself) | | |",
            f"| after one session (en_weather, 16.3 s) | {rss_one:.0f} MiB | {after_one:.0f} MiB | {cpu_one:.3f} |"
            f" {fmt_ms([one['latency_s']] if 'latency_s' in one else [])} ms |",
            f"| after four at once (en_weather, en_report, en_install, 0870: {sum(r['audio_seconds'] for r in four):.1f} s) |"
            f" {rss_four:.0f} MiB | {after_four:.0f} MiB | {cpu_four:.3f} | {fmt_ms(lat4)} ms, {len(lat4)}/4 finals,"
            f" WER {fmt_pct(four_wer[0])} |"]


def section_load(ctx):
    log("load curve")
    env = dict(os.environ, ENGINE="whisper", MODEL="openai/whisper-base", THREADS=str(ctx.threads))
    env.pop("PRECISION", None)
    r = subprocess.run(["sh", os.path.join(ROOT, "bench", "server_load.sh"), ctx.build], capture_output=True,
                       text=True, env=env, timeout=1800)
    ctx.raw["load"] = {"stdout": r.stdout, "stderr": r.stderr, "status": r.returncode}
    rows = [json.loads(l) for l in r.stderr.splitlines() if l.startswith("{")]
    out = [f"### 8. Load curve: `ENGINE=whisper MODEL=openai/whisper-base THREADS={ctx.threads} bench/server_load.sh`"
           " (precision auto)", ""]
    if rows:
        out += ["| clients | sessions | errors | final median | p95 | max | CPU s / audio s | cores busy | RSS loaded | peak | keeps up (p95 ≤ 1 s) |",
                "|---|---|---|---|---|---|---|---|---|---|---|"]
        for x in rows:
            out.append(f"| {x['n']} | {x['sessions']} | {x['errors']} | {x['median_ms']:.0f} ms | {x['p95_ms']:.0f} ms |"
                       f" {x['max_ms']:.0f} ms | {x['cpu_per_audio_s']:.3f} | {x['cores_busy']:.2f} |"
                       f" {x['rss_loaded_mib']:.0f} MiB | {x['rss_peak_mib']:.0f} MiB | {'yes' if x['keeps_up'] else 'NO'} |")
    out += ["", "```", r.stdout.strip() or f"(status {r.returncode}) {r.stderr.strip()[-1500:]}", "```"]
    return out


class Ctx:
    pass


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    for tool in ("sotto-server", "sotto-transcribe"):
        if not os.path.exists(os.path.join(build, tool)):
            sys.exit(f"{build}/{tool} is not built")
    ctx = Ctx()
    ctx.build = build
    ctx.threads = int(os.environ.get("THREADS", "2"))
    ctx.runs = int(os.environ.get("RUNS", "3"))
    ctx.models = os.environ.get("MODELS", "tiny base small").split()
    ctx.precisions = os.environ.get("PRECISIONS", "int8 f32").split()
    ctx.pocketsphinx = os.environ.get("POCKETSPHINX", "1") == "1"
    ctx.dictation_runs = int(os.environ.get("DICTATION_RUNS", "2"))
    ctx.dictation_precision = os.environ.get("PRECISION", "int8")
    sections = os.environ.get("SECTIONS", "accuracy dictation chinese quiet offline memory load").split()
    ctx.truth = truths()
    ctx.norm = EnglishNormaliser()
    ctx.env = client_env()
    ctx.raw = {}
    folder = tempfile.mkdtemp(prefix="sotto-bars-")
    ctx.mat = Material(folder)

    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %cs %s"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "server", "src"],
                           capture_output=True, text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    out = [f"## Whisper bars, {time.strftime('%Y-%m-%d %H:%M %Z')}", "",
           f"- commit {commit}" + (" (server/ or src/ modified in the work tree)" if dirty else ""),
           f"- machine: {cpu}, {os.cpu_count()} CPUs shown (2 cores' worth), load average at start"
           f" {' '.join(f'{x:.1f}' for x in os.getloadavg())}",
           f"- sotto-server built {time.strftime('%Y-%m-%d %H:%M', time.localtime(os.path.getmtime(os.path.join(build, 'sotto-server'))))}"
           " (the commit above is the work tree's at the run)",
           f"- client: sotto-transcribe --realtime (20 ms chunks), server --threads {ctx.threads}", ""]
    table = {"accuracy": section_accuracy, "dictation": section_dictation, "chinese": section_chinese,
             "quiet": section_quiet, "offline": section_offline, "memory": section_memory, "load": section_load}
    for name in sections:
        t0 = time.monotonic()
        try:
            part = table[name](ctx)
        except Exception as e:  # report and go on with the next section
            part = [f"### {name}: FAILED", "", f"    {type(e).__name__}: {e}"]
        out += part + ["", f"<sub>{name}: {time.monotonic() - t0:.0f} s, load average after"
                       f" {os.getloadavg()[0]:.1f}</sub>", ""]
        print("\n".join(part), file=sys.stderr, flush=True)
    raw_path = os.path.join(folder, "results.json")
    with open(raw_path, "w") as f:
        json.dump(ctx.raw, f, ensure_ascii=False, indent=1, default=str)
    out.append(f"Raw results: {raw_path}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
