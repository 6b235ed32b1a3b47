#!/bin/sh
# Starts the bundled recognition server (when built) in the background, then the app.
# The server is stopped when the app exits.
set -eu
BUILD_DIR=${1:-build}
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM
if [ -x "$BUILD_DIR/sotto-server" ]; then
  "$BUILD_DIR/sotto-server" &
  SERVER_PID=$!
fi
"$BUILD_DIR/sotto"
