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
#   SORVIK_SHOT_TAB     tab to show in the screenshot: sources (default),
#                       logging, bigview, graph, network, config or about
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
tab=${SORVIK_SHOT_TAB:-sources}
# Where the tab's title sits on the virtual screen (the window opens at 0,0).
case "$tab" in
  sources) click="" ;;
  logging) click=175,32 ;;
  bigview) click=295,32 ;;
  graph) click=415,32 ;;
  network) click=550,32 ;;
  config) click=690,32 ;;
  about) click=815,32 ;;
  *) echo "run.sh: unknown tab $tab" >&2; exit 2 ;;
esac
shot="$shots/sorvik-view-$(date +%Y%m%d-%H%M%S)-${SORVIK_THEME:-light}-$tab.png"
seconds=${SORVIK_SHOT_SECONDS:-6}
xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$1" &
  pid=$!
  sleep "$3"
  if [ -n "$5" ]; then "$2" --click "$5" "$4"; else "$2" "$4"; fi || echo "run.sh: screenshot failed" >&2
  kill -TERM "$pid"
  wait "$pid"
' run "$app" "$grab" "$seconds" "$shot" "$click"
status=$?
echo "run.sh: program stopped (exit code $status)"
if [ -f "$shot" ]; then
  echo "run.sh: screenshot: $shot"
fi
grep -E "added device\(|sim client\(.*\): published" "$APPDATA/Sorvik/sorvik-view-log.log" | tail -n 4 || true
exit "$status"
