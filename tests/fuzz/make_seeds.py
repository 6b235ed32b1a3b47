#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/), taken
from the cases of the unit tests. Run from anywhere; the files are committed."""
import gzip
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i, data in enumerate(seeds):
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, f"seed-{i:02d}"), "wb") as f:
            f.write(data)


def gz(data):
    # mtime 0 keeps the seeds byte-identical from run to run.
    return gzip.compress(data, mtime=0)


# Volcano server frames.
def volcano(msg_type, flags, serial, compress, payload, sequence=None):
    head = bytes([0x11, (msg_type << 4) | flags, (serial << 4) | compress, 0])
    body = b""
    if sequence is not None:
        body += struct.pack(">i", sequence)
    return head + body + struct.pack(">I", len(payload)) + payload


def volcano_error(code, message, compress=0):
    head = bytes([0x11, 0xF0, 0x10 | compress, 0])
    return head + struct.pack(">II", code, len(message)) + message


partial_json = '{"result":{"text":"你好"},"audio_info":{"duration":320}}'.encode()
final_json = '{"result":{"text":"你好，世界","utterances":[{"definite":true}]}}'.encode()
write("fuzz_volcano_response", [
    volcano(9, 0, 1, 0, partial_json),
    volcano(9, 1, 1, 1, gz(partial_json), sequence=2),
    volcano(9, 3, 1, 1, gz(final_json), sequence=-3),
    volcano(9, 0, 1, 0, b'{"result":null}'),
    volcano(9, 0, 1, 0, b'{"result":{"text":"a","text":"b"}}'),
    volcano_error(45000001, b"invalid request"),
    volcano_error(55000031, gz("服务繁忙".encode()), compress=1),
])

# Self-hosted protocol, server to client.
write("fuzz_selfhost_server_frame", [
    '{"type":"ready"}',
    '{"type":"ready","version":2}',
    '{"type":"partial","text":"ni"}',
    '{"text":"","type":"final"}',
    '{"type":"final","text":"你好","confidence":0.9,"extra":{"a":1,"a":2}}',
    '{"type":"error","message":"quota exceeded"}',
    '{"type":"final","text":"a","text":"b"}',
    '{"type":"partial","text":"tab\\there \\u00e9 \\ud83d\\ude00"}',
])

# Self-hosted protocol, client to server.
write("fuzz_selfhost_client_frame", [
    '{"type":"start","lang":"zh-CN"}',
    '{"type":"start","lang":"en-US","token":"abc123"}',
    '{"type":"start","lang":"a\\"b"}',
    '{"type":"end"}',
    '{"type":"start","lang":"x","token":5}',
])

# config.toml.
with open(os.path.join(ROOT, "tests/fixtures/config_template.toml"), "rb") as f:
    template = f.read()
saved = (
    '[api]\nbackend = "volcano"\nappid = "app \\"1\\""\ntoken = "tok\\\\en\\twith\\nbreaks\\u0001"\n'
    'resource_id = "volc.seedasr.sauc.duration"\nlanguage = "ja-JP"\n'
    'selfhost_url = "wss://asr.example.com:8848/"\nselfhost_token = ""\n\n'
    '[hotkey]\nmodifiers = ["ctrl", "shift"]\nkey = "F9"\n\n'
    '[audio]\nsample_rate = 48000\nmax_recording_seconds = 0\n\n'
    '[feedback]\nshow_overlay = true\nplay_sound = false\nmute_system_audio = true\n\n'
    '[output]\nrestore_clipboard = false\n\n'
    '[general]\nauto_start = true\naccessibility_prompt_shown = true\n\n'
    '[[replacements]]\ntrigger = "邮箱"\nreplacement = "me@example.com"\n\n'
    '[[replacements]]\ntrigger = "签名"\nreplacement = "张三 | 某某公司\\n138xxxxxxxx"\n'
)
write("fuzz_config", [
    template,
    saved,
    '# a comment\n[api]\nbackend = "volcano"\nfuture_key = 1\n',
    '[api]\nappid = 12345\n',
    '[audio]\nsample_rate = 16000\nmax_recording_seconds = 65535\n',
    "[hotkey]\nmodifiers = ['alt', 'super']\nkey = 'Space'\n",
])

# history.json.
write("fuzz_history", [
    '[\n  {"time": "2024-01-02 03:04:05", "text": "old one"},\n'
    '  {"text": "newer", "time": "2025-03-07 09:05:31", "duration_ms": 2500, "source": "v2"}\n]',
    "[]",
    "  \r\n\t ",
    '[{"time":"2026-01-01 00:00:00","text":"你好\\n世界","duration_ms":18446744073709551615}]',
])


# WAV files.
def wav(fmt_chunk, data, extra_chunks=b""):
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk + extra_chunks
    body += b"data" + struct.pack("<I", len(data)) + data
    if len(data) & 1:
        body += b"\0"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fmt_pcm(fmt_tag, channels, rate, bits):
    block = channels * bits // 8
    return struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)


def fmt_extensible(sub_tag, channels, rate, bits):
    base = fmt_pcm(0xFFFE, channels, rate, bits)
    guid = struct.pack("<H", sub_tag) + bytes.fromhex("000000001000800000aa00389b71")
    return base + struct.pack("<HHI", 22, bits, 0) + guid


pcm = struct.pack("<8h", 0, 1000, -1000, 32767, -32768, 5, -5, 0)
floats = struct.pack("<6f", 0.0, 0.5, -0.5, 1.0, -1.0, 2.0)
write("fuzz_wav", [
    wav(fmt_pcm(1, 1, 16000, 16), pcm),
    wav(fmt_pcm(1, 2, 44100, 16), pcm),
    wav(fmt_pcm(3, 2, 48000, 32), floats),
    wav(fmt_extensible(3, 1, 8000, 32), floats),
    wav(fmt_extensible(1, 2, 22050, 16), pcm, extra_chunks=b"LIST" + struct.pack("<I", 3) + b"abc\0"),
    wav(fmt_pcm(1, 1, 16000, 16), pcm)[:-6],
])


# The server session target: mode byte, then kind | length (LE16) | payload.
def msg(kind, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return bytes([kind]) + struct.pack("<H", len(payload)) + payload


def repeated(payload, total):
    # kind 5: binary, the payload repeated to 32 times the length field
    assert total % 32 == 0
    return bytes([5]) + struct.pack("<H", total // 32) + payload[: total // 32]


start = '{"type":"start","lang":"en-US","token":"fuzz-token-7f3a"}'
end = '{"type":"end"}'
audio = struct.pack("<100h", *[(i * 331) % 2000 - 1000 for i in range(100)])


# The conversations both server targets start from, before their mode byte: whole
# sessions, sessions cut short, messages out of order, audio of half samples, a
# truncated start message.
def conversations(start_message):
    return [
        msg(0, start_message) + repeated(audio, 6400) + msg(1, audio) + msg(0, end),
        msg(0, start_message) + msg(3, audio) + msg(2, end),
        msg(0, start_message) + msg(0, end),
        msg(0, '{"type":"start","lang":"zh-CN"}'),
        msg(0, '{"type":"start","lang":"en","token":"wrong"}'),
        msg(1, audio),
        msg(0, end),
        msg(0, start_message) + msg(1, b"\0\x80" + audio) + msg(0, end),
        msg(0, start_message) + msg(1, audio + b"\1\x80") + msg(0, end),
        msg(0, start_message) + msg(0, start_message),
        msg(0, '{"type":"start","lang":"en","tok'),
    ]


# Mode bit 0 of the session target half-closes instead of closing.
session_modes = b"\0\1\0\0\0\0\0\1\0\0\0"
write("fuzz_server_session", [bytes([m]) + c for m, c in zip(session_modes, conversations(start), strict=True)])

# The session protocol target: the same layout; mode bit 0 requires the token, bit 1
# limits the audio to one second, bit 2 stops the server during the last message.
# Kind bit 3: an idle time-out while the message is handled.
over_a_second = bytes([5]) + struct.pack("<H", 1032) + (audio * 6)[:1032]
no_token_start = '{"type":"start","lang":"en-US"}'
# A conversation carries the token where the mode requires one.
protocol_modes = b"\1\1\0\1\1\0\0\0\0\0\1"
write("fuzz_server_protocol", [
    bytes([m]) + conversations(start if m & 1 else no_token_start)[i] for i, m in enumerate(protocol_modes)
] + [
    b"\2" + msg(0, no_token_start) + over_a_second + msg(0, end),
    b"\4" + msg(0, no_token_start) + repeated(audio, 6400),
    b"\0" + msg(0, no_token_start) + msg(9, audio) + msg(0, end),
    b"\0" + msg(0, no_token_start) + msg(1, audio[:51]) + msg(0, end),
])

# safetensors files: a small valid one of each float dtype, and the near misses of
# the unit tests' table.
def safetensors(header, data=b""):
    header = header.encode()
    return struct.pack("<Q", len(header)) + header + data


write("fuzz_safetensors_header", [
    safetensors('{"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},'
                '"h":{"dtype":"F16","shape":[2],"data_offsets":[24,28]},'
                '"b":{"dtype":"BF16","shape":[],"data_offsets":[28,30]}}', bytes(30)),
    safetensors('{"e":{"dtype":"I64","shape":[0,4],"data_offsets":[0,0]},'
                '"u":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}}', b"abc"),
    safetensors('{"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},'
                '"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}}', bytes(8)),
    safetensors('{"w":{"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]}}'),
    safetensors('{"w":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}}', bytes(8)),
    struct.pack("<Q", 1 << 40) + b"{}",
])


# Tokenizer files, cut at "\n@@\n" into vocab.json, merges.txt, tokenizer.json and
# added_tokens.json: GPT-2's byte alphabet, a few merges and Whisper's control tokens.
def byte_alphabet():
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = {}, 0
    for b in range(256):
        if b in printable:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return chars


def mini_tokenizer():
    import json
    chars = byte_alphabet()
    vocab = {chars[b]: b for b in range(256)}
    merges = [("h", "e"), ("\u0120", "he"), ("l", "l"), ("\u0120", "w"), ("o", "r")]
    for a, b in merges:
        vocab[a + b] = len(vocab)
    vocab["<|endoftext|>"] = len(vocab)
    control = ["<|startoftranscript|>", "<|en|>", "<|zh|>", "<|translate|>", "<|transcribe|>",
               "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>"]
    added = {t: len(vocab) + i for i, t in enumerate(control)}
    merges_txt = "#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges)
    tokenizer_json = {"added_tokens": [{"id": i, "content": t, "special": True} for t, i in added.items()],
                      "model": {"type": "BPE", "vocab": vocab, "merges": [[a, b] for a, b in merges]}}
    dump = lambda v: json.dumps(v, ensure_ascii=False)
    sep = "\n@@\n"
    return [
        dump(vocab) + sep + merges_txt + sep + sep + dump(added),
        sep + sep + dump(tokenizer_json),
        sep + sep + dump(tokenizer_json) + sep + dump(added),
        dump(vocab) + sep + merges_txt + "x qq\n" + sep + sep + dump(added),
    ]


write("fuzz_tokenizer_load", mini_tokenizer())
