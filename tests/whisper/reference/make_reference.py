#!/usr/bin/env python3
"""Golden outputs of a reference Whisper for our own engine to be compared against.

Reference: openai-whisper on the CPU in float32, with the Hugging Face checkpoint
(openai/whisper-tiny, openai/whisper-base, loaded by name through the hub cache) converted
to its layout in memory. Decoding as our server does it: one 30 s window, forced language,
task transcribe, no timestamps, greedy at temperature 0 without fallback, no prompt.

For every file it records the text and token ids, at decoding steps 0, 1 and 5 the top ten
raw logits (before any suppression) and the top ten log-probabilities after the suppression
rules, the no-speech probability, the language detected when none is given, and a few
statistics of the log-mel input and of the encoder output (to find which stage diverges).
With --cross-check it also runs transformers on the same checkpoint and records how far
the two Python implementations are apart, which is the scale of tolerance that makes sense.

Run by hand (never from the build):
  /work/venv-ref/bin/python tests/whisper/reference/make_reference.py --model tiny --cross-check
"""

import argparse
import datetime
import json
import os
import platform
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F
import whisper
import whisper.decoding
from huggingface_hub import snapshot_download
from safetensors.torch import load_file
from whisper.model import ModelDimensions, Whisper

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURES = os.path.join(REPO_ROOT, "tests", "fixtures")
POCKETSPHINX_DATA = "/usr/share/pocketsphinx/test/data"

# Speech of the pocketsphinx test data (16 kHz mono s16); tidigits' one raw file is speech too.
POCKETSPHINX_FILES = [
    "goforward.raw",
    "numbers.raw",
    "something.raw",
    "tidigits/dhd.2934z.raw",
    "cards/001.wav",
    "cards/002.wav",
    "cards/003.wav",
    "cards/004.wav",
    "cards/005.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
]

RECORDED_STEPS = (0, 1, 5)
TOP_K = 10


def hf_key_to_openai(key):
    """Maps a transformers Whisper parameter name onto openai-whisper's."""
    k = key[len("model."):] if key.startswith("model.") else key
    exact = {
        "encoder.embed_positions.weight": "encoder.positional_embedding",
        "decoder.embed_positions.weight": "decoder.positional_embedding",
        "decoder.embed_tokens.weight": "decoder.token_embedding.weight",
        "encoder.layer_norm.weight": "encoder.ln_post.weight",
        "encoder.layer_norm.bias": "encoder.ln_post.bias",
        "decoder.layer_norm.weight": "decoder.ln.weight",
        "decoder.layer_norm.bias": "decoder.ln.bias",
    }
    if k in exact:
        return exact[k]
    k = k.replace(".layers.", ".blocks.")
    for hf, oa in (
        (".self_attn_layer_norm.", ".attn_ln."),
        (".encoder_attn_layer_norm.", ".cross_attn_ln."),
        (".final_layer_norm.", ".mlp_ln."),
        (".self_attn.", ".attn."),
        (".encoder_attn.", ".cross_attn."),
        (".q_proj.", ".query."),
        (".k_proj.", ".key."),
        (".v_proj.", ".value."),
        (".out_proj.", ".out."),
        (".fc1.", ".mlp.0."),
        (".fc2.", ".mlp.2."),
    ):
        k = k.replace(hf, oa)
    return k


def load_openai_model(repo):
    path = snapshot_download(repo, allow_patterns=["config.json", "model.safetensors"])
    with open(os.path.join(path, "config.json")) as f:
        cfg = json.load(f)
    dims = ModelDimensions(
        n_mels=cfg["num_mel_bins"],
        n_audio_ctx=cfg["max_source_positions"],
        n_audio_state=cfg["d_model"],
        n_audio_head=cfg["encoder_attention_heads"],
        n_audio_layer=cfg["encoder_layers"],
        n_vocab=cfg["vocab_size"],
        n_text_ctx=cfg["max_target_positions"],
        n_text_state=cfg["d_model"],
        n_text_head=cfg["decoder_attention_heads"],
        n_text_layer=cfg["decoder_layers"],
    )
    weights = load_file(os.path.join(path, "model.safetensors"))
    state = {hf_key_to_openai(k): v.float() for k, v in weights.items() if k != "proj_out.weight"}
    model = Whisper(dims)
    model.load_state_dict(state, strict=True)
    model.eval()
    return model, path


def read_audio(path):
    """Float samples in [-1, 1) of a 16 kHz mono s16 file (raw or WAV)."""
    if path.endswith(".raw"):
        data = np.fromfile(path, dtype="<i2")
    else:
        with wave.open(path, "rb") as w:
            if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
                raise SystemExit(f"{path}: not 16 kHz mono s16")
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def top_pairs(values, k=TOP_K, digits=4):
    v, i = torch.topk(values, k)
    return [[int(a), round(float(b), digits)] for a, b in zip(i.tolist(), v.tolist())]


def tensor_probe(t, picks):
    """Mean, standard deviation, range and a few fixed elements of a 2-D tensor."""
    return {
        "shape": list(t.shape),
        "mean": round(float(t.mean()), 6),
        "std": round(float(t.std()), 6),
        "min": round(float(t.min()), 6),
        "max": round(float(t.max()), 6),
        "values": [[r, c, round(float(t[r, c]), 6)] for r, c in picks],
    }


def log_mel(audio, n_mels):
    """Log-mel of the audio padded with silence to one 30 s window (3000 frames).

    Padding the samples, not the spectrogram: a spectrogram padded with zeros is not the
    spectrogram of silence, and the model hears the difference.
    """
    return whisper.log_mel_spectrogram(whisper.pad_or_trim(torch.from_numpy(audio)), n_mels)


@torch.no_grad()
def reference_for(model, audio, language):
    tokenizer = whisper.tokenizer.get_tokenizer(
        model.is_multilingual, num_languages=model.num_languages, language=language, task="transcribe"
    )
    options = whisper.DecodingOptions(
        task="transcribe", language=language, temperature=0.0, without_timestamps=True, fp16=False
    )
    mel = log_mel(audio, model.dims.n_mels)

    # The reference's own decoding loop (key-value cache), for the tokens and the text.
    result = whisper.decode(model, mel, options)

    # The same greedy decoding step by step without a cache, to see the logits. The
    # suppression rules are the reference's own filter objects, applied in its order.
    task = whisper.decoding.DecodingTask(model, options)
    audio_features = model.embed_audio(mel[None])
    prefix = list(tokenizer.sot_sequence_including_notimestamps)
    tokens = torch.tensor([prefix])
    sample_len = model.dims.n_text_ctx // 2
    steps, out, sum_logprob, no_speech_prob = [], [], 0.0, None
    for step in range(sample_len):
        logits_all = model.logits(tokens, audio_features)
        if step == 0:
            sot_logits = logits_all[0, prefix.index(tokenizer.sot)].float()
            no_speech_prob = float(sot_logits.softmax(-1)[tokenizer.no_speech])
        raw = logits_all[:, -1].float()
        filtered = raw.clone()
        for f in task.logit_filters:
            f.apply(filtered, tokens)
        logprobs = F.log_softmax(filtered, dim=-1)
        next_token = int(filtered.argmax(-1))
        if step in RECORDED_STEPS:
            steps.append({
                "step": step,
                "token": next_token,
                "top": top_pairs(raw[0]),
                "top_logprob": top_pairs(logprobs[0]),
            })
        sum_logprob += float(logprobs[0, next_token])
        if next_token == tokenizer.eot:
            break
        out.append(next_token)
        tokens = torch.cat([tokens, torch.tensor([[next_token]])], dim=-1)

    if out != list(result.tokens):
        raise SystemExit(f"step-by-step decoding {out} differs from whisper.decode {result.tokens}")

    # Language detection when none is given: one step after <|startoftranscript|>.
    _, lang_probs = model.detect_language(mel[None])
    lang_probs = lang_probs[0]
    ranked = sorted(lang_probs.items(), key=lambda kv: -kv[1])[:3]

    mel_picks = [(0, 0), (10, 50), (40, 100), (79, 150), (0, 2999), (40, 1500)]
    enc = audio_features[0]
    enc_picks = [(0, 0), (0, 1), (100, 17), (750, 200), (1499, enc.shape[1] - 1)]
    return {
        "language": language,
        "text": result.text,
        "tokens": out,
        "steps": steps,
        "avg_logprob": round(sum_logprob / (len(out) + 1), 6),
        "avg_logprob_whisper": round(float(result.avg_logprob), 6),
        "no_speech_prob": round(no_speech_prob, 6),
        "no_speech_prob_whisper": round(float(result.no_speech_prob), 6),
        "detected_language": {"language": ranked[0][0], "prob": round(ranked[0][1], 6),
                              "top3": [[l, round(p, 6)] for l, p in ranked]},
        "mel": tensor_probe(mel, mel_picks),
        "encoder": tensor_probe(enc, enc_picks),
        "samples": int(audio.shape[0]),
    }


@torch.no_grad()
def cross_check(hf_path, audio, language, entry, hf_cache):
    """Runs transformers on the same checkpoint; records where it differs from the reference."""
    from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration, WhisperTokenizer

    if "model" not in hf_cache:
        hf_cache["model"] = WhisperForConditionalGeneration.from_pretrained(hf_path, torch_dtype=torch.float32).eval()
        hf_cache["fe"] = WhisperFeatureExtractor.from_pretrained(hf_path)
        hf_cache["tok"] = WhisperTokenizer.from_pretrained(hf_path)
    model, fe, tok = hf_cache["model"], hf_cache["fe"], hf_cache["tok"]
    feats = fe(audio, sampling_rate=16000, return_tensors="pt").input_features
    prefix = tok.convert_tokens_to_ids(
        ["<|startoftranscript|>", f"<|{language}|>", "<|transcribe|>", "<|notimestamps|>"])
    enc = model.model.encoder(feats).last_hidden_state
    # Teacher-forced on the reference's tokens, so each step's logits compare like for like.
    seq = torch.tensor([prefix + entry["tokens"]])
    logits = model(encoder_outputs=(enc,), decoder_input_ids=seq).logits[0]
    ref_mel = log_mel(audio, feats.shape[1])
    diffs = []
    for s in entry["steps"]:
        row = logits[len(prefix) - 1 + s["step"]]
        ids = [i for i, _ in s["top"]]
        ref = torch.tensor([v for _, v in s["top"]])
        diffs.append(float((row[ids] - ref).abs().max()))
    # Its own greedy decoding, with its generation config's suppression rules.
    gen = model.generate(input_features=feats, language=language, task="transcribe",
                         return_timestamps=False, num_beams=1, do_sample=False)
    hf_tokens = [t for t in gen[0].tolist() if t < tok.convert_tokens_to_ids("<|endoftext|>")]
    return {
        "max_top_logit_diff": round(max(diffs), 5),
        "mel_max_abs_diff": round(float((feats[0] - ref_mel).abs().max()), 5),
        "tokens_agree": hf_tokens == entry["tokens"],
        "text": tok.decode(hf_tokens).strip(),
    }


def speech_fixtures():
    """(key, path, language) of our own generated speech, when it exists."""
    texts = os.path.join(FIXTURES, "speech", "texts.json")
    if not os.path.exists(texts):
        return []
    with open(texts) as f:
        entries = json.load(f)
    return [(f"speech/{name}", os.path.join(FIXTURES, "speech", name), e["language"])
            for name, e in sorted(entries.items())]


def write_transcripts():
    """What the test data says was spoken (librivox, cards), for word error rates."""
    import re
    spoken = {}
    for folder, listing in (("librivox", "transcription"), ("cards", "cards.transcription")):
        with open(os.path.join(POCKETSPHINX_DATA, folder, listing)) as f:
            for line in f:
                m = re.match(r"\s*<s>(.*)</s>\s*\((\S+)\)", line)
                if m:
                    spoken[f"{folder}/{m.group(2)}.wav"] = " ".join(m.group(1).split())
    out = os.path.join(FIXTURES, "whisper", "transcripts.json")
    with open(out, "w") as f:
        json.dump(spoken, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", choices=["tiny", "base", "small"], default="tiny")
    ap.add_argument("--cross-check", action="store_true", help="also compare with transformers")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out", help="output file (default tests/fixtures/whisper/reference_<model>.json)")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    write_transcripts()
    repo = f"openai/whisper-{args.model}"
    model, hf_path = load_openai_model(repo)

    inputs = [(name, os.path.join(POCKETSPHINX_DATA, name), "en") for name in POCKETSPHINX_FILES]
    inputs += speech_fixtures()

    files, hf_cache = {}, {}
    for key, path, language in inputs:
        audio = read_audio(path)
        entry = reference_for(model, audio, language)
        if args.cross_check:
            entry["transformers"] = cross_check(hf_path, audio, language, entry, hf_cache)
        files[key] = entry
        print(f"{key} [{language}] {entry['text']!r} no_speech={entry['no_speech_prob']:.4f} "
              f"lang={entry['detected_language']['language']}"
              + (f" hf={entry['transformers']}" if args.cross_check else ""), file=sys.stderr)

    doc = {
        "meta": {
            "model": repo,
            "revision": os.path.basename(hf_path),
            "reference": f"openai-whisper {whisper.__version__}, torch {torch.__version__}, float32, CPU",
            "decoding": "one 30 s window, forced language, transcribe, <|notimestamps|>, greedy, "
                        "temperature 0 without fallback, no prompt, suppress_tokens -1, suppress_blank",
            "steps": "step k = logits predicting the k-th token after the forced prefix "
                     "<|startoftranscript|><|lang|><|transcribe|><|notimestamps|>; top = raw logits "
                     "before suppression, top_logprob = log-softmax after the suppression rules",
            "no_speech_prob": "softmax over the vocabulary at the <|startoftranscript|> position of the "
                              "first pass, at <|nospeech|>",
            "avg_logprob": "sum of the chosen tokens' log-probabilities (end-of-text included) / (tokens + 1)",
            "mel": "log-mel (whisper.log_mel_spectrogram) of the samples padded with zeros to 480000, values [bin, frame, value]",
            "encoder": "encoder output, values [frame, channel, value]",
            "made": datetime.date.today().isoformat(),
            "machine": platform.machine() + " " + platform.processor(),
        },
        "files": files,
    }
    out = args.out or os.path.join(FIXTURES, "whisper", f"reference_{args.model}.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    print(f"wrote {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
