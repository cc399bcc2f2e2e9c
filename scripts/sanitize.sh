#!/usr/bin/env bash
# Builds the whole tree with sanitizers and runs every test once under them.
#   scripts/sanitize.sh         ASan + UBSan with leak detection (build-asan):
#                               libraries, the Qt application, every test, and the
#                               benchmarks (compiled so they keep building, never
#                               run here: sanitizers distort what they measure)
#   scripts/sanitize.sh tsan    ThreadSanitizer (build-tsan): the sensor stack and
#                               its tests, and the application's thread-heavy suites
#                               (pollers, direct mode, math, the logging forwarder,
#                               the harness with its shut-down) with the libraries
#                               they link, and the canary: a race between two
#                               QThreads that the run must report. The rest of the
#                               GUI's suites stay out unless SORVIK_SANITIZE_APP=ON
# SORVIK_SANITIZE_APP=ON|OFF overrides whether the application is built and tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=${1:-asan}
jobs=${SORVIK_JOBS:-$(nproc)}
case "$mode" in
  asan)
    build=${SORVIK_ASAN_BUILD_DIR:-$root/build-asan}
    flags=(-DSORVIK_SANITIZE=ON -DSORVIK_TSAN=OFF -DSORVIK_BUILD_BENCHMARKS=ON
           "-DSORVIK_BUILD_APP=${SORVIK_SANITIZE_APP:-ON}")
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  tsan)
    build=${SORVIK_TSAN_BUILD_DIR:-$root/build-tsan}
    flags=(-DSORVIK_SANITIZE=OFF -DSORVIK_TSAN=ON -DSORVIK_BUILD_BENCHMARKS=OFF
           "-DSORVIK_BUILD_APP=${SORVIK_SANITIZE_APP:-OFF}")
    # die_after_fork=0: the math suites start worker processes, a fork of a
    # process with threads whose child runs another program at once.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/scripts/tsan.supp}
    ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan]" >&2
    exit 2
    ;;
esac

# lld links the large sanitizer executables in about half the time of the
# default linker (empty flags reset a folder configured before).
link_flags=
if command -v ld.lld >/dev/null 2>&1; then
  link_flags=-fuse-ld=lld
fi

start=$(date +%s)
# -O1: what the sanitizers are designed for, and a good deal quicker to compile
# than -O2 on the 2-core CI budget. Test and benchmark sources at -O0: they are
# mostly test macros, which -O1 makes twice as slow to compile.
# -g1: functions and line tables, all a sanitizer report needs. Full debug
# information made every Qt test binary 170-260 MB and the folder 12 GB, more
# than some machines have free.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DSORVIK_TEST_CXX_FLAGS=-O0 "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$link_flags" \
  "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 ${SORVIK_CTEST_ARGS:-} || status=$?
end=$(date +%s)
echo "sanitize.sh ($mode): build $((built - start)) s, tests $((end - built)) s"
exit $status
