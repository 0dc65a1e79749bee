#!/usr/bin/env bash
# Builds the decoder fuzz target with clang in build-fuzz/ and runs it for
# $1 seconds (default 60) on a scratch copy of the seed corpus. Exits
# non-zero when the fuzzer finds a crash; the crashing input is written to
# fuzz/corpus-run/ (crash-*, leak-*, timeout-*, oom-*).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQURO_FUZZ=ON -DQURO_TESTS=OFF -DQURO_BENCH=OFF
cmake --build build-fuzz --target decoder_fuzz -j2

corpus=fuzz/corpus-run/decoder
mkdir -p "$corpus"
cp fuzz/corpus/decoder/* "$corpus"/

status=0
build-fuzz/fuzz/decoder_fuzz "$corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix=fuzz/corpus-run/ -print_final_stats=1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "decoder_fuzz failed (status $status); see fuzz/corpus-run/ for the input" >&2
fi
exit "$status"
