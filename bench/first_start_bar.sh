#!/bin/sh
# A new user's first start against the real hub: no configuration, an empty model
# cache, the default model downloaded by the app's own server in view of the user,
# then Mandarin and English dictations pasted into a Tk window. Prints when the
# download showed, when the model was ready, and every pasted text.
#   bench/first_start_bar.sh [BUILD_DIR]
# Uses the machine's loopback port 8848: nothing else may listen there.
set -eu
BUILD_DIR=${1:-build}
SOTTO_FIRST_START_REAL_HUB=1 "$BUILD_DIR/tests/test_e2e_first_start" --gtest_filter='FirstStartRealHub.*'
