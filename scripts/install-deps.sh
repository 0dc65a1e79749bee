#!/usr/bin/env bash
# Installs the Debian packages quro builds with, runs its tests with and
# benchmarks against. Idempotent.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev libcurl4-openssl-dev libxxhash-dev
  libgtest-dev clang libclang-rt-14-dev
  python3 python3-paho-mqtt mosquitto mosquitto-clients curl openssl sqlite3
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
