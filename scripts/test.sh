#!/usr/bin/env bash
# Builds everything (libraries, tests, benchmarks) and runs every test, then the
# whole suite under ASan + UBSan (scripts/sanitize.sh), then the fuzzers briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${SORVIK_BUILD_DIR:-$root/build}
jobs=${SORVIK_JOBS:-$(nproc)}
start=$(date +%s)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
built=$(date +%s)

export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600

tested=$(date +%s)

# The whole suite once more under ASan + UBSan with leak detection.
if [ "${SORVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh asan
fi
sanitized=$(date +%s)

if [ "${SORVIK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi

end=$(date +%s)
echo "test.sh: build $((built - start)) s, tests $((tested - built)) s, sanitizers $((sanitized - tested)) s, fuzzing $((end - sanitized)) s"
