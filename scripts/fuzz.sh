#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over its
# kept regression inputs. Skipped when clang is not installed.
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

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVIK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"

list="$build/fuzzers.txt"
if [ ! -s "$list" ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi

status=0
while IFS=' ' read -r target corpus; do
  work=$(mktemp -d)
  seeds=()
  [ -n "$corpus" ] && [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz.sh: $target for ${seconds} s"
  if ! "$build/$target" -max_total_time="$seconds" -seed="$seed" -print_final_stats=0 \
        -artifact_prefix="$build/$target-" "$work" "${seeds[@]}" >"$build/$target.log" 2>&1; then
    echo "fuzz.sh: $target found a failure; see $build/$target.log and $build/$target-*" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
  rm -rf "$work"
done <"$list"
exit $status
