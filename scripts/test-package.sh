#!/bin/sh
# Builds the Debian package from a build folder, unpacks it into a scratch root and
# checks what it installs: the three programs (which run from the unpacked tree),
# the desktop entry (accepted by desktop-file-validate), the icon, the declared
# dependencies.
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

DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for d in libqt6widgets6 libpulse0 libpocketsphinx3 pocketsphinx-en-us sound-theme-freedesktop fonts-noto-color-emoji; do
  echo "$DEPENDS" | grep -q "$d" || fail "Depends lacks $d: $DEPENDS"
done

"$WORK/root/usr/bin/sotto-server" --help >/dev/null || fail "sotto-server does not run from the package"
"$WORK/root/usr/bin/sotto-transcribe" --help >/dev/null || fail "sotto-transcribe does not run from the package"
echo "package ok: $(basename "$DEB")"
