#!/usr/bin/env bash
# Installs the dependencies, builds a release binary and starts the broker
# with its defaults (MQTT on 1883, HTTP on 8080) from the repository root,
# which holds its run-time tree (data/, httpsvr/static/, plugin/...).
# Prints one line per step; a failing step shows the end of its log.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_DIR=build-logs
mkdir -p "$LOG_DIR"

step() {  # step <title> <log name> <command...>
    local title=$1 log="$LOG_DIR/$2.log"
    shift 2
    printf '%s ... ' "$title"
    if "$@" >"$log" 2>&1; then
        echo "done"
    else
        echo "failed (log: $log)"
        tail -n 30 "$log" >&2
        exit 1
    fi
}

step "installing packages" install bash scripts/install-deps.sh
# Only the broker is built; whatever else this build tree was configured with
# (tests, benchmarks) is left as it is.
step "configuring" configure cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
step "building quro" build ninja -C build-release -j2 quro
mkdir -p data
echo "starting quro (MQTT on 1883, HTTP on 8080; Ctrl-C stops it)"
exec ./build-release/src/quro "$@"
