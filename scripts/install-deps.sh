#!/usr/bin/env bash
# Installs the Debian packages that building and running need, and with
# --tests also those the tests use. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev
  libssl-dev libhpdf-dev libpng-dev libqrcodegencpp-dev libcurl4-openssl-dev libcpp-httplib-dev
  libfmt-dev libicu-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxfixes-dev libxi-dev libxres-dev libxtst-dev
  libwayland-dev libwayland-bin
  xdg-utils
  at-spi2-core dbus libatspi2.0-dev libglib2.0-dev
)
# What only the tests use: PDF tools, a QR decoder, a headless browser,
# the desktop-entry checker and a system-call tracer (the order of syncs).
if [ "${1:-}" = "--tests" ]; then
  packages+=(poppler-utils qpdf zbar-tools chromium chromium-driver desktop-file-utils strace)
  # The style CI keeps.
  packages+=(clang-format-14 clang-tidy-14)
  # A private desktop: X server, window manager, XTEST typing, X properties,
  # keyboard layouts, a terminal and a GTK editor to paste into, clipboard
  # tools and a second browser.
  packages+=(xvfb openbox xdotool x11-utils x11-xkb-utils xterm mousepad xclip firefox-esr)
  # GNOME Shell's top bar with its AppIndicator extension as a tray host.
  packages+=(gnome-shell gnome-shell-extension-appindicator)
  # A Wayland session: headless sway with XWayland, and Wayland clipboard tools.
  packages+=(sway xwayland wl-clipboard)
  # The trays of Xfce's and LXQt's panels and Cinnamon's status notifier
  # watcher, as tray hosts.
  packages+=(xfce4-panel lxqt-panel xapp-sn-watcher)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: not root and sudo is missing; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
