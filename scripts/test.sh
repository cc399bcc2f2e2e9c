#!/usr/bin/env bash
# Builds everything and runs every test.
#
# SORVIK_TEST_MODE picks the build the tests run in:
#   sanitize (default, and what CI runs): one build of the whole tree under
#            ASan + UBSan with leak detection (scripts/sanitize.sh, in build-asan):
#            libraries, the application, every test, and the benchmarks
#            (compiled, not run); then every test once in it.
#   plain    a normal optimised build in build/ (the one scripts/run.sh uses),
#            benchmarks included, and every test in it.
#   full     both of the above.
# Then the fuzzers run briefly (scripts/fuzz.sh; SORVIK_SKIP_FUZZ=1 skips them).
# A failing stage does not stop the later ones; the exit code tells if any failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

mode=${SORVIK_TEST_MODE:-sanitize}
case "$mode" in
  sanitize | plain | full) ;;
  *)
    echo "test.sh: SORVIK_TEST_MODE must be sanitize, plain or full (not $mode)" >&2
    exit 2
    ;;
esac
jobs=${SORVIK_JOBS:-$(nproc)}
export SORVIK_JOBS=$jobs
status=0
report=()

# stage NAME COMMAND...: runs one stage, times it, remembers a failure.
stage() {
  local name=$1
  shift
  local begin=$(date +%s) rc=0
  "$@" || rc=$?
  local took=$(($(date +%s) - begin))
  if [ $rc -ne 0 ]; then
    echo "test.sh: $name failed (exit code $rc)" >&2
    report+=("$name ${took} s (FAILED)")
    status=1
  else
    report+=("$name ${took} s")
  fi
}

plain() {
  local build=${SORVIK_BUILD_DIR:-$root/build}
  local begin=$(date +%s)
  # (errexit does not hold inside a stage: each step checks its own result)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || return
  cmake --build "$build" -j "$jobs" || return
  local built=$(date +%s)
  local rc=0
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 || rc=$?
  echo "test.sh (plain): build $((built - begin)) s, tests $(($(date +%s) - built)) s"
  return $rc
}

if [ "$mode" = plain ] || [ "$mode" = full ]; then
  stage "plain build and tests" plain
fi
if [ "$mode" = sanitize ] || [ "$mode" = full ]; then
  stage "sanitizer build and tests" bash scripts/sanitize.sh asan
fi
if [ "${SORVIK_SKIP_FUZZ:-0}" != 1 ]; then
  stage "fuzzing" bash scripts/fuzz.sh
fi

printf 'test.sh: %s\n' "${report[@]}"
exit $status
