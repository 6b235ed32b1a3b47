#!/bin/sh
# Installs every Debian package the project needs to build, test and run.
# Idempotent: only missing packages are installed.
set -eu
PKGS="build-essential cmake ninja-build ccache pkg-config \
libboost1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev \
zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libpulse-dev libpocketsphinx-dev pocketsphinx-en-us \
qt6-base-dev qt6-translations-l10n libx11-dev libxi-dev libxtst-dev libxcb1-dev libxcb-xtest0-dev xterm \
pulseaudio pulseaudio-utils espeak-ng sox pocketsphinx-testdata python3-websockets openssl \
xvfb xauth xdotool xclip trayer x11-utils imagemagick fonts-dejavu-core fonts-noto-color-emoji fonts-wqy-microhei \
xcompmgr openbox sound-theme-freedesktop \
libcanberra-dev libcanberra-pulse dbus-daemon python3-dbus python3-gi gir1.2-gtk-3.0 \
fonts-wqy-microhei xdg-utils desktop-file-utils libglib2.0-dev dpkg-dev python3-tk iproute2 haproxy \
libdnnl-dev libfftw3-dev libcurl4-openssl-dev libopencc-dev libicu-dev \
debootstrap zstd lintian \
sway foot wtype wl-clipboard zenity weston qt6-wayland xwayland libwayland-dev libwayland-bin librust-wayland-protocols-dev x11-xserver-utils \
xdg-desktop-portal mutter"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  exit 0
fi
echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends $missing
