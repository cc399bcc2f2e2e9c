#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over its
# kept regression inputs, SORVIK_JOBS of them at a time (each is one process on
# one core). Skipped when clang is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not installed, fuzzers skipped"
  exit 0
fi

build=${SORVIK_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${SORVIK_JOBS:-$(nproc)}
seconds=${SORVIK_FUZZ_SECONDS:-20}
# A fixed seed makes a run repeatable: the same inputs in the same order.
seed=${SORVIK_FUZZ_SEED:-1}

link_flags=
if command -v ld.lld >/dev/null 2>&1; then
  link_flags=-fuse-ld=lld
fi

start=$(date +%s)
# -O1: the fuzzers run a few seconds each, so a quicker build beats faster code.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" -DSORVIK_FUZZ=ON >/dev/null

list="$build/fuzzers.txt"
if [ ! -s "$list" ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi
# Only the fuzzers and what they link: no other library is exercised here.
mapfile -t targets < <(cut -d' ' -f1 "$list")
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
built=$(date +%s)

# run_one TARGET CORPUS SECONDS [FLAGS...]: fuzzes one target for SECONDS ("-": the
# default share) with its own libFuzzer flags; on a failure shows the end of its log.
run_one() {
  local target=$1 corpus=$2 time=$3 work rc=0
  shift 3
  [ "$time" = "-" ] && time=$seconds
  work=$(mktemp -d)
  local seeds=()
  [ "$corpus" != "-" ] && [ -d "$corpus" ] && seeds=("$corpus")
  "$build/$target" -max_total_time="$time" -seed="$seed" -print_final_stats=1 "$@" \
    -artifact_prefix="$build/$target-" "$work" "${seeds[@]}" >"$build/$target.log" 2>&1 || rc=$?
  rm -rf "$work"
  # How far it got: a fuzzer that barely starts in its share says so here.
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -n 1)
  echo "fuzz.sh: $target: ${runs:-?} runs in $time s"
  if [ $rc -ne 0 ]; then
    {
      echo "fuzz.sh: $target found a failure; see $build/$target.log and $build/$target-*"
      tail -n 40 "$build/$target.log"
    } >&2
  fi
  return $rc
}

status=0
running=0
# Each line: target, corpus folder, seconds (both "-" when not given), libFuzzer flags.
while IFS=' ' read -r target corpus time flags; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  echo "fuzz.sh: $target for $([ "${time:--}" = "-" ] && echo "$seconds" || echo "$time") s"
  # shellcheck disable=SC2086 # the flags are separate words
  run_one "$target" "${corpus:--}" "${time:--}" $flags &
  running=$((running + 1))
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
end=$(date +%s)
echo "fuzz.sh: build $((built - start)) s, fuzzing $((end - built)) s"
exit $status
