#!/bin/sh
# Builds the Debian package from a build folder, unpacks it into a scratch root and
# checks what it installs: the three programs (which run from the unpacked tree),
# the desktop entry (accepted by desktop-file-validate), the icon, the declared
# dependencies (every library each program links, and what they use without
# linking), no speech model, the description's layout, the copyright file, and
# what lintian says.
set -eu
BUILD_DIR=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A package build of its own, so a parallel test run never sees a half-written file.
(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB=$(ls "$WORK"/out/sotto_*_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || fail "no sotto_<version>_<arch>.deb"
case "$(basename "$DEB")" in sotto_0.1.0_*.deb) ;; *) fail "unexpected name $(basename "$DEB")";; esac

dpkg-deb -x "$DEB" "$WORK/root"
for f in usr/bin/sotto usr/bin/sotto-server usr/bin/sotto-transcribe usr/share/applications/sotto.desktop \
         usr/share/icons/hicolor/32x32/apps/sotto.png; do
  [ -e "$WORK/root/$f" ] || fail "missing $f"
done
desktop-file-validate "$WORK/root/usr/share/applications/sotto.desktop" || fail "desktop entry rejected"

# Depends as one entry per line, its alternatives joined by "|", versions dropped.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
entries() { printf '%s\n' "$1" | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/[[:space:]]//g' -e '/^$/d'; }
ENTRIES=$(entries "$DEPENDS")
has_entry() { printf '%s\n' "$ENTRIES" | grep -qx -- "$1"; }

# What dpkg-shlibdeps finds for each program on its own must all be in Depends:
# CPack runs it over the package, and a program it skipped would lack its libraries.
mkdir -p "$WORK/shlibs/debian"
printf 'Source: sotto\n\nPackage: sotto\nArchitecture: any\n' >"$WORK/shlibs/debian/control"
for b in sotto sotto-server sotto-transcribe; do
  found=$(cd "$WORK/shlibs" && dpkg-shlibdeps -O "$WORK/root/usr/bin/$b" 2>"$WORK/shlibdeps.err") ||
    { cat "$WORK/shlibdeps.err" >&2; fail "dpkg-shlibdeps on $b"; }
  for d in $(entries "${found#shlibs:Depends=}"); do
    has_entry "$d" || fail "Depends lacks $d, which $b links: $DEPENDS"
  done
done

# Each of these must be an entry of its own: as an alternative of another, the one
# could stand in for the other, and these are separate needs.
while read -r d why; do
  [ -n "$d" ] || continue
  has_entry "$d" || fail "Depends lacks $d ($why) as an entry of its own: $DEPENDS"
done <<'EOF'
libqt6widgets6 the app's widgets
libpulse0 capture and the mute guard
libpocketsphinx3 the offline recogniser
libdnnl2 the Whisper engine's matrix products
libfftw3-single3 the Whisper engine's spectrogram
libopencc1.1 Chinese script conversion
libcurl4 the model download
libicu72 text normalisation
libgomp1 the Whisper engine's threads
pocketsphinx-en-us the English model of the offline fallback
sound-theme-freedesktop the event sounds
fonts-noto-color-emoji emoji in the texts
qt6-translations-l10n Qt's own dialogs in Chinese
libcanberra-pulse libcanberra's PulseAudio backend
pulseaudio-utils pactl for the crash hook
xdg-utils xdg-open
procps ps for the instance lock
ca-certificates HTTPS to the Hugging Face hub
EOF
has_entry "fonts-wqy-microhei|fonts-noto-cjk" || fail "Depends lacks a CJK font: $DEPENDS"

# No speech model in the package: the app fetches it at first start.
models=$(dpkg-deb -c "$DEB" | awk '{print $NF}' | grep -E -i '\.(safetensors|gguf|ggml|onnx|pt|pth|ckpt|npz|bin)$|/model' || true)
[ -z "$models" ] || fail "the package ships model files: $models"

# The description: a summary, then lines that each begin with one space (" ." for
# an empty one), none wider than 80 columns.
dpkg-deb -f "$DEB" Description >"$WORK/description"
summary=$(head -n 1 "$WORK/description")
[ -n "$summary" ] && [ "${#summary}" -le 80 ] || fail "description summary: \"$summary\""
[ "$(wc -l <"$WORK/description")" -ge 2 ] || fail "no extended description"
while IFS= read -r line; do
  case "$line" in
    " ." | " "[!\ ]*) ;;
    *) fail "description line not laid out for dpkg: \"$line\"" ;;
  esac
  [ "${#line}" -le 80 ] || fail "description line wider than 80 columns: \"$line\""
done <<EOF
$(tail -n +2 "$WORK/description")
EOF
grep -q "Whisper" "$WORK/description" || fail "the description does not name the Whisper recogniser"

# The copyright file, machine-readable.
COPYRIGHT="$WORK/root/usr/share/doc/sotto/copyright"
[ -f "$COPYRIGHT" ] || fail "missing usr/share/doc/sotto/copyright"
head -n 1 "$COPYRIGHT" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -q '^Files: \*$' "$COPYRIGHT" && grep -q '^License: ' "$COPYRIGHT" ||
  fail "copyright has no Files: * paragraph with a License"

# lintian, where it is installed. Accepted: the project keeps no Debian changelog
# and no manual pages (each program documents itself with --help).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1 || true
  tags=$(grep -E '^[EW]: ' "$WORK/lintian.log" | grep -v -E ': (no-changelog|no-manual-page) ' || true)
  [ -z "$tags" ] || fail "lintian: $tags"
fi

"$WORK/root/usr/bin/sotto-server" --help >/dev/null || fail "sotto-server does not run from the package"
"$WORK/root/usr/bin/sotto-transcribe" --help >/dev/null || fail "sotto-transcribe does not run from the package"
echo "package ok: $(basename "$DEB")"
