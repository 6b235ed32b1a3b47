#!/usr/bin/env python3
"""Speech test data: English paragraphs of about 20 s spoken by piper-tts voices, and short
Mandarin sentences, as 16 kHz mono s16 WAV under tests/fixtures/speech/, with their texts in
tests/fixtures/speech/texts.json.

English voices come from the hub repository rhasspy/piper-voices, by name. No Mandarin
piper voice is served here (zh_CN-huayan-medium, -x_low, chaowen, xiao_ya: 404), so the
Mandarin is espeak-ng's (Debian package, voice cmn-latn-pinyin, slowed down): robotic, and
whisper-tiny gets only part of it right, which is what a test of Chinese output may rely on.
Piper samples its durations and noise at random: a rerun gives similar, not identical, files.

  /work/venv-ref/bin/python tests/whisper/reference/make_speech.py
"""

import json
import os
import subprocess
import sys
import tempfile
import wave

from huggingface_hub import hf_hub_download
from piper import PiperVoice

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.abspath(os.path.join(HERE, "..", "..", "fixtures", "speech"))

VOICES = {
    "en_US-ljspeech-medium": "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx",
    "en_US-john-medium": "en/en_US/john/medium/en_US-john-medium.onnx",
    "en_GB-cori-high": "en/en_GB/cori/high/en_GB-cori-high.onnx",
}

ENGLISH = [
    ("en_report.wav", "en_US-ljspeech-medium",
     "Please send the quarterly report to the whole team before Friday afternoon. I have attached "
     "the updated figures for March, and the summary on the second page now includes the new sales "
     "region. If anything looks wrong, call me on my mobile, and we can go through it together "
     "tomorrow morning."),
    ("en_weather.wav", "en_US-john-medium",
     "The weather has been strange this week. On Monday it was warm enough to sit outside, but by "
     "Wednesday the wind had turned cold and the rain did not stop until late at night. My neighbour "
     "says the garden will recover, although the young tomato plants may need to be replaced."),
    ("en_install.wav", "en_GB-cori-high",
     "To install the program, open a terminal and run the setup script from the downloaded folder. "
     "It will ask for your password once, then copy the files and create a shortcut on the desktop. "
     "When it has finished, restart your computer so that the new keyboard settings take effect."),
]

MANDARIN = [
    ("zh_weather.wav", "今天天气很好，我们去公园散步吧。"),
    ("zh_document.wav", "请把这份文件发给所有同事。"),
    ("zh_airport.wav", "我明天早上八点要去机场。"),
    ("zh_window.wav", "你能帮我打开窗户吗？"),
]


def to_16k(src, dst):
    """Resamples to 16 kHz mono s16, as the recogniser hears it, peaking at -1 dB (no clipping)."""
    subprocess.run(["sox", src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", dst,
                    "gain", "-n", "-1"], check=True)


def seconds(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def main():
    os.makedirs(OUT, exist_ok=True)
    texts = {}
    voices = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, voice_name, text in ENGLISH:
            if voice_name not in voices:
                model = hf_hub_download("rhasspy/piper-voices", VOICES[voice_name])
                hf_hub_download("rhasspy/piper-voices", VOICES[voice_name] + ".json")
                voices[voice_name] = PiperVoice.load(model)
            raw = os.path.join(tmp, name)
            with wave.open(raw, "wb") as w:
                voices[voice_name].synthesize_wav(text, w)
            to_16k(raw, os.path.join(OUT, name))
            texts[name] = {"text": text, "language": "en", "voice": f"piper {voice_name}"}
        for name, text in MANDARIN:
            raw = os.path.join(tmp, name)
            subprocess.run(["espeak-ng", "-v", "cmn-latn-pinyin", "-s", "115", "-p", "45", "-w", raw, text],
                           check=True)
            to_16k(raw, os.path.join(OUT, name))
            texts[name] = {"text": text, "language": "zh", "voice": "espeak-ng cmn-latn-pinyin"}
    for name in texts:
        texts[name]["seconds"] = round(seconds(os.path.join(OUT, name)), 3)
        print(f"{name}: {texts[name]['seconds']} s", file=sys.stderr)
    with open(os.path.join(OUT, "texts.json"), "w") as f:
        json.dump(texts, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
