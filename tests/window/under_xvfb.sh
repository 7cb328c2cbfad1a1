#!/usr/bin/env bash
# Runs a command on a virtual X server with its own session bus, the way the
# window tests need a desktop: under_xvfb.sh COMMAND [ARGS...]
set -u
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" "$@"
