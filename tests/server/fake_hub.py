#!/usr/bin/env python3
"""Plays the Hugging Face hub for one repository, from a snapshot folder of the real
cache, so that the server's download can be held half-way.

    fake_hub.py SNAPSHOT_DIR REPO_ID [--hold-at FRACTION --release FILE] [--down-until FILE]

Answers HEAD and GET /REPO_ID/resolve/{main,COMMIT}/FILE as the hub does (X-Repo-Commit,
X-Linked-Etag, X-Linked-Size; the commit is the snapshot folder's name, each ETag
its blob's name; a byte range resumes). With --hold-at, model.safetensors slows to a
byte every 0.1 s after that fraction of its bytes until the file --release exists. With
--down-until, every request is answered 503 (the hub in trouble) until that file exists.
Prints "PORT <n>" once it listens.
"""

import argparse
import http.server
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("snapshot")
    ap.add_argument("repo")
    ap.add_argument("--hold-at", type=float, default=None)
    ap.add_argument("--release", default=None)
    ap.add_argument("--down-until", default=None)
    args = ap.parse_args()
    commit = os.path.basename(os.path.normpath(args.snapshot))
    # The revision asked for first, then the commit it resolved to.
    prefixes = [f"/{args.repo}/resolve/main/", f"/{args.repo}/resolve/{commit}/"]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stderr.write("fake hub: " + fmt % a + "\n")
            sys.stderr.flush()

        def file(self):
            for prefix in prefixes:
                if self.path.startswith(prefix):
                    path = os.path.join(args.snapshot, self.path[len(prefix):])
                    return path if os.path.isfile(path) else None
            return None

        def head_for(self, path, status, start, length):
            etag = os.path.basename(os.path.realpath(path))
            size = os.path.getsize(path)
            self.send_response(status)
            self.send_header("X-Repo-Commit", commit)
            self.send_header("X-Linked-Etag", f'"{etag}"')
            self.send_header("X-Linked-Size", str(size))
            self.send_header("Content-Length", str(length))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
            self.end_headers()

        def not_found(self):
            self.send_response(404)
            self.send_header("X-Error-Code", "EntryNotFound")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def down(self):
            if args.down_until is None or os.path.exists(args.down_until):
                return False
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True

        def do_HEAD(self):
            if self.down():
                return
            path = self.file()
            if path is None:
                return self.not_found()
            size = os.path.getsize(path)
            self.head_for(path, 200, 0, size)

        def do_GET(self):
            if self.down():
                return
            path = self.file()
            if path is None:
                return self.not_found()
            size = os.path.getsize(path)
            start = 0
            rng = self.headers.get("Range", "")
            if rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
            self.head_for(path, 206 if start else 200, start, size - start)
            hold = None
            if args.hold_at is not None and path.endswith("model.safetensors"):
                hold = int(size * args.hold_at)
            with open(path, "rb") as f:
                f.seek(start)
                pos = start
                while pos < size:
                    if hold is not None and pos >= hold:
                        # A byte now and then until the test lets the rest go: a
                        # stalled but live transfer, which the client reports on.
                        while not os.path.exists(args.release) and pos < size:
                            self.wfile.write(f.read(1))
                            self.wfile.flush()
                            pos += 1
                            time.sleep(0.1)
                        hold = None
                        continue
                    n = min(1 << 16, size - pos, (hold - pos) if hold is not None else size)
                    chunk = f.read(n)
                    self.wfile.write(chunk)
                    pos += len(chunk)
                    if hold is not None and pos >= hold:
                        self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
