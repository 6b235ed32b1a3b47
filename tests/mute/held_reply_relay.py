#!/usr/bin/env python3
"""A relay in front of a PulseAudio server that can hold back the server's replies.

Listens on a TCP port on loopback (printed as the first line of standard output) and
passes each connection on to the server's unix socket. On the HOLD-th connection,
once the client has sent PACKETS packets (native protocol: a 20-byte descriptor
whose first field is the payload length, then the payload), what the server says
is kept back until the file RELEASE exists: the server has acted on the request,
the client does not hear so.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time


def pipe_client_to_server(client, server, counter, hold):
    buffered = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            # Counted before it goes on, so that no answer to it can slip through.
            buffered += data
            while len(buffered) >= 20:
                (length,) = struct.unpack(">I", buffered[:4])
                if len(buffered) < 20 + length:
                    break
                buffered = buffered[20 + length:]
                counter[0] += 1
                if counter[0] >= hold["packets"]:
                    hold["now"].set()
            server.sendall(data)
    except OSError:
        pass
    try:
        server.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pipe_server_to_client(server, client, hold, release):
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            if hold is not None and hold["now"].is_set():
                while not os.path.exists(release):
                    time.sleep(0.01)
            client.sendall(data)
    except OSError:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server_socket")
    p.add_argument("--hold", type=int, required=True, help="which connection (1 = the first)")
    p.add_argument("--packets", type=int, required=True)
    p.add_argument("--release", required=True)
    a = p.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    n = 0
    while True:
        client, _ = listener.accept()
        n += 1
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(a.server_socket)
        hold = {"packets": a.packets, "now": threading.Event()} if n == a.hold else None
        counter = [0]
        threading.Thread(target=pipe_client_to_server,
                         args=(client, server, counter, hold or {"packets": 1 << 30, "now": threading.Event()}),
                         daemon=True).start()
        threading.Thread(target=pipe_server_to_client, args=(server, client, hold, a.release), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
