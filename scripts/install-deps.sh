#!/usr/bin/env bash
# Installs what Tembrel needs on Debian 12, and nothing when it is all there.
#   install-deps.sh          build and run dependencies
#   install-deps.sh --tests  also what the test suite needs
set -euo pipefail

packages=(cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev libqt6sql6-sqlite libxkbcommon-dev
    qt6-translations-l10n qt6-l10n-tools qt6-tools-dev
    libpulse-dev libsoxr-dev libspeexdsp-dev libwebrtc-audio-processing-dev libsodium-dev libsqlite3-dev sqlite3 ffmpeg pulseaudio pulseaudio-utils
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
if [[ "${1:-}" == "--tests" ]]; then
    packages+=(xvfb xauth xdotool x11-utils sox libglib2.0-bin desktop-file-utils appstream clang-format
        pipewire pipewire-pulse wireplumber dbus-daemon libxcb1-dev)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg -s "$package" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
