#!/usr/bin/env bash
# Builds the project and runs the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${SORVIK_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${SORVIK_JOBS:-$(nproc)}"

app="$build/src/apps/qt/sorvik_view/sorvik-view"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi

echo
echo "run.sh: the application is not part of this build yet. Built:"
find "$build/src" -maxdepth 6 -type f -not -path '*/CMakeFiles/*' \
  \( -name 'libsorvik_*.a' -o -name 'bench_*' -o -name '*_example' \) -perm -u+r \
  | sed "s|$build/||" | sort
