#!/bin/sh
# Installs what building, running and testing Velquist needs on Debian 12.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake pkg-config ca-certificates \
    qtbase5-dev qtbase5-dev-tools qt5-qmake \
    libqrencode-dev libzint-dev \
    libqt5sql5-sqlite libqt5sql5-psql postgresql openssl \
    fonts-wqy-microhei fonts-dejavu-core fontconfig \
    xvfb xauth xdotool \
    libzbar-dev zbar-tools dmtx-utils poppler-utils \
    cups cups-client cups-filters printer-driver-cups-pdf ghostscript \
    chromium \
    python3
