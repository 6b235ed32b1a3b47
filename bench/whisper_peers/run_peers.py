#!/usr/bin/env python3
"""Times faster-whisper and whisper.cpp on the same files and settings as our engine.

Settings as our server decodes: language en, transcribe, no timestamps, greedy (one beam),
temperature 0 without fallback, no previous-text prompt, no voice-activity filter, 2 threads.
Per configuration: wall and CPU time (process CPU, all threads) of a 5 s and a ~17 s file, the
median of --repeat runs after one warm-up, and the WER over every English file with a known
transcript. Called by run_peers.sh, which installs and converts the models.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import sys
import time
import wave

# Every library's thread pool at the same 2 threads, or the front ends' numpy and OpenMP
# pools take all the machine's cores and the CPU times compare nothing.
os.environ["OMP_NUM_THREADS"] = "2"

import jiwer  # noqa: E402
import numpy as np  # noqa: E402
from whisper.normalizers import EnglishTextNormalizer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "whisper", "reference"))
from wer import load_truths  # noqa: E402

POCKETSPHINX_DATA = "/usr/share/pocketsphinx/test/data"
SPEECH = os.path.join(ROOT, "tests", "fixtures", "speech")
TIMED = {
    "5 s": "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
    "17 s": "speech/en_report.wav",
}
THREADS = 2


def path_of(key):
    if key.startswith("speech/"):
        return os.path.join(SPEECH, key[len("speech/"):])
    return os.path.join(POCKETSPHINX_DATA, key)


def read_audio(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


class FasterWhisper:
    def __init__(self, folder, compute_type):
        from faster_whisper import WhisperModel
        self.model = WhisperModel(folder, device="cpu", compute_type=compute_type,
                                  cpu_threads=THREADS, num_workers=1)

    def __call__(self, audio):
        segments, _ = self.model.transcribe(
            audio, language="en", task="transcribe", beam_size=1, best_of=1, temperature=0.0,
            condition_on_previous_text=False, without_timestamps=True, vad_filter=False)
        return "".join(s.text for s in segments).strip()


class WhisperCpp:
    def __init__(self, path):
        from pywhispercpp.model import Model
        self.model = Model(path, n_threads=THREADS, print_realtime=False, print_progress=False,
                           print_timestamps=False, redirect_whispercpp_logs_to=None)

    def __call__(self, audio):
        segments = self.model.transcribe(
            audio, language="en", translate=False, no_context=True, no_timestamps=True,
            temperature=0.0, temperature_inc=0.0, greedy={"best_of": 1},
            suppress_nst=True)  # the reference suppresses non-speech tokens too
        return "".join(s.text for s in segments).strip()


def timed(engine, audio, repeat):
    engine(audio)  # warm-up: first-call allocations and caches
    walls, cpus, text = [], [], ""
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        text = engine(audio)
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls), statistics.median(cpus), text


def versions():
    from importlib.metadata import version
    return {name: version(name) for name in ("faster-whisper", "ctranslate2", "pywhispercpp")}


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--models", required=True, help="folder with ct2-<size>/ and ggml-<size>/")
    ap.add_argument("--sizes", nargs="+", default=["tiny", "base", "small"])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    normalise = EnglishTextNormalizer()
    truths = {k: t for k, (t, lang) in load_truths().items() if lang == "en"}
    audio = {k: read_audio(path_of(k)) for k in sorted(truths)}

    rows, texts = [], {}
    for size in args.sizes:
        configs = [
            (f"faster-whisper int8", lambda: FasterWhisper(os.path.join(args.models, f"ct2-{size}"), "int8")),
            (f"faster-whisper f32", lambda: FasterWhisper(os.path.join(args.models, f"ct2-{size}"), "float32")),
            (f"whisper.cpp f16", lambda: WhisperCpp(os.path.join(args.models, f"ggml-{size}", "ggml-model.bin"))),
        ]
        for name, make in configs:
            t0 = time.perf_counter()
            engine = make()
            load = time.perf_counter() - t0
            row = {"size": size, "engine": name, "load": load}
            for label, key in TIMED.items():
                row[label] = timed(engine, audio[key], args.repeat)[:2]
            hyps = {k: engine(a) for k, a in audio.items()}
            texts[f"{size} {name}"] = hyps
            refs = [normalise(truths[k]) for k in hyps]
            outs = [normalise(h) or "<empty>" for h in hyps.values()]
            row["wer"] = jiwer.wer(refs, outs) * 100
            lib = [k for k in hyps if k.startswith("librivox/")]
            row["wer_librivox"] = jiwer.wer([normalise(truths[k]) for k in lib],
                                            [normalise(hyps[k]) or "<empty>" for k in lib]) * 100
            rows.append(row)
            print(json.dumps(row), file=sys.stderr)
            del engine

    v = versions()
    lines = [
        "# Peer Whisper implementations on this machine",
        "",
        f"Made by bench/whisper_peers/run_peers.sh on {datetime.date.today().isoformat()}; "
        f"CPU {cpu_name()}, {os.cpu_count()} cores, {THREADS} threads per engine; "
        + ", ".join(f"{k} {val}" for k, val in v.items()) + ".",
        "Models converted from the Hugging Face checkpoints openai/whisper-* (CTranslate2 f32 weights, "
        "computed at int8 or f32; ggml f16, whisper.cpp's usual). Decoding: en, transcribe, no timestamps, "
        "greedy, temperature 0 without fallback, no prompt, no VAD.",
        f"Times: median of {args.repeat} runs after a warm-up, wall / CPU seconds (CPU = process time of all "
        "threads). 5 s = librivox 0890 (5.3 s), 17 s = speech/en_report.wav (17.2 s). WER (Whisper's English "
        f"normaliser) over {len(audio)} English files (librivox, cards, our speech), and over the 5 librivox files.",
        "",
        "| model | engine | load s | 5 s: wall / CPU | 17 s: wall / CPU | WER % all | WER % librivox |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(f"| {r['size']} | {r['engine']} | {r['load']:.2f} | {r['5 s'][0]:.3f} / {r['5 s'][1]:.3f} "
                     f"| {r['17 s'][0]:.3f} / {r['17 s'][1]:.3f} | {r['wer']:.2f} | {r['wer_librivox']:.2f} |")
    lines += ["", "Texts of the librivox files:", ""]
    for config, hyps in texts.items():
        for k, h in hyps.items():
            if k.startswith("librivox/"):
                lines.append(f"- {config}, {k.split('-')[-1]}: {h}")
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
