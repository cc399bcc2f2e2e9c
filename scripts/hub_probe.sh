#!/usr/bin/env bash
# Starts the GUI lateness measurement copy of the program (sorvik_view_lateness_probe,
# built with the benchmarks) under Xvfb in direct mode against a test Ostrel of
# S sensors x C channels listed in the clients file before start. After the
# warm-up the probe ticks every channel for Big View and Graph (each card's
# header box), logs every row and shows the Graph tab; then it measures how late
# a 5 ms GUI timer fires and, every 5 s, how long a click on a tab takes until
# that tab has painted. At T seconds the program gets SIGTERM. Prints the
# lateness, the tab clicks, the resident memory over the run, the processor
# time, the pong timeouts and device additions of the program's log, the time
# from SIGTERM to exit and the exit code. UDP discovery stays off; the hub
# listens on 127.0.0.1 only.
#
#   scripts/hub_probe.sh [sensors (default 255)] [channels (default 8)] [seconds (default 90)]
#   SORVIK_PROBE_BIN=DIR   take sorvik_view_lateness_probe and vareknet_test_hub from DIR
#   SORVIK_PROBE_KEEP=1    keep the run's folder (log, settings, CSV) and print its path
#   SORVIK_PROBE_AGAIN=1   then start the program once more on the same settings and
#                          hub: every tick restored at start, the log started again
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVIK_BUILD_DIR:-$root/build}
sensors=${1:-255}
channels=${2:-8}
seconds=${3:-90}
probe=${SORVIK_PROBE_BIN:+$SORVIK_PROBE_BIN/sorvik_view_lateness_probe}
probe=${probe:-$build/src/apps/qt/sorvik_view/sorvik_view_lateness_probe}
hub_program=${SORVIK_PROBE_BIN:+$SORVIK_PROBE_BIN/vareknet_test_hub}
hub_program=${hub_program:-$build/src/sensors/vareknet/vareknet_test_hub}
warmup=8
[ -x "$probe" ] && [ -x "$hub_program" ] || {
  echo "hub_probe.sh: build sorvik_view_lateness_probe and vareknet_test_hub first" >&2
  exit 2
}

folder=$(mktemp -d /tmp/sorvik-hub-probe.XXXXXX)
mkdir -p "$folder/appdata/Sorvik" "$folder/config"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ "${SORVIK_PROBE_KEEP:-0}" = 1 ] && echo "run folder: $folder" || rm -rf "$folder"
}
trap cleanup EXIT

"$hub_program" --sensors "$sensors" --channels "$channels" --seconds $((2 * seconds + 60)) > "$folder/hub.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$folder/hub.out" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$folder/hub.out")
[ -n "$port" ] || { echo "hub_probe.sh: the hub did not start" >&2; exit 1; }
cat > "$folder/appdata/Sorvik/sorvik-view-config.json" <<JSON
{"connection":{"port":1},"direct":{"service":{"sim":{"enable":false},"vareknet":{"enable_udp_scan":false}}}}
JSON
cat > "$folder/appdata/Sorvik/sorvik-vareknet-clients-config.json" <<JSON
{"vareknet":{"clients":{"127.0.0.1:$port":{"host":"127.0.0.1","port":$port}}}}
JSON

display=$((100 + RANDOM % 800))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

run_once() {
  local name=$1
  local load_start load_end app ticks cpu_ticks start_ns code stop_ms log max kb
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  DISPLAY=":$display" APPDATA="$folder/appdata" XDG_CONFIG_HOME="$folder/config" SORVIK_PROBE_MATH=0 \
    SORVIK_PROBE_WARMUP=$warmup SORVIK_PROBE_SECONDS=$((seconds - warmup - 12)) SORVIK_PROBE_STAY=1 \
    "$probe" > "$folder/probe-$name.out" 2> /dev/null &
  app=$!
  pids+=($app)
  ticks=$(getconf CLK_TCK)
  local rss=()
  for _ in $(seq 1 "$seconds"); do
    sleep 1
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$app/status" 2>/dev/null || true)
    rss+=("${kb:-0}")
  done
  cpu_ticks=$(awk '{print $14 + $15}' "/proc/$app/stat" 2>/dev/null || echo 0)
  # The busiest threads by name (several of one name are added up).
  local threads
  threads=$(for t in /proc/$app/task/*; do
    echo "$(cat "$t/comm" 2>/dev/null | tr ' ' '_') $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0)"
  done | awk -v hz="$ticks" -v s="$seconds" '{ c[$1] += $2 } END { for (n in c) printf "%.2f %s\n", c[n] / hz / s, n }' |
    sort -rn | head -6 | awk '{ printf "%s %s, ", $2, $1 }')
  start_ns=$(date +%s%N)
  kill -TERM "$app" 2>/dev/null || true
  set +e
  wait "$app"
  code=$?
  set -e
  stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  # The log the probe started (named after its process), kept with the run.
  [ -f "/tmp/sorvik-lateness-$app.csv" ] && mv "/tmp/sorvik-lateness-$app.csv" "$folder/log-$name.csv"
  log=$(ls "$folder"/appdata/Sorvik/*.log 2>/dev/null | head -1)
  [ -n "$log" ] && mv "$log" "$folder/program-$name.log" && log="$folder/program-$name.log"
  count() { [ -n "$log" ] && grep -c "$1" "$log" || true; }
  echo "$name: hub ${sensors}x${channels}, ${seconds} s; load average at start $load_start, at end $load_end"
  grep -E '^(lateness|tab clicks|log worker|paints):' "$folder/probe-$name.out" || echo "no lateness report"
  printf 'RSS MiB at'
  for s in 10 20 30 45 60 75; do
    [ "$s" -lt "$seconds" ] && printf ' %ss %d' "$s" $((rss[s - 1] / 1024))
  done
  printf ' %ss %d' "$seconds" $((rss[seconds - 1] / 1024))
  max=0
  for kb in "${rss[@]}"; do [ "$kb" -gt "$max" ] && max=$kb; done
  printf '; max %d\n' $((max / 1024))
  awk -v t="$cpu_ticks" -v hz="$ticks" -v s="$seconds" \
    'BEGIN { printf "processor: %.1f s, %.2f cores on average; ", t / hz, t / hz / s }'
  echo "busiest threads (cores): ${threads%, }"
  echo "pong timeouts $(count 'pong timeout'); 'added device' lines $(count 'added device('); stop not taken up $(count 'did not take up the stop')"
  echo "SIGTERM to exit ${stop_ms} ms, exit code $code"
}

run_once first
[ "${SORVIK_PROBE_AGAIN:-0}" = 1 ] && run_once again
exit 0
