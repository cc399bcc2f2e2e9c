#!/usr/bin/env bash
# Builds the project and starts SorvikView in direct mode with simulated
# devices switched on, so that live data shows without hardware or service.
#
# The demo keeps its configuration, preferences and log under build/demo/
# (the program's own defaults are unchanged; UDP discovery is off there).
# Where no display is available it runs the program under Xvfb for a few
# seconds, saves a screenshot to build/screenshots/ and stops it cleanly.
#
#   SORVIK_THEME=dark   start in dark mode (default: light)
#   SORVIK_SHOT_SECONDS seconds to run before the screenshot (default 6)
#   SORVIK_SHOT_TAB     index of the tab to show in the screenshot (0 Sources,
#                       2 Big View, 3 Graph View, 5 Configuration; default 0)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${SORVIK_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${SORVIK_JOBS:-$(nproc)}" --target sorvik_view sorvik_view_screen_grab

app="$build/src/apps/qt/sorvik_view/sorvik-view"
grab="$build/src/apps/qt/sorvik_view/sorvik_view_screen_grab"

demo="$build/demo"
mkdir -p "$demo/appdata/Sorvik" "$demo/config"
# The demo configuration: simulated devices on, discovery broadcast off. The
# program adds every other key with its default on first start.
cat > "$demo/appdata/Sorvik/sorvik-view-config.json" <<'JSON'
{
    "direct": {
        "service": {
            "sim": { "enable": true },
            "vareknet": { "enable_udp_scan": false }
        }
    }
}
JSON
# Preferences of the demo (Qt's settings file under its own config folder).
settings="$demo/config/Sorvik technologies inc./SorvikView.conf"
mkdir -p "$(dirname "$settings")"
dark=false
[ "${SORVIK_THEME:-light}" = dark ] && dark=true
if [ -f "$settings" ] && grep -q '^dark_mode=' "$settings"; then
  sed -i "s/^dark_mode=.*/dark_mode=$dark/" "$settings"
elif [ -f "$settings" ] && grep -q '^\[ui\]' "$settings"; then
  sed -i "s/^\[ui\]/[ui]\ndark_mode=$dark/" "$settings"
else
  printf '\n[ui]\ndark_mode=%s\n' "$dark" >> "$settings"
fi

# Each demo opens at the default window size.
sed -i '/^geometry=/d' "$settings"

export APPDATA="$demo/appdata"
export XDG_CONFIG_HOME="$demo/config"
echo "run.sh: log file: $APPDATA/Sorvik/sorvik-view-log.log"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

# No display: a virtual one, a screenshot, then a clean stop (SIGTERM).
shots="$build/screenshots"
mkdir -p "$shots"
tab=${SORVIK_SHOT_TAB:-0}
shot="$shots/sorvik-view-$(date +%Y%m%d-%H%M%S)-${SORVIK_THEME:-light}-tab$tab.png"
seconds=${SORVIK_SHOT_SECONDS:-6}
xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$1" &
  pid=$!
  sleep "$3"
  "$2" --tab "$5" "$4" || echo "run.sh: screenshot failed" >&2
  kill -TERM "$pid"
  wait "$pid"
' run "$app" "$grab" "$seconds" "$shot" "$tab"
status=$?
echo "run.sh: program stopped (exit code $status)"
if [ -f "$shot" ]; then
  echo "run.sh: screenshot: $shot"
fi
grep -E "added device\(|sim client\(.*\): published" "$APPDATA/Sorvik/sorvik-view-log.log" | tail -n 4 || true
exit "$status"
