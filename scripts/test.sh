#!/usr/bin/env bash
# Installs the dependencies, checks the layout of the C++ files, builds and
# runs every test: a release build (unit, end-to-end and benchmark smoke
# tests), the same tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the unit and end-to-end tests under
# ThreadSanitizer in a clang build that also checks the locking annotations,
# and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

echo "== layout"
bash scripts/format.sh --check

echo "== release build and tests"
# Every option the run relies on is set here: a build tree configured
# otherwise before (scripts/run.sh builds the broker alone) is brought back.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQURO_TESTS=ON -DQURO_BENCH=ON -DQURO_SANITIZE=OFF -DQURO_TSAN=OFF -DQURO_FUZZ=OFF >/dev/null
ninja -C build-release -j"$JOBS"
(cd build-release && ctest -j"$JOBS" --output-on-failure --no-tests=error)

echo "== sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQURO_TESTS=ON -DQURO_BENCH=OFF -DQURO_SANITIZE=ON -DQURO_TSAN=OFF -DQURO_FUZZ=OFF >/dev/null
ninja -C build-asan -j"$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$JOBS" --output-on-failure --no-tests=error)

echo "== thread sanitizer build (clang, -Wthread-safety -Werror) and tests"
# Built with clang, which also checks the locking annotations at compile
# time. Unit and end-to-end tests only: the browser tests exercise the page,
# and the benchmarks are not built here.
cmake -S . -B build-tsan-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQURO_TESTS=ON -DQURO_BENCH=OFF -DQURO_SANITIZE=OFF -DQURO_TSAN=ON -DQURO_FUZZ=OFF >/dev/null
ninja -C build-tsan-clang -j"$JOBS"
(cd build-tsan-clang && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -j"$JOBS" -L 'unit|e2e' --output-on-failure --no-tests=error)

echo "== fuzz smoke (${FUZZ_SECONDS}s)"
bash fuzz/run.sh "$FUZZ_SECONDS"
echo "== all tests passed"
