#!/usr/bin/env bash
# The tray and the main window's close, end to end: the real program in its
# GTK/WebKitGTK window on a virtual X server with its own session bus. No tray
# host runs here, so this script is the host: it reads the icon and its menu
# from the session bus (StatusNotifierItem and dbusmenu, as a panel does) and
# sends the menu clicks a panel sends. Close requests come as a window manager
# sends them (WM_DELETE_WINDOW).
#
# tray_smoke.sh ORVU_K8S X11_WINDOW
#
# Launch 1 (settings: language "de", tray flag on): the icon's title and the
# German menu; a value typed into the page; a close hides the window and the
# process lives on; the menu's "show" brings the same page back (not loaded
# again, the typed value still there); the middle click the backend does see
# does not show the window; "quit" while hidden ends the process with 0.
# Launch 2 (language "en", tray flag off): the tray is there all the same, in
# English; a close ends the process with 0.
set -uo pipefail

SMOKE_NAME=tray_smoke
SMOKE_TOOLS=(xvfb-run dbus-run-session gdbus xdotool)
# shellcheck source=smoke_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"

BIN=$1 X11=$2
mkdir -p "$XDG_CONFIG_HOME/orvu/k8s"
SETTINGS=$XDG_CONFIG_HOME/orvu/k8s/settings.json

# ---- the tray host's side ----
ITEM_PATH=/org/ayatana/NotificationItem/dev_zelto_orvu_k8s
MENU_PATH=$ITEM_PATH/Menu
BUS_NAME=""

# The connection of process PID that serves the icon.
find_item() { # find_item PID SECONDS
  local deadline=$((SECONDS + $2)) names n pid
  while ((SECONDS < deadline)); do
    names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -oE "':[0-9.]+'" | tr -d "'")
    for n in $names; do
      pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -oE '[0-9]+,\)' | tr -d ',)')
      [[ $pid == "$1" ]] || continue
      if gdbus call --session --dest "$n" --object-path "$MENU_PATH" --method com.canonical.dbusmenu.GetLayout \
        0 '@i -1' '@as []' >/dev/null 2>&1; then
        BUS_NAME=$n
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

item_property() { # item_property NAME: the value as gdbus prints it
  gdbus call --session --dest "$BUS_NAME" --object-path "$ITEM_PATH" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem "$1"
}

# "id=label" per menu entry, in order.
menu_entries() {
  gdbus call --session --dest "$BUS_NAME" --object-path "$MENU_PATH" --method com.canonical.dbusmenu.GetLayout \
    0 '@i -1' '@as []' | grep -oE "\(([0-9]+), \{'label': <'[^']*'>" | sed -E "s/\(([0-9]+), \{'label': <'([^']*)'>/\1=\2/"
}

menu_labels() { menu_entries | sed -E 's/^[0-9]+=//' | paste -sd '|'; }

# A click on the menu entry with LABEL, as a panel reports it.
menu_click() { # menu_click LABEL
  local id
  id=$(menu_entries | grep -E "^[0-9]+=$1\$" | cut -d= -f1)
  [[ -n "$id" ]] || { echo "     (no menu entry \"$1\")"; return 1; }
  gdbus call --session --dest "$BUS_NAME" --object-path "$MENU_PATH" --method com.canonical.dbusmenu.Event \
    "$id" clicked '<"">' 0 >/dev/null
}

labels_are() { # labels_are EXPECTED
  local got
  got=$(menu_labels)
  [[ $got == "$1" ]] || { echo "     (menu: $got)"; return 1; }
}

# The main window's X id; the tray's own fallback window may carry the same
# title, so the window is followed by its id once found.
WID=""
mapped() { grep -qx "mapped=$1" <<<"$("$X11" state "$WID")"; }
becomes_mapped() { # becomes_mapped 0|1 SECONDS
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    mapped "$1" && return 0
    sleep 0.1
  done
  return 1
}

page_loads() { grep -c 'WebView-Navigation url=orvu://localhost/ event=Started' "$1"; }

# ---- launch 1: German, tray flag on ----
echo '{"language": "de", "tray": true}' >"$SETTINGS"
LOG1=$WORK/run1.log
"$BIN" --test-commands >"$LOG1" 2>&1 &
APP=$!
PIDS+=($APP)
# The probe's first launch asks for a save dialog; cancel it as a user would.
DLG=$("$X11" find "Save probe" 60000)
DID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$DLG")
sleep 0.5
xdotool windowfocus --sync "$DID" key --clearmodifiers Escape 2>/dev/null
check "the page's probe finished" wait_for "$LOG1" 'window probe result=' 60
check "the tray icon was created" grep -q 'DEBUG orvu_shell: tray icon created' "$LOG1"
check "the icon is on the session bus with its menu" find_item "$APP" 20
check "the icon's title is the product's name" grep -q "<'orvu k8s'>" <<<"$(item_property Title)"
check "the icon's id is the application's identifier" grep -q "<'dev.zelto.orvu.k8s'>" <<<"$(item_property Id)"
check "the menu in German: show, then quit" labels_are "Fenster zeigen|Beenden"

GEOM=$("$X11" find "orvu k8s" 10000)
WID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$GEOM")
check "the main window found (1440 x 900)" grep -q "width=1440 height=900" <<<"$GEOM"
WEBPID=$(pgrep -P "$APP" -f WebKitWebProcess | head -n 1)
xdotool windowfocus --sync "$WID" 2>/dev/null
sleep 0.3
xdotool type --delay 20 "kept 42" 2>/dev/null

check "close request sent" "$X11" close "$WID"
check "the close handler kept the window (tray flag on)" wait_for "$LOG1" 'main window close requested kept=true' 10
check "the window is hidden" becomes_mapped 0 5
check "the page saw itself hidden, with the typed value" \
  wait_for "$LOG1" 'page says args=\{"visibility":"hidden","typed":"kept 42"\}' 10
check "the process lives on behind the tray" kill -0 "$APP"

# A panel's activation of the icon (a left or a middle click) reaches the
# application as nothing on this backend: only the menu shows the window.
for method in Activate SecondaryActivate; do
  gdbus call --session --dest "$BUS_NAME" --object-path "$ITEM_PATH" \
    --method "org.kde.StatusNotifierItem.$method" 0 0 >/dev/null 2>&1
done
sleep 0.5
check "clicks on the icon itself leave the window hidden" mapped 0

check "the menu's show clicked" menu_click "Fenster zeigen"
check "the window is shown again" becomes_mapped 1 10
check "the same page came back with the typed value" \
  wait_for "$LOG1" 'page says args=\{"visibility":"visible","typed":"kept 42"\}' 10
check "the page was not loaded again" test "$(page_loads "$LOG1")" = 1
check "the same page process" test "$(pgrep -P "$APP" -f WebKitWebProcess | head -n 1)" = "$WEBPID"

check "close request sent again" "$X11" close "$WID"
check "hidden again" becomes_mapped 0 10
check "the menu's quit clicked while hidden" menu_click "Beenden"
check "quit ends the process with exit code 0" exited_with "$APP" 0 20

# ---- launch 2: English, tray flag off ----
echo '{"language": "en", "tray": false}' >"$SETTINGS"
LOG2=$WORK/run2.log
"$BIN" >"$LOG2" 2>&1 &
APP=$!
PIDS+=($APP)
check "second launch: the window opened" wait_for "$LOG2" 'window created' 60
check "second launch: the tray is there with the flag off" find_item "$APP" 20
check "the menu in English: show, then quit" labels_are "Show window|Quit"
GEOM=$("$X11" find "orvu k8s" 10000)
WID=$(sed -E 's/^id=([0-9]+).*/\1/' <<<"$GEOM")
check "close request sent" "$X11" close "$WID"
check "the close handler let the close through (tray flag off)" \
  wait_for "$LOG2" 'main window close requested kept=false' 10
check "closing the window ends the process with exit code 0" exited_with "$APP" 0 20

if ((FAILS)); then
  echo "--- launch 1 ---"; tail -n 40 "$LOG1"
  [[ -f "$LOG2" ]] && { echo "--- launch 2 ---"; tail -n 40 "$LOG2"; }
  echo "tray_smoke: $FAILS checks failed"
  exit 1
fi
echo "tray_smoke: all checks passed"
