#!/usr/bin/env bash
# Installs the dependencies, builds a release binary and starts the broker
# with its defaults (MQTT on 1883, HTTP on 8080) from the repository root,
# which holds its run-time tree (data/, httpsvr/static/, plugin/...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQURO_TESTS=OFF -DQURO_BENCH=OFF >/dev/null
ninja -C build-release -j2 quro
mkdir -p data
exec ./build-release/src/quro "$@"
