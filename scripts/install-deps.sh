#!/usr/bin/env bash
# Installs the Debian packages quro builds with, runs its tests with and
# benchmarks against. Idempotent.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev libcurl4-openssl-dev libxxhash-dev libnats-dev nats-server haproxy
  libpq-dev postgresql-15
  libgtest-dev clang-16 libclang-rt-16-dev clang-format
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

# The web console's browser tests: Debian's Chromium driven by playwright-core,
# pinned in tests/browser/package-lock.json and installed there (no browser
# download).
# Node.js and npm only when the machine has none (its own Node.js may ship npm).
missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
BROWSER_DIR="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
PW_WANT=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$BROWSER_DIR/package.json")
PW_HAVE=$(sed -n 's/^  "version": "\(.*\)".*/\1/p' "$BROWSER_DIR/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$PW_HAVE" != "$PW_WANT" ]; then
  (cd "$BROWSER_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
fi
