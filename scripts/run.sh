#!/bin/sh
# Starts the bundled recognition server (when built) in the background, then the app.
# The server is stopped when the app exits.
set -eu
BUILD_DIR=${1:-build}
SERVER_PID=""
READY_FILE=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$READY_FILE" ]; then
    rm -f "$READY_FILE"
  fi
}
trap cleanup EXIT INT TERM
if [ -x "$BUILD_DIR/sotto-server" ]; then
  READY_FILE=$(mktemp)
  "$BUILD_DIR/sotto-server" >"$READY_FILE" &
  SERVER_PID=$!
  # Loading the speech model takes a moment: wait (at most 20 s) until the server
  # listens, so that the first dictation finds it. If it cannot start (for example
  # because the port is taken), the app runs anyway and reports the failed connection.
  i=0
  while [ $i -lt 200 ] && kill -0 "$SERVER_PID" 2>/dev/null && ! grep -q "listening on" "$READY_FILE"; do
    sleep 0.1
    i=$((i + 1))
  done
fi
"$BUILD_DIR/sotto"
