# shellcheck shell=bash
# What the window smoke scripts share, sourced by them right after `set`:
# the script runs again on a virtual X server with its own session bus, in a
# private home and runtime directory, with the checks and waits below.
#
# Before sourcing, the script sets SMOKE_NAME (its name, as its messages
# start) and SMOKE_TOOLS (the commands it needs). Afterwards WORK is the
# scratch directory (removed at exit unless a check failed), PIDS the
# background processes to end at exit and FAILS the count of failed checks.

inner_var=ORVU_${SMOKE_NAME^^}_INNER
if [[ -z "${!inner_var:-}" ]]; then
  for tool in "${SMOKE_TOOLS[@]}"; do
    command -v "$tool" >/dev/null || { echo "$SMOKE_NAME: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
  export "$inner_var=1"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" bash "$0" "$@"
fi

export NO_AT_BRIDGE=1 NO_COLOR=1
# The sanitizer build reports what the desktop libraries keep until exit.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp:print_suppressions=0"
# Xvfb has no GPU: draw without accelerated compositing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
WORK=$(mktemp -d "/tmp/orvu-${SMOKE_NAME%_smoke}.XXXXXX")
export HOME=$WORK/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

PIDS=()
FAILS=0
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  if ((FAILS)); then echo "$SMOKE_NAME: logs kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    FAILS=$((FAILS + 1))
  fi
}

wait_for() { # wait_for FILE PATTERN SECONDS
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

exited_with() { # exited_with PID CODE SECONDS: the process ends in time with CODE
  local pid=$1 code=$2 deadline=$((SECONDS + $3))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "     (still running)"
    return 1
  fi
  wait "$pid"
  local rc=$?
  [[ $rc == "$code" ]] || echo "     (exit code $rc)"
  [[ $rc == "$code" ]]
}
