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
echo "run.sh: the Qt application is not part of this build yet. Built:"
echo "  sensor-stack libraries:"
find "$build/src" -type f -name 'libsorvik_*.a' ! -name '*_sim.a' ! -name '*test_hub*' \
  | sed "s|$build/|    |" | sort
echo "  programs:"
find "$build/src" -type f -perm -u+x \( -name 'bench_*' -o -name '*_example' -o -name '*_test_hub' \) \
  | sed "s|$build/|    |" | sort
example="$build/src/sensors/device/src/vareknet/vareknet_example"
if [ -x "$example" ]; then
  echo
  echo "run.sh: live demo: a test hub on 127.0.0.1, a vault and the network sensor manager"
  echo "        (discovery broadcast off); the vault's event documents follow for 5 s."
  "$example" 5
fi
