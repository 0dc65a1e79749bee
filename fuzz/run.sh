#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 in build-fuzz/ and runs each on a
# scratch copy of its seed corpus (fuzz/corpus/<name>/ for <name>_fuzz).
#
#   fuzz/run.sh [seconds] [name ...]
#
# The targets (default: all of them) share the given seconds (default 60)
# equally, at least one second each, so the whole run stays within about
# that time plus the build. Exits non-zero when a fuzzer finds a crash; the
# crashing input is written to fuzz/corpus-run/ (crash-*, leak-*, timeout-*,
# oom-*).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(decoder acl topic config token http ws wsframe cluster)
fi
each=$((seconds / ${#targets[@]}))
if [ "$each" -lt 1 ]; then
  each=1
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DQURO_FUZZ=ON -DQURO_TESTS=OFF -DQURO_BENCH=OFF
for name in "${targets[@]}"; do
  cmake --build build-fuzz --target "${name}_fuzz" -j2
done

status=0
for name in "${targets[@]}"; do
  corpus=fuzz/corpus-run/$name
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/

  rc=0
  build-fuzz/fuzz/"${name}_fuzz" "$corpus" -max_total_time="$each" -max_len=4096 -timeout=10 \
    -artifact_prefix=fuzz/corpus-run/ -print_final_stats=1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "${name}_fuzz failed (status $rc); see fuzz/corpus-run/ for the input" >&2
    status=$rc
  fi
done
exit "$status"
