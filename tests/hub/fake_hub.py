#!/usr/bin/python3
"""A Hugging Face style hub for the download tests, with the faults the real one
cannot be made to show on demand.

Serves repository org/model at one commit:
  config.json        small file: HEAD/GET on /resolve/ answer a relative redirect
                     to /api/resolve-cache/..., which answers with ETag = SHA-1
  weights/model.bin  "large" file: /resolve/ answers 302 with X-Linked-Etag (its
                     SHA-256) and X-Linked-Size, to an absolute address on another
                     host name (http://localhost:PORT/cdn/<sha256>), with Range
Prints "FILE <name> <sha256> <size>" for each file, then "PORT <port>". Every
request is appended to --log as one JSON line when it arrives, before the answer.

Faults (--fault, repeatable): cut (the first GET of the large file stops half-way),
badsum (the large file's bytes differ from its checksum), stall-get (the large
file's GET sends half and then nothing), stall-head (metadata requests hang),
status=N (every metadata request answers N), commit=TEXT / etag=TEXT (hostile
headers), slow (the large file trickles out, so that two downloads overlap),
no-range (Range ignored).
"""
import argparse
import hashlib
import http.server
import json
import random
import sys
import threading
import time

COMMIT = "0123456789abcdef0123456789abcdef01234567"
REPO = "org/model"

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--large-size", type=int, default=1 << 20)
parser.add_argument("--fault", action="append", default=[])
args = parser.parse_args()

faults = {}
for fault in args.fault:
    name, _, value = fault.partition("=")
    faults[name] = value

SMALL = b'{"model_type": "fake", "hidden_size": 8}\n'
LARGE = random.Random(7).randbytes(args.large_size)
LARGE_SHA = hashlib.sha256(LARGE).hexdigest()
SERVED_LARGE = LARGE
if "badsum" in faults:
    SERVED_LARGE = bytes([LARGE[0] ^ 0xFF]) + LARGE[1:]

log_lock = threading.Lock()
state = {"large_gets": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "range": self.headers.get("Range", ""),
            "auth": self.headers.get("Authorization", ""),
        }
        with log_lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def do_HEAD(self):
        self.record()
        self.answer(head=True)

    def do_GET(self):
        self.record()
        self.answer(head=False)

    def send(self, status, headers, body=b"", head=False):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def commit(self):
        return faults.get("commit", COMMIT)

    def answer(self, head):
        port = self.server.server_address[1]
        path = self.path
        prefixes = [f"/{REPO}/resolve/{rev}/" for rev in ("main", COMMIT)]
        file = next((path[len(p):] for p in prefixes if path.startswith(p)), None)
        if file is not None:
            if "stall-head" in faults:
                time.sleep(3600)
            if "status" in faults:
                status = int(faults["status"])
                return self.send(status, {"X-Error-Code": "RepoNotFound"}, b"{}", head)
            if file == "config.json":
                return self.send(307, {"Location": f"/api/resolve-cache/models/{REPO}/{COMMIT}/config.json",
                                       "X-Repo-Commit": self.commit()}, b"", head)
            if file == "weights/model.bin":
                return self.send(302, {
                    "Location": f"http://localhost:{port}/cdn/{LARGE_SHA}",
                    "X-Repo-Commit": self.commit(),
                    "X-Linked-Etag": '"' + faults.get("etag", LARGE_SHA) + '"',
                    "X-Linked-Size": str(len(LARGE)),
                    "Content-Length": "0",
                }, b"", head)
            return self.send(404, {"X-Error-Code": "EntryNotFound"}, b"{}", head)
        if path == f"/api/resolve-cache/models/{REPO}/{COMMIT}/config.json":
            etag = faults.get("etag", hashlib.sha1(SMALL).hexdigest())
            return self.send(200, {"ETag": f'"{etag}"', "X-Repo-Commit": self.commit()}, SMALL, head)
        if path == f"/cdn/{LARGE_SHA}":
            return self.large(head)
        self.send(404, {}, b"not here", head)

    def large(self, head):
        data = SERVED_LARGE
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-") and "no-range" not in faults:
            start = int(rng[len("bytes="):-1])
            if start >= len(data):
                return self.send(416, {"Content-Range": f"bytes */{len(data)}"}, b"", head)
        headers = {"Content-Length": str(len(data) - start), "Accept-Ranges": "bytes",
                   "ETag": f'"{LARGE_SHA}"'}
        status = 200
        if start > 0:
            status = 206
            headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if head:
            return
        with log_lock:
            state["large_gets"] += 1
            first = state["large_gets"] == 1
        body = data[start:]
        half = len(data) // 2 - start
        if "cut" in faults and first:
            self.wfile.write(body[:half])
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall-get" in faults:
            self.wfile.write(body[:max(half, 1)])
            self.wfile.flush()
            time.sleep(3600)
        step = 64 << 10
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            if "slow" in faults:
                time.sleep(0.05)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(f"FILE config.json {hashlib.sha256(SMALL).hexdigest()} {len(SMALL)}")
print(f"FILE weights/model.bin {LARGE_SHA} {len(LARGE)}")
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
