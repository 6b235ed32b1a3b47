#!/usr/bin/env python3
"""Writes tests/whisper/data/mel_reference.json: log-mel features of real speech as
the Hugging Face Whisper feature extractor computes them, for the front end's test.

Not part of `make test`; run it from a virtual environment with the reference:
    python3 -m venv /work/venv-mel && /work/venv-mel/bin/pip install transformers numpy
    /work/venv-mel/bin/python tests/whisper/make_mel_fixture.py

Each case keeps every row's mean (all frames), two whole frames (the first, whose
window reaches into the reflected start, and the one where the speech ends and the
zeros begin) and a few hundred values drawn at random, most of them in the speech.
"""

import json
import pathlib
import wave

import numpy as np
from transformers import WhisperFeatureExtractor
from transformers.audio_utils import spectrogram, window_function

DATA = pathlib.Path("/usr/share/pocketsphinx/test/data")
OUT = pathlib.Path(__file__).resolve().parent / "data" / "mel_reference.json"
HOP = 160


def read_samples(name):
    path = DATA / name
    if path.suffix == ".raw":
        pcm = np.fromfile(path, dtype="<i2")
    else:
        with wave.open(str(path)) as w:
            assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def full_window(samples, n_mels):
    fe = WhisperFeatureExtractor(feature_size=n_mels)
    feats = fe(samples, sampling_rate=16000, return_tensors="np")["input_features"][0]
    assert feats.shape == (n_mels, 3000)
    return feats


def prefix_window(samples, n_mels, frames):
    """The first `frames` frames with the 80 dB floor taken over those frames only
    (the extractor itself always takes it over 30 s)."""
    fe = WhisperFeatureExtractor(feature_size=n_mels)
    padded = np.zeros(480000, dtype=np.float32)
    padded[: len(samples)] = samples
    power = spectrogram(padded, window_function(400, "hann"), frame_length=400, hop_length=HOP, power=2.0,
                        mel_filters=fe.mel_filters, log_mel=None)
    log_spec = np.log10(np.maximum(power[:, :frames], 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def describe(name, samples, n_mels, feats, rng, drawn=300):
    rows, frames = feats.shape
    speech_end = min(len(samples) // HOP, frames - 1)
    points = set()
    for t in (0, speech_end):
        points.update((m, t) for m in range(rows))
    speech = max(1, min(frames, speech_end + 2))
    while len(points) < 2 * rows + drawn:
        t = int(rng.integers(0, speech)) if rng.random() < 0.75 else int(rng.integers(0, frames))
        points.add((int(rng.integers(0, rows)), t))
    return {
        "file": name,
        "n_mels": n_mels,
        "frames": frames,
        "row_means": [float(f"{v:.7g}") for v in feats.astype(np.float64).mean(axis=1)],
        "values": [[m, t, float(f"{feats[m, t]:.7g}")] for m, t in sorted(points)],
    }


def main():
    rng = np.random.default_rng(20240601)
    cases = []
    go = read_samples("goforward.raw")
    cases.append(describe("goforward.raw", go, 80, full_window(go, 80), rng))
    cases.append(describe("goforward.raw", go, 80, prefix_window(go, 80, 150), rng))
    book = "librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
    lib = read_samples(book)
    cases.append(describe(book, lib, 128, full_window(lib, 128), rng))
    OUT.parent.mkdir(exist_ok=True)
    OUT.write_text(json.dumps({"cases": cases}, separators=(",", ":")) + "\n")
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
