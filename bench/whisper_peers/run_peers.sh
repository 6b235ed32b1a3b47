#!/bin/sh
# Speed and accuracy of two established Whisper implementations on the CPU, to compare our
# engine with: faster-whisper (CTranslate2) at int8 and f32, whisper.cpp (through pywhispercpp)
# at its usual f16 ggml. Run by hand; it installs into /work/venv-peers and converts the Hugging
# Face checkpoints itself, since the hub here serves neither Systran/faster-whisper-* nor
# ggerganov/whisper.cpp's ggml files (403).
#
#   bench/whisper_peers/run_peers.sh [tiny base small]
#
# Needs a copy of the whisper.cpp repository for its converter (WHISPER_CPP_GIT, a bare git
# directory; only models/convert-h5-to-ggml.py is read from it).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
venv=${VENV_PEERS:-/work/venv-peers}
models=${PEER_MODELS:-/work/peers-models}
whisper_cpp_git=${WHISPER_CPP_GIT:-/work/.mirror/ggerganov+whisper.cpp/repo}
sizes=${*:-tiny base small}

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q -r "$here/requirements.txt"

mkdir -p "$models"
converter="$models/convert-h5-to-ggml.py"
if [ ! -f "$converter" ]; then
    git --git-dir="$whisper_cpp_git" show HEAD:models/convert-h5-to-ggml.py > "$converter"
fi
# The converter wants openai-whisper's source folder for the mel filter bank it embeds.
whisper_src=$("$venv/bin/python" -c 'import os, whisper; print(os.path.dirname(os.path.dirname(whisper.__file__)))')

for size in $sizes; do
    snapshot=$("$venv/bin/python" -c "from huggingface_hub import snapshot_download as d; print(d('openai/whisper-$size'))")
    if [ ! -f "$models/ct2-$size/model.bin" ]; then
        "$venv/bin/ct2-transformers-converter" --model "openai/whisper-$size" --output_dir "$models/ct2-$size" \
            --copy_files tokenizer.json preprocessor_config.json --quantization float32 --force
    fi
    if [ ! -f "$models/ggml-$size/ggml-model.bin" ]; then
        mkdir -p "$models/ggml-$size"
        "$venv/bin/python" "$converter" "$snapshot" "$whisper_src" "$models/ggml-$size"
    fi
done

"$venv/bin/python" "$here/run_peers.py" --models "$models" --sizes $sizes --out "$here/results.md"
