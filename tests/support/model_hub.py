#!/usr/bin/python3
"""Plays the Hugging Face hub for the program's first start: serves real model
repositories from snapshot folders of a Hugging Face cache, at a bounded rate,
so that a download takes long enough to be watched.

  model_hub.py --port 0 --repo openai/whisper-tiny=<cache>/models--openai--whisper-tiny/snapshots/<commit> \
               --rate 20000000 [--log requests.jsonl] [--gate FILE]

HEAD and GET on /<org>/<name>/resolve/<revision>/<file> answer as the hub does for
a file it serves itself: X-Repo-Commit (the snapshot's commit), ETag (the blob's
name in the cache: the SHA-256 of a large file, the git hash of a small one),
Content-Length; GET honours Range. Unknown repositories and files get 404.
Prints "PORT <port>" once listening. Every request is appended to --log as a JSON
line.
"""
import argparse
import http.server
import json
import os
import socketserver
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--repo", action="append", default=[], help="ORG/NAME=SNAPSHOT_FOLDER")
parser.add_argument("--rate", type=int, default=0, help="bytes per second of every GET (0: no limit)")
parser.add_argument("--log", default="")
parser.add_argument("--gate", default="",
                    help="a file: a large file's GET stops half-way until it exists (the download is held)")
args = parser.parse_args()

repos = {}
for entry in args.repo:
    repo_id, _, folder = entry.partition("=")
    folder = os.path.realpath(folder)
    repos[repo_id] = (os.path.basename(folder), folder)

log_lock = threading.Lock()


def file_info(path):
    """(etag, size) of a file of a snapshot: the cache names each blob by its ETag."""
    target = os.path.realpath(path)
    return os.path.basename(target), os.path.getsize(target)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self):
        if not args.log:
            return
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "range": self.headers.get("Range", "")}) + "\n")

    def locate(self):
        parts = self.path.split("?")[0].lstrip("/").split("/")
        # org / name / resolve / revision / file...
        if len(parts) < 5 or parts[2] != "resolve":
            return None
        repo_id = parts[0] + "/" + parts[1]
        if repo_id not in repos:
            return None
        commit, folder = repos[repo_id]
        name = "/".join(parts[4:])
        if ".." in parts[4:]:
            return None
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return None
        return commit, path

    def missing(self):
        body = b'{"error":"Entry not found"}'
        self.send_response(404)
        self.send_header("X-Error-Code", "EntryNotFound")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "GET":
            self.wfile.write(body)

    def answer(self, with_body):
        self.record()
        found = self.locate()
        if found is None:
            return self.missing()
        commit, path = found
        etag, size = file_info(path)
        start, end = 0, size - 1
        ranged = self.headers.get("Range", "")
        if with_body and ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            start = int(first or 0)
            end = int(last) if last else size - 1
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        self.send_response(206 if with_body and ranged else 200)
        self.send_header("X-Repo-Commit", commit)
        self.send_header("ETag", '"%s"' % etag)
        self.send_header("Accept-Ranges", "bytes")
        if with_body and ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1 if with_body else size))
        self.end_headers()
        if not with_body:
            return
        chunk = 64 * 1024
        began = time.monotonic()
        sent = 0
        hold_at = (size // 2) if args.gate and size > (1 << 20) else -1
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                data = f.read(min(chunk, left))
                if not data:
                    break
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    return
                left -= len(data)
                sent += len(data)
                if hold_at >= 0 and start + sent >= hold_at:
                    hold_at = -1
                    while not os.path.exists(args.gate):
                        time.sleep(0.05)
                    began = time.monotonic() - sent / args.rate if args.rate > 0 else began
                if args.rate > 0:
                    ahead = sent / args.rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", args.port), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
