#!/bin/sh
# Fails when code below the application core includes one of its headers: nothing
# outside src/main may include "main/...".
set -eu
cd "$(dirname "$0")/.."
bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]main/' src server tools bench tests \
        --include='*.cpp' --include='*.hpp' --include='*.h' 2>/dev/null \
      | grep -v '^src/main/' | grep -v '^tests/main/' | grep -v '^tests/support/fake_desktop' || true)
if [ -n "$bad" ]; then
  echo "Layering violation: only src/main (and its tests) may include main/ headers:" >&2
  echo "$bad" >&2
  exit 1
fi
