#!/usr/bin/env python3
"""Word error rate of recognised texts against what was spoken.

Hypotheses: a JSON object, either file -> text, or the reference files' layout
(files -> {text, language}). Truths: tests/fixtures/whisper/transcripts.json (the test
data's own transcripts) and tests/fixtures/speech/texts.json (our generated speech).

English is compared after Whisper's EnglishTextNormalizer (lower case, no punctuation,
spellings and numbers made uniform: "Mr." = "mister", "ten" = "10"), so that a digit
against a word is not counted as an error. Chinese is compared by characters (CER), without
punctuation or spaces, after converting traditional characters to simplified with Debian's
libopencc (small models often answer in traditional characters).

  /work/venv-ref/bin/python tests/whisper/reference/wer.py tests/fixtures/whisper/reference_tiny.json
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import sys
import unicodedata

import jiwer

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.abspath(os.path.join(HERE, "..", "..", "fixtures"))


def load_truths():
    truths = {}
    with open(os.path.join(FIXTURES, "whisper", "transcripts.json")) as f:
        truths.update({k: (v, "en") for k, v in json.load(f).items()})
    speech = os.path.join(FIXTURES, "speech", "texts.json")
    if os.path.exists(speech):
        with open(speech) as f:
            truths.update({f"speech/{k}": (v["text"], v["language"]) for k, v in json.load(f).items()})
    return truths


def load_hypotheses(path):
    with open(path) as f:
        doc = json.load(f)
    files = doc.get("files", doc)
    return {k: (v["text"] if isinstance(v, dict) else v) for k, v in files.items()}


class Simplifier:
    """Traditional to simplified Chinese through libopencc's C interface, if installed."""

    def __init__(self):
        self.lib, self.handle = None, None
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
        if handle in (None, 0, ctypes.c_void_p(-1).value):
            return
        self.lib, self.handle = lib, handle

    def __call__(self, text):
        if not self.lib:
            return text
        data = text.encode()
        out = self.lib.opencc_convert_utf8(self.handle, data, len(data))
        try:
            return ctypes.string_at(out).decode()
        finally:
            self.lib.opencc_convert_utf8_free(out)


def chinese_chars(text, simplify):
    text = simplify(text)
    return " ".join(c for c in text if not c.isspace() and not unicodedata.category(c).startswith("P"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("hypotheses", nargs="+", help="JSON files of recognised texts")
    ap.add_argument("--only", help="keep files whose name contains this (e.g. librivox)")
    ap.add_argument("--quiet", action="store_true", help="totals only")
    args = ap.parse_args()

    from whisper.normalizers import EnglishTextNormalizer
    english = EnglishTextNormalizer()
    simplify = Simplifier()
    truths = load_truths()

    for path in args.hypotheses:
        hyps = load_hypotheses(path)
        groups = {"en": ([], []), "zh": ([], [])}
        for key in sorted(hyps):
            if key not in truths or (args.only and args.only not in key):
                continue
            truth, language = truths[key]
            if language == "zh":
                ref, hyp = chinese_chars(truth, simplify), chinese_chars(hyps[key], simplify)
            else:
                ref, hyp = english(truth), english(hyps[key])
            groups[language][0].append(ref)
            groups[language][1].append(hyp or "<empty>")
            if not args.quiet:
                rate = jiwer.wer(ref, hyp or "<empty>")
                print(f"{path}\t{key}\t{rate:.3f}\t{hyps[key]!r}")
        for language, (refs, hyp_list) in groups.items():
            if refs:
                measure = "CER" if language == "zh" else "WER"
                out = jiwer.process_words(refs, hyp_list)
                errors = out.substitutions + out.deletions + out.insertions
                total = sum(len(r.split()) for r in refs)
                print(f"{path}\t{language}\t{measure} {out.wer * 100:.2f} % "
                      f"({errors} errors / {total}, {len(refs)} files)")


if __name__ == "__main__":
    sys.exit(main())
