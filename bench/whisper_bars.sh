#!/bin/sh
# Whisper in sotto-server against its bars, end to end: the real server, the real
# client (sotto-transcribe, audio paced at its own rate), real recordings. Prints a
# Markdown report (results seen so far: bench/whisper_bars.md):
#   accuracy   WER of the LibriVox readings, of all 13 recorded English files and of the
#              generated English speech, per model and precision, and PocketSphinx;
#              final latency after the end of a 5.3 s and a 16.3 s utterance
#   dictation  a two-minute dictation built with sox (pauses of 1-2 s): whole? latency?
#   chinese    the Mandarin samples with --language zh-CN: simplified characters?
#   quiet      5 s of silence, white noise, a 440 Hz tone, pink noise: empty finals?
#   offline    HF_HUB_OFFLINE=1 with the model cached; an empty cache and a dead hub
#   memory     resident memory and CPU per audio second with one and four sessions
#   load       bench/server_load.sh with the neural engine (1, 2, 4, 8 clients)
# Usage: bench/whisper_bars.sh [BUILD_DIR]   (sotto-server and sotto-transcribe built)
#   SECTIONS="accuracy dictation chinese quiet offline memory load"
#   MODELS="tiny base small"  PRECISIONS="int8 f32"  POCKETSPHINX=1  RUNS=3
#   THREADS=2  PRECISION=int8 (of the whisper-base sections)  DICTATION_RUNS=2
# Everything streams in real time, so a full run takes about half an hour; progress
# goes to standard error. Wall-clock numbers depend on what else runs on the machine
# (the load average is printed). The HF_HUB_* variables are passed on to the server.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/whisper_bars.py" "$@"
