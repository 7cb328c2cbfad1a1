#!/usr/bin/env bash
# The window backend end to end: the real program in its GTK/WebKitGTK window
# on a virtual X server, with its own session bus and a real notification
# server on it.
#
# window_smoke.sh ORVU_K8S X11_WINDOW [SCREENSHOT.png]
#
# Launch 1 (default settings, tray flag on): the window opens with the
# configured title, size and minimum size; the page loads (both page-load
# records) and the interface reports its boot; the page's module makes command round trips through the bridge
# (an answer, a channel with its end marker, a refused message box, an unknown
# command); its notification reaches the notification server; the page's
# security policy blocks an inline script; a close request (as a window
# manager sends it) reaches the close handler, which keeps the process and
# hides the window; SIGTERM ends it with 0.
# The page's save dialog opens and answers the path the user takes.
# Launch 2 (tray flag off): the page's local storage survived the restart;
# the page's restart re-executes the program in the same process; the close
# request ends the process with exit code 0.
# Launch 3 (no session bus): the window starts without tray host and
# notification server.
set -uo pipefail

SMOKE_NAME=window_smoke
SMOKE_TOOLS=(xvfb-run dbus-run-session dbus-monitor dbus-send xdotool xprop node)
# shellcheck source=smoke_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"

BIN=$1 X11=$2 SHOT=${3:-}
NOTIFYD=/usr/lib/notification-daemon/notification-daemon
[[ -x "$NOTIFYD" ]] || { echo "window_smoke: $NOTIFYD is missing (Debian notification-daemon)" >&2; exit 1; }

wait_count() { # wait_count FILE PATTERN N SECONDS: PATTERN on at least N lines
  local deadline=$((SECONDS + $4))
  while ((SECONDS < deadline)); do
    (($(grep -cE "$2" "$1" 2>/dev/null) >= $3)) && return 0
    sleep 0.1
  done
  return 1
}

# The notification server, and a monitor that sees every Notify call on the bus.
"$NOTIFYD" >"$WORK/notifyd.log" 2>&1 &
PIDS+=($!)
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$WORK/notify.log" 2>&1 &
PIDS+=($!)
has_server() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"
}
for _ in $(seq 100); do has_server && break; sleep 0.1; done
check "notification server on the session bus" has_server

probe_field() { # probe_field LOG JS-EXPRESSION-ON-r: prints the value
  local line
  line=$(grep -m1 'window probe result=' "$1" | sed -E 's/.*result=//')
  node -e 'const r = JSON.parse(process.argv[1]); console.log(JSON.stringify(eval(process.argv[2])))' \
    "$line" "$2" 2>/dev/null
}
probe_is() { [[ "$(probe_field "$1" "$2")" == "$3" ]] || { echo "     ($2 = $(probe_field "$1" "$2"))"; return 1; }; }

# Without a display the shell cannot start: the program fails as a failed
# start does, and says how to use it instead.
no_display() {
  local out rc
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" 2>&1)
  rc=$?
  [[ $rc == 101 && $out == *"the desktop shell failed to start: "*"--serve"* ]] || { echo "     (exit $rc: $out)"; return 1; }
}
check "without a display: exit code 101, the shell failure and a pointer to --serve" no_display

# ---- launch 1 ----
LOG1=$WORK/run1.log
"$BIN" --test-commands >"$LOG1" 2>&1 &
APP=$!
PIDS+=($APP)
# The probe asks for a save dialog; answer it as a user would (Return takes
# the proposed name).
rm -f /tmp/orvu-probe.csv
DLG=$("$X11" find "Save probe" 60000)
DID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$DLG")
check "the save dialog opened with the page's title" grep -q "mapped=1" <<<"$DLG"
sleep 0.5
xdotool windowfocus --sync "$DID" key --clearmodifiers Return 2>/dev/null
check "the page's probe finished" wait_for "$LOG1" 'window probe result=' 60
check "page load Started logged with the URL" grep -qE 'WebView-Navigation url=orvu://localhost/ event=Started' "$LOG1"
check "page load Finished logged with the URL" grep -qE 'WebView-Navigation url=orvu://localhost/ event=Finished' "$LOG1"
check "the page detected the window backend" probe_is "$LOG1" 'r.backend' '"window"'
check "the interface booted and reported it with its address" \
  grep -qE 'INFO frontend: bundle loaded: .{60} · orvu://localhost/$' "$LOG1"
check "a command round trip through the bridge" probe_is "$LOG1" 'r.echo' '{"probe":"window","text":"Grüße ✓"}'
check "channel messages in order" probe_is "$LOG1" 'r.channel' '[0,1,2]'
check "the channel's end marker" probe_is "$LOG1" 'r.channelEnded' 'true'
check "the stream's answer" probe_is "$LOG1" 'r.streamed' '3'
check "a burst of 5000 channel messages in order with its end marker" probe_is "$LOG1" 'r.burst' 'true'
check "a broadcast event reached the page's listener" probe_is "$LOG1" 'r.events' '[{"n":1}]'
check "navigation away refused: the page stayed" probe_is "$LOG1" 'r.stayed' '"orvu://localhost/"'
check "navigation away logged as refused" grep -q 'navigation refused kind=navigation scheme=orvu' "$LOG1"
check "a new window refused" grep -q 'navigation refused kind=new window scheme=orvu' "$LOG1"
check "the notification plugin's notify answered" probe_is "$LOG1" 'r.pluginNotify' '"shown"'
check "the notification plugin's notify reached the server" wait_for "$WORK/notify.log" '"orvu plugin probe"' 10
check "unknown command rejected with the exact text" probe_is "$LOG1" 'r.unknown' '"Command no_such_command not found"'
check "message boxes refused to the page" probe_is "$LOG1" 'r.messageBox.includes("not allowed")' 'true'
check "notifications granted (a server is on the bus)" probe_is "$LOG1" 'r.notificationGranted' 'true'
check "the page's notification permission" probe_is "$LOG1" 'r.permission' '"granted"'
check "the inline script was blocked by the page's policy" probe_is "$LOG1" 'r.cspBlocked.startsWith("script-src")' 'true'
check "no probe error" probe_is "$LOG1" 'r.error ?? null' 'null'
check "fresh local storage on the first launch" probe_is "$LOG1" 'r.storedBefore' 'null'
check "the save dialog answered the chosen path" probe_is "$LOG1" 'r.saved' '"/tmp/orvu-probe.csv"'
check "the page's notification reached the notification server" wait_for "$WORK/notify.log" '"orvu probe"' 10

GEOM=$("$X11" find "orvu k8s" 10000)
echo "     window: $GEOM"
check "the window has the configured size" grep -q "width=1440 height=900" <<<"$GEOM"
check "the window has the configured minimum size" grep -q "min_width=900 min_height=600" <<<"$GEOM"
WID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$GEOM")
# The default window icon reaches the window manager as _NET_WM_ICON: width,
# height, then one ARGB value per pixel; a picture, not one flat colour.
window_icon() {
  local values
  values=$(xprop -id "$WID" -notype -f _NET_WM_ICON 32c _NET_WM_ICON 2>/dev/null | sed -E 's/^[^=]*= ?//' | tr -d ' ')
  IFS=, read -ra v <<<"$values"
  local distinct
  distinct=$(printf '%s\n' "${v[@]:2}" | sort -u | wc -l)
  [[ ${v[0]:-} == 32 && ${v[1]:-} == 32 && ${#v[@]} -ge $((2 + 32 * 32)) && $distinct -gt 3 ]] ||
    { echo "     (_NET_WM_ICON: ${values:0:80})"; return 1; }
}
check "the window shows the 32 x 32 default icon" window_icon
if [[ -n "$SHOT" ]] && command -v import >/dev/null; then
  import -window root "$SHOT" 2>/dev/null || true
fi

# The web view's page process dies: the window loads the page again.
WEBPID=$(pgrep -P "$APP" -f WebKitWebProcess | head -n 1)
if [[ -n "$WEBPID" ]]; then kill -KILL "$WEBPID"; fi
check "a killed page process is noticed" wait_for "$LOG1" "the web view's process ended" 10
check "the page loads again after it" wait_count "$LOG1" 'WebView-Navigation url=orvu://localhost/ event=Finished' 2 20

check "close request sent" "$X11" close "$WID"
check "the close request reached the close handler (kept: tray flag on)" \
  wait_for "$LOG1" 'main window close requested kept=true' 10
# The handler hides the window after it logged the request: wait for the unmap.
hidden_not_gone() {
  local deadline=$((SECONDS + 10)) state
  while ((SECONDS < deadline)); do
    state=$("$X11" state "$WID") || return 1
    [[ $state == "mapped=0" ]] && return 0
    sleep 0.1
  done
  echo "     (still $state)"
  return 1
}
check "the window is hidden, not gone" hidden_not_gone
check "the process lives on behind the tray" kill -0 "$APP"
kill -TERM "$APP"
check "SIGTERM ends it with exit code 0" exited_with "$APP" 0 20

# ---- launch 2: tray flag off ----
mkdir -p "$XDG_CONFIG_HOME/orvu/k8s"
echo '{"tray": false}' >"$XDG_CONFIG_HOME/orvu/k8s/settings.json"
LOG2=$WORK/run2.log
"$BIN" --test-commands >"$LOG2" 2>&1 &
APP=$!
PIDS+=($APP)
check "second launch: probe finished" wait_for "$LOG2" 'window probe result=' 60
check "local storage survived the restart" probe_is "$LOG2" 'r.storedBefore' '"kept"'
# The probe of a later launch asks for a restart once: the same process
# re-executes, opens its window again and finds the mark it left.
check "the page asked for a restart" wait_for "$LOG2" 'restarting on request of the page' 20
check "the re-executed program opened its window again" wait_for "$LOG2" 'window probe result=.*"restarted":true' 60
check "the re-executed program is the same process" kill -0 "$APP"
check "one window per run" test "$(grep -c 'window created' "$LOG2")" = 2
GEOM=$("$X11" find "orvu k8s" 10000)
WID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$GEOM")
check "close request sent" "$X11" close "$WID"
check "the close request reached the close handler (tray flag off)" \
  wait_for "$LOG2" 'main window close requested kept=false' 10
check "closing the window ends the process with exit code 0" exited_with "$APP" 0 20

# ---- launch 3: no session bus at all ----
# No tray host, no notification server: the window starts all the same.
LOG3=$WORK/run3.log
DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" "$BIN" --test-commands >"$LOG3" 2>&1 &
APP=$!
PIDS+=($APP)
check "no session bus: the page's probe finished" wait_for "$LOG3" 'window probe result=' 60
check "no session bus: a command round trip" probe_is "$LOG3" 'r.echo.probe' '"window"'
check "no session bus: notifications are not granted" probe_is "$LOG3" 'r.notificationGranted' 'false'
check "no session bus: the plugin's notify fails with a clear text" \
  probe_is "$LOG3" 'r.pluginNotify.startsWith("Notifications are not available here")' 'true'
check "no session bus: no probe error" probe_is "$LOG3" 'r.error ?? null' 'null'
check "no session bus: the tray did not stop the start" grep -qE 'tray icon (not )?created' "$LOG3"
kill -TERM "$APP"
check "no session bus: SIGTERM ends it with exit code 0" exited_with "$APP" 0 20

if ((FAILS)); then
  [[ -f "$LOG3" ]] && { echo "--- launch 3 ---"; tail -n 40 "$LOG3"; }
  echo "--- launch 1 ---"; tail -n 40 "$LOG1"
  [[ -f "$LOG2" ]] && { echo "--- launch 2 ---"; tail -n 40 "$LOG2"; }
  echo "window_smoke: $FAILS checks failed"
  exit 1
fi
echo "window_smoke: all checks passed"
