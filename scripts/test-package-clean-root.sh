#!/bin/bash
# Installs the Debian package into a fresh Debian 12 root with apt, as a user
# would, and runs the programs there: every library and file they need at run
# time must come from the package's dependencies, not from this machine.
#
#   test-package-clean-root.sh BUILD_DIR
#
# The pristine root (debootstrap minbase from this machine's Debian mirror) is
# kept as a tarball under ${SOTTO_TEST_CACHE:-~/.cache/sotto-test}, keyed by the
# mirror's InRelease file, so later runs only unpack it. A tarball whose
# checksum or content does not hold is made again.
#
# Needs root (chroot, mount; skipped without), debootstrap, zstd, Xvfb and the
# mirror. Skipped for sanitizer builds.
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${SOTTO_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sotto-test}
SUITE=bookworm
# Bounds of the slow steps; generous, the machine is shared.
APT_TIMEOUT=1200
RUN_TIMEOUT=120

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "== $*"; }
seconds_since() { echo $(( $(date +%s) - $1 )); }

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for chroot and mount"
# A package is made from a release build; a sanitizer build's programs want their
# runtime's options and suppressions, which no clean install carries.
if grep -q '^SANITIZE:STRING=..*' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  skip "a sanitizer build ($(sed -n 's/^SANITIZE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")) is not packaged for installing"
fi
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/deps.sh)"
command -v zstd >/dev/null || fail "zstd is not installed"
CHROOT=$(command -v chroot) || fail "no chroot"

# Every mount below a folder, deepest first.
mounts_below() {
  awk -v base="$1/" 'index($2, base) == 1 { print $2 }' /proc/self/mounts | sort -r
}

# Unmounts and removes a scratch folder; fails while a mount stays.
remove_scratch() {
  local m
  while IFS= read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done < <(mounts_below "$1")
  if [ -n "$(mounts_below "$1")" ]; then
    echo "FAIL: mounts left below $1: $(mounts_below "$1" | tr '\n' ' ')" >&2
    return 1
  fi
  # Never through a mount: what is left is ours alone.
  rm -rf --one-file-system "$1"
}

# A run killed outright (SIGKILL at a test timeout) runs no trap: its folder, its
# mounts and the programs it started in its root are cleared by the next run.
# A folder is a dead run's when the process named in it is gone, or when it names
# none and is older than the time a run takes to write its name.
reap_dead_runs() {
  local d owner p r
  for d in /tmp/sotto-clean-root.*; do
    [ -d "$d" ] || continue
    owner=$(cat "$d/owner" 2>/dev/null || true)
    if [ -n "$owner" ]; then
      kill -0 "$owner" 2>/dev/null && continue
    else
      [ -n "$(find "$d" -maxdepth 0 -mmin +10)" ] || continue
    fi
    for p in /proc/[0-9]*; do
      r=$(readlink "$p/root" 2>/dev/null) || continue
      case "$r" in "$d"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
    done
    echo "== clearing $d, left by a run that was killed"
    remove_scratch "$d" || true
  done
}
reap_dead_runs

WORK=$(mktemp -d /tmp/sotto-clean-root.XXXXXX)
echo $$ >"$WORK/owner"
ROOT="$WORK/root"
SERVER_PID=""
APP_PID=""
XVFB_PID=""

cleanup() {
  local status=$?
  set +e
  # A signal that ends a "IFS= read" runs the traps with its IFS.
  IFS=$' \t\n'
  local pid
  for pid in $SERVER_PID $APP_PID $XVFB_PID; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  remove_scratch "$WORK" || status=1
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    "$CHROOT" "$ROOT" "$@"
}

# Waits until a line of FILE holds TEXT, reading it as it grows (tail -F into a
# FIFO): the wait ends with the line itself, or after SECONDS.
await_line() {
  local line found=1 tail_pid
  rm -f "$WORK/await.fifo" && mkfifo "$WORK/await.fifo"
  timeout "$3" tail -n +1 -F "$1" >"$WORK/await.fifo" 2>/dev/null &
  tail_pid=$!
  exec 6<"$WORK/await.fifo"
  while IFS= read -r line <&6; do
    case "$line" in *"$2"*) found=0; break ;; esac
  done
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  exec 6<&-
  return $found
}

# ---- The package -----------------------------------------------------------------
(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB=$(ls "$WORK"/out/sotto_*_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || fail "no sotto_<version>_<arch>.deb"
VERSION=$(dpkg-deb -f "$DEB" Version)

# ---- This machine's Debian sources -----------------------------------------------
# Entries of the Debian suites only (other vendors' repositories stay out):
# deb822 paragraphs and one-line entries whose suite is bookworm or one of its
# -updates/-security/-backports companions.
debian_sources_deb822() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v suite="$SUITE" '
      function flush() {
        if (para != "" && is_deb && ours && !off) printf "%s\n", para
        para = ""; is_deb = 0; ours = 0; off = 0
      }
      /^[ \t]*$/ { flush(); next }
      {
        para = para $0 "\n"
        if (tolower($1) == "types:") for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1
        if (tolower($1) == "suites:")
          for (i = 2; i <= NF; i++) if ($i ~ ("^" suite "(-updates|-security|-backports)?$")) ours = 1
        if (tolower($1) == "enabled:" && tolower($2) == "no") off = 1
      }
      END { flush() }' "$f"
  done
}
debian_sources_oneline() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk -v suite="$SUITE" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ ("^" suite "(-updates|-security|-backports)?$")) print
      }' "$f"
  done
}
DEB822=$(debian_sources_deb822)
ONELINE=$(debian_sources_oneline)
# The mirror of the release itself, for debootstrap.
MIRROR=$( { printf '%s\n' "$DEB822" | awk -v suite="$SUITE" '
    /^[ \t]*$/ { if (uri != "" && hit) { print uri; exit } uri = ""; hit = 0; next }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
    END { if (uri != "" && hit) print uri }'
  printf '%s\n' "$ONELINE" | awk -v suite="$SUITE" '{
      i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) print $i }'; } | head -n 1)
[ -n "$MIRROR" ] || fail "no $SUITE entry in this machine's apt sources"
MIRROR=${MIRROR%/}
note "mirror $MIRROR"

# ---- The pristine root, cached ------------------------------------------------------
fetch() {
  if command -v curl >/dev/null; then curl -fsS --max-time 60 -o "$2" "$1"; else wget -q -T 60 -O "$2" "$1"; fi
}
fetch "$MIRROR/dists/$SUITE/InRelease" "$WORK/InRelease" || fail "cannot read $MIRROR/dists/$SUITE/InRelease"
RELEASE_KEY=$(sha256sum "$WORK/InRelease" | cut -c1-16)
KEY="$SUITE-minbase-$(debootstrap --version | awk '{print $2}')-$RELEASE_KEY"
TARBALL="$CACHE/root-$KEY.tar.zst"
mkdir -p "$CACHE"

# A root is whole when its tarball matches the checksum written after it and the
# unpacked tree holds a working dpkg database.
unpack_cached_root() {
  [ -s "$TARBALL" ] && [ -s "$TARBALL.sha256" ] || return 1
  (cd "$CACHE" && sha256sum --quiet -c "$(basename "$TARBALL").sha256") >/dev/null 2>&1 || return 1
  rm -rf --one-file-system "$ROOT" && mkdir "$ROOT"
  tar -C "$ROOT" --numeric-owner -I zstd -xpf "$TARBALL" 2>"$WORK/untar.log" || return 1
  [ -x "$ROOT/usr/bin/apt-get" ] && [ -s "$ROOT/var/lib/dpkg/status" ] || return 1
  [ -z "$(in_root dpkg --audit 2>&1)" ] || return 1
}

make_root_tarball() {
  local fresh="$WORK/fresh" started
  started=$(date +%s)
  debootstrap --variant=minbase "$SUITE" "$fresh" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -n 30 "$WORK/debootstrap.log" >&2; fail "debootstrap $SUITE from $MIRROR"; }
  # Downloaded archives are not part of a pristine root.
  rm -rf "$fresh"/var/cache/apt/archives/*.deb "$fresh"/var/lib/apt/lists/*_* 2>/dev/null || true
  tar -C "$fresh" --numeric-owner -I 'zstd -T2 -3' -cpf "$TARBALL.part" .
  (cd "$CACHE" && sha256sum "$(basename "$TARBALL").part" | sed 's/\.part$//') >"$TARBALL.sha256.part"
  mv "$TARBALL.part" "$TARBALL"
  mv "$TARBALL.sha256.part" "$TARBALL.sha256"
  rm -rf --one-file-system "$fresh"
  note "made the $SUITE root in $(seconds_since "$started") s"
}

started=$(date +%s)
mkdir "$ROOT"
{
  # One run at a time makes or reads the cache.
  flock -w 1800 9 || fail "the root cache stays locked: $CACHE/lock"
  if ! unpack_cached_root; then
    note "no usable cached root for $KEY: making it"
    rm -f "$TARBALL" "$TARBALL.sha256"
    make_root_tarball
    unpack_cached_root || { cat "$WORK/untar.log" >&2; fail "the root just made does not unpack"; }
  else
    note "cached root $TARBALL"
  fi
  # Roots of older mirror states are never used again.
  find "$CACHE" -maxdepth 1 -name 'root-*.tar.zst*' ! -name "root-$KEY.tar.zst*" -delete
} 9>"$CACHE/lock"
note "root ready in $(seconds_since "$started") s"

# ---- Into the root -----------------------------------------------------------------
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp /etc/hosts "$ROOT/etc/hosts"
rm -f "$ROOT/etc/apt/sources.list" "$ROOT"/etc/apt/sources.list.d/*
[ -z "$DEB822" ] || printf '%s\n' "$DEB822" >"$ROOT/etc/apt/sources.list.d/debian.sources"
[ -z "$ONELINE" ] || printf '%s\n' "$ONELINE" >"$ROOT/etc/apt/sources.list"
# No service starts inside a chroot.
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod 755 "$ROOT/usr/sbin/policy-rc.d"
mount -t proc proc "$ROOT/proc"
cp "$DEB" "$ROOT/tmp/"

started=$(date +%s)
timeout "$APT_TIMEOUT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive \
  "$CHROOT" "$ROOT" sh -c "apt-get -q update && apt-get -q install -y --no-install-recommends /tmp/$(basename "$DEB")" \
  >"$WORK/apt.log" 2>&1 || { tail -n 40 "$WORK/apt.log" >&2; fail "apt-get install of the package in the clean root"; }
note "apt-get installed the package and $(grep -c '^Setting up' "$WORK/apt.log") packages in $(seconds_since "$started") s ($(grep '^Fetched' "$WORK/apt.log" | tail -n 1))"
[ "$(in_root dpkg-query -W -f='${Status} ${Version}' sotto)" = "install ok installed $VERSION" ] ||
  fail "sotto $VERSION is not installed in the root"

# ---- What the programs need at run time ------------------------------------------------
for b in sotto sotto-server sotto-transcribe; do
  out=$(in_root ldd "/usr/bin/$b" 2>&1) || fail "ldd /usr/bin/$b: $out"
  if printf '%s\n' "$out" | grep -q 'not found'; then
    fail "/usr/bin/$b in the clean root: $(printf '%s\n' "$out" | grep 'not found' | tr '\n' ' ')"
  fi
done

# What the code opens or runs without linking it, each from a hand-listed dependency.
while IFS='|' read -r what pattern; do
  [ -n "$what" ] || continue
  # shellcheck disable=SC2086
  set -- $ROOT$pattern
  [ -e "$1" ] || fail "$what: nothing at $pattern in the clean root"
done <<'EOF'
English PocketSphinx model|/usr/share/pocketsphinx/model/en-us/en-us
event sounds|/usr/share/sounds/freedesktop/stereo/*.oga
libcanberra's PulseAudio backend|/usr/lib/*/libcanberra-*/libcanberra-pulse.so
pactl for the crash hook|/usr/bin/pactl
xdg-open|/usr/bin/xdg-open
ps|/usr/bin/ps
CA bundle for the model download|/etc/ssl/certs/ca-certificates.crt
a CJK font|/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
an emoji font|/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf
OpenCC's conversion tables|/usr/share/opencc/t2s.json
EOF

# The package itself brings no speech model.
models=$(in_root dpkg -L sotto | grep -E -i '\.(safetensors|gguf|ggml|onnx|pt|pth|ckpt|npz|bin)$|/model' || true)
[ -z "$models" ] || fail "the package installs model files: $models"

for b in sotto-server sotto-transcribe; do
  out=$(in_root "/usr/bin/$b" --help 2>&1) || fail "$b --help in the clean root: $out"
  printf '%s\n' "$out" | grep -qi "usage:" || fail "$b --help prints no usage: $out"
done
note "sotto-server --help, sotto-transcribe --help run in the clean root"

# The app has no mode that ends by itself; without an X display it reads its
# configuration, builds its Qt side (offscreen platform plugin, tray) and stops at
# the keyboard observer with status 1. The accessibility notice is marked as shown,
# or its modal dialog would wait for a click.
APP_HOME=/tmp/app-home
mkdir -p "$ROOT$APP_HOME/.config/sotto" "$ROOT/tmp/app-run"
chmod 700 "$ROOT/tmp/app-run"
printf '[general]\naccessibility_prompt_shown = true\n' >"$ROOT$APP_HOME/.config/sotto/config.toml"
set +e
timeout -s KILL "$RUN_TIMEOUT" env -i PATH=/usr/bin:/bin HOME="$APP_HOME" XDG_RUNTIME_DIR=/tmp/app-run LC_ALL=C.UTF-8 \
  QT_QPA_PLATFORM=offscreen "$CHROOT" "$ROOT" /usr/bin/sotto >"$WORK/app.out" 2>&1
app_status=$?
set -e
APP_LOG="$ROOT$APP_HOME/.config/sotto/sotto.log"
[ "$app_status" = 1 ] || { cat "$WORK/app.out" "$APP_LOG" >&2; fail "sotto ended with status $app_status, not 1"; }
grep -q "Sotto v$VERSION starting" "$APP_LOG" || { cat "$WORK/app.out" >&2; fail "sotto wrote no start line"; }
grep -q "System tray icon created" "$APP_LOG" || { cat "$APP_LOG" >&2; fail "sotto did not get to its tray icon"; }
grep -q "Cannot open the X display for the keyboard observer" "$APP_LOG" ||
  { cat "$WORK/app.out" "$APP_LOG" >&2; fail "sotto stopped before its keyboard observer"; }
note "sotto starts in the clean root (offscreen) and stops at the missing X display"

# On an X display (Xvfb of this machine, reached through its abstract socket) the
# app loads Qt's xcb platform plugin with its libraries, installs the keyboard
# observer and runs until SIGTERM, then shuts down with status 0. The Volcano
# backend keeps the bundled server (and a model download) out of this.
command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/deps.sh)"
rm -f "$WORK/xvfb.fifo" && mkfifo "$WORK/xvfb.fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$WORK/xvfb.fifo" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 7<"$WORK/xvfb.fifo"
XDISPLAY=""
read -r -t "$RUN_TIMEOUT" XDISPLAY <&7 || true
exec 7<&-
[ -n "$XDISPLAY" ] || { cat "$WORK/xvfb.log" >&2; fail "Xvfb gave no display number"; }
printf '[general]\naccessibility_prompt_shown = true\n[api]\nbackend = "volcano"\n' >"$ROOT$APP_HOME/.config/sotto/config.toml"
rm -f "$APP_LOG"
: >"$APP_LOG"
env -i PATH=/usr/bin:/bin HOME="$APP_HOME" XDG_RUNTIME_DIR=/tmp/app-run LC_ALL=C.UTF-8 DISPLAY=":$XDISPLAY" \
  "$CHROOT" "$ROOT" /usr/bin/sotto >"$WORK/app-x.out" 2>&1 &
APP_PID=$!
await_line "$APP_LOG" "Keyboard hook installed" "$RUN_TIMEOUT" ||
  { cat "$WORK/app-x.out" "$APP_LOG" >&2; fail "sotto on X in the clean root did not install its keyboard observer"; }
kill -TERM "$APP_PID"
timeout "$RUN_TIMEOUT" tail --pid="$APP_PID" -f /dev/null || fail "sotto did not end on SIGTERM"
app_status=0
wait "$APP_PID" || app_status=$?
APP_PID=""
[ "$app_status" = 0 ] || { cat "$WORK/app-x.out" "$APP_LOG" >&2; fail "sotto on X ended with status $app_status"; }
grep -q "Platform quit signal received, shutting down" "$APP_LOG" || { cat "$APP_LOG" >&2; fail "sotto did not shut down"; }
if grep -E -q "qt.qpa|Could not load the Qt platform plugin" "$WORK/app-x.out"; then
  cat "$WORK/app-x.out" >&2; fail "Qt's platform plugin complained in the clean root"
fi
kill -TERM "$XVFB_PID"; wait "$XVFB_PID" 2>/dev/null || true
XVFB_PID=""
note "sotto runs on an X display in the clean root (xcb, keyboard observer) and quits on SIGTERM"

# ---- Recognition in the root ----------------------------------------------------------
# sotto-server with each engine, sotto-transcribe sending a recorded sentence to it.
SPEECH=en_weather.wav
cp "$SOURCE_DIR/tests/fixtures/speech/$SPEECH" "$ROOT/tmp/$SPEECH"

# Reads a server's first line of standard output from the descriptor 8 (a FIFO,
# so the wait ends with the line itself or the server's end) and leaves its
# address in SERVER_URL.
await_listening() {
  local line=""
  IFS= read -r -t "$2" line <&8 || true
  SERVER_URL=$(printf '%s\n' "$line" | sed -n 's/^sotto-server listening on \(ws:[^ ]*\)$/\1/p')
  [ -n "$SERVER_URL" ] || { tail -n 20 "$WORK/$1.err" >&2; return 1; }
}

# Starts sotto-server in the root with the given options, until it listens.
start_server() {
  rm -f "$WORK/server.fifo" && mkfifo "$WORK/server.fifo"
  env -i PATH=/usr/bin:/bin HOME=/tmp/server-home LC_ALL=C.UTF-8 \
    "$CHROOT" "$ROOT" /usr/bin/sotto-server --host 127.0.0.1 --port 0 --max-sessions 1 "$@" \
    >"$WORK/server.fifo" 2>"$WORK/server.err" &
  SERVER_PID=$!
  exec 8<"$WORK/server.fifo"
  await_listening server "$RUN_TIMEOUT" || fail "sotto-server $* did not start listening in the clean root"
}

stop_server() {
  kill -TERM "$SERVER_PID"
  timeout "$RUN_TIMEOUT" tail --pid="$SERVER_PID" -f /dev/null || fail "sotto-server did not end on SIGTERM"
  wait "$SERVER_PID" || fail "sotto-server did not stop cleanly on SIGTERM"
  SERVER_PID=""
  exec 8<&-
}

# The final texts of one session, in lower case.
transcribe() {
  local out
  out=$(timeout "$RUN_TIMEOUT" env -i PATH=/usr/bin:/bin HOME=/tmp/client-home LC_ALL=C.UTF-8 \
    "$CHROOT" "$ROOT" /usr/bin/sotto-transcribe --backend selfhost --url "$SERVER_URL" --language en "/tmp/$SPEECH" 2>"$WORK/client.err") ||
    { cat "$WORK/client.err" >&2; fail "sotto-transcribe against $1 in the clean root"; }
  printf '%s\n' "$out" >"$WORK/client-$1.jsonl"
  printf '%s\n' "$out" | grep '"is_final":true' | tr '[:upper:]' '[:lower:]' | tr '\n' ' '
}

start_server --engine pocketsphinx
text=$(transcribe pocketsphinx)
stop_server
printf '%s' "$text" | grep -q "weather" || fail "PocketSphinx in the clean root heard: $text"
note "PocketSphinx recognised the recording in the clean root"

# Whisper: the checkpoint comes from this machine's Hugging Face cache, fetched
# there first by sotto-server itself; the root sees it read-only, as a folder.
HUB=${HF_HUB_CACHE:-${HF_HOME:-$HOME/.cache/huggingface}/hub}
REPO="models--openai--whisper-tiny"
snapshot_dir() {
  local rev
  rev=$(cat "$HUB/$REPO/refs/main" 2>/dev/null) || return 1
  [ -e "$HUB/$REPO/snapshots/$rev/model.safetensors" ] && [ -e "$HUB/$REPO/snapshots/$rev/config.json" ] || return 1
  echo "snapshots/$rev"
}
if ! snapshot_dir >/dev/null; then
  note "fetching openai/whisper-tiny into $HUB"
  timeout "$APT_TIMEOUT" "$BUILD_DIR/sotto-server" --engine whisper --model openai/whisper-tiny --download-only \
    >"$WORK/fetch.log" 2>&1 || tail -n 5 "$WORK/fetch.log" >&2
fi
if SNAPSHOT=$(snapshot_dir); then
  mkdir -p "$ROOT/opt/hub/$REPO"
  mount --bind "$HUB/$REPO" "$ROOT/opt/hub/$REPO"
  mount -o remount,bind,ro "$ROOT/opt/hub/$REPO"
  start_server --engine whisper --model-dir "/opt/hub/$REPO/$SNAPSHOT" --threads 2
  text=$(transcribe whisper)
  stop_server
  for word in weather monday wednesday rain; do
    printf '%s' "$text" | grep -q "$word" || fail "Whisper in the clean root heard: $text"
  done
  note "Whisper (openai/whisper-tiny) recognised the recording in the clean root"
else
  note "SKIPPED the Whisper check: openai/whisper-tiny cannot be had from the hub here"
fi

echo "clean root ok: $(basename "$DEB") installs into a fresh Debian $SUITE root"
