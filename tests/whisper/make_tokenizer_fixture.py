#!/usr/bin/env python3
"""Writes tests/whisper/data/tokenizer_ids.json: the ids that the reference tokenizers
give for a set of texts with openai/whisper-tiny's files (no special tokens added).

Both the Rust `tokenizers` library (tokenizer.json) and the Python WhisperTokenizer
of `transformers` (vocab.json + merges.txt, its own regex) are asked; a text on which
they disagree is reported and left out. Not part of `make test`:

    python3 -m venv /work/venv-tok && /work/venv-tok/bin/pip install tokenizers transformers
    /work/venv-tok/bin/python tests/whisper/make_tokenizer_fixture.py
"""
import json
import pathlib

from huggingface_hub import snapshot_download
from tokenizers import Tokenizer
from transformers import WhisperTokenizer

TEXTS = [
    # The prompts the recogniser uses.
    "以下是普通话的句子。",
    " Hello world",
    "Hello world",
    # Contractions: only the ASCII apostrophe, lower case, counts.
    "I'm sure they'll've done it, can't they? We'd, you're, it's. 'S 'RE",
    "don\u2019t",
    # White space runs: a run before a word leaves its last space to the word.
    "a  b\n\n  c   ",
    "   leading",
    "trailing   ",
    "\t\ttabs\r\nnew line",
    "a\u00a0b\u3000c\u2003d",
    # Numbers of several kinds.
    "1234567 3.14 \u00bd \u0663\u0664 \u216b 2nd",
    # Scripts.
    "Привет, мир! Ёлка",
    "こんにちは、カタカナとひらがな。",
    "안녕하세요 세계",
    "Ünïcödé café naïve",
    "e\u0301te\u0301",
    "\u01c5ungla \u02b0aspirated",
    "中文，标点！还有“引号”和（括号）",
    # Symbols and punctuation.
    "👍🏽 ok 🇩🇪",
    "...!!!??? e.g. U.S.A. -- #hashtag @user $100",
    "antidisestablishmentarianism",
    "",
]


def main():
    here = pathlib.Path(__file__).resolve().parent
    snapshot = pathlib.Path(snapshot_download("openai/whisper-tiny",
                                              allow_patterns=["*.json", "merges.txt"]))
    fast = Tokenizer.from_file(str(snapshot / "tokenizer.json"))
    slow = WhisperTokenizer.from_pretrained(str(snapshot))
    cases = []
    for text in TEXTS:
        a = fast.encode(text, add_special_tokens=False).ids
        b = slow.encode(text, add_special_tokens=False)
        if a != b:
            print(f"disagree on {text!r}: tokenizers {a}, transformers {b}")
            continue
        if slow.decode(a) != text:
            print(f"not a round trip: {text!r} -> {slow.decode(a)!r}")
        cases.append({"text": text, "ids": a})
    out = here / "data" / "tokenizer_ids.json"
    lines = ",\n".join("  " + json.dumps(c, ensure_ascii=False) for c in cases)
    out.write_text('{"model": "openai/whisper-tiny", "cases": [\n' + lines + "\n]}\n", encoding="utf-8")
    print(f"{len(cases)} cases written to {out}")


if __name__ == "__main__":
    main()
