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
import random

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

# Random mixtures of the characters where pre-tokenisation has its corners: spaces of
# several kinds and lengths, apostrophes, digits, letters of several scripts,
# combining marks, punctuation and emoji.
ALPHABET = list(" \t\n\u00a0\u3000'") + list("aZsdmtlrev0159") + list("éßж中文한あカ\u0301\u0663\u00bd") + list(".,!?-\"()😀")


def random_texts(count, seed=20240102):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        n = rng.randint(1, 24)
        # Favour runs of one kind by repeating the previous character now and then.
        text = ""
        for _ in range(n):
            text += text[-1] if text and rng.random() < 0.3 else rng.choice(ALPHABET)
        texts.append(text)
    return texts


def main():
    here = pathlib.Path(__file__).resolve().parent
    snapshot = pathlib.Path(snapshot_download("openai/whisper-tiny",
                                              allow_patterns=["*.json", "merges.txt"]))
    fast = Tokenizer.from_file(str(snapshot / "tokenizer.json"))
    slow = WhisperTokenizer.from_pretrained(str(snapshot))
    cases = []
    for text in TEXTS + random_texts(60):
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
