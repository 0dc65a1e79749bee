#!/usr/bin/env bash
# Runs the web console's browser tests (node's test runner, playwright-core,
# Debian's Chromium). Skips (status 77) only when /usr/bin/chromium is
# absent and cannot be installed; installs playwright-core here when missing.
set -uo pipefail
cd "$(dirname "$0")"
CHROMIUM=${QURO_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$CHROMIUM" ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null 2>&1; }
  fi
  if [ ! -x "$CHROMIUM" ]; then
    echo "SKIP: $CHROMIUM is absent and could not be installed"
    exit 77
  fi
fi
if ! command -v node >/dev/null; then
  echo "node is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null || exit 1
fi
exec node --test --test-reporter=spec console.test.mjs
