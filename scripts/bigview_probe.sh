#!/usr/bin/env bash
# Starts the Big View measurement copy of the program (sorvik_view_bigview_probe,
# built with the benchmarks) under Xvfb in direct mode with N one-channel
# simulated devices, all ticked for Big View and Big View shown from the start,
# and prints per start how soon the window answered a tab click after the
# devices arrived and its resident memory. UDP discovery stays off.
#
#   scripts/bigview_probe.sh [starts (default 10)] [devices (default 450)]
#   SORVIK_PROBE_CLICK_AT=poller  click when the poller reported the last device
#                                 (default: when the window has taken it in)
#   SORVIK_PROBE_TAB=N            click tab N first (default 0, Sources), then Big View
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVIK_BUILD_DIR:-$root/build}
probe="$build/src/apps/qt/sorvik_view/sorvik_view_bigview_probe"
starts=${1:-10}
devices=${2:-450}
[ -x "$probe" ] || { echo "bigview_probe.sh: build the target sorvik_view_bigview_probe first" >&2; exit 2; }
for start in $(seq 1 "$starts"); do
  folder=$(mktemp -d)
  mkdir -p "$folder/appdata/Sorvik" "$folder/config"
  python3 - "$folder/appdata/Sorvik/sorvik-view-config.json" "$devices" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
channel = {"min": 15.0, "max": 30.0, "mean": 22.0, "stddev": 2.0, "period": 30000}
devices = {"SIM%04d" % i: {"model": "VCP-HOB300", "channels": {"temperature": channel}} for i in range(1, n + 1)}
config = {"direct": {"service": {"sim": {"enable": True, "devices": devices}, "vareknet": {"enable_udp_scan": False}}}}
with open(path, "w") as f:
    json.dump(config, f)
PY
  line=$(APPDATA="$folder/appdata" XDG_CONFIG_HOME="$folder/config" SORVIK_PROBE_DEVICES="$devices" \
    timeout 400 xvfb-run -a -s "-screen 0 1400x900x24" "$probe" 2>/dev/null | grep "bigview probe" || true)
  echo "start $start: ${line:-no answer within 400 s}"
  rm -rf "$folder"
done
