#!/bin/sh
# Runs the app from the build folder. It starts the bundled recognition server
# (build/sotto-server) itself when the default endpoint has no server.
set -eu
BUILD_DIR=${1:-build}
exec "$BUILD_DIR/sotto"
