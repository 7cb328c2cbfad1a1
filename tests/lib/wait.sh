# Bounded waiting for the test fixtures' scripts (tests/cluster, tests/ssh).
# shellcheck shell=bash

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; fails naming WHAT. Messages
# begin with "$WAIT_WHO:". It gives up at once when WAIT_FAIL_FILE names a file that appears
# meanwhile (a supervisor's report of a component that died; the report is shown), or when
# WAIT_ALIVE_PID names a process that has ended (WAIT_ALIVE_LOG, when set, is shown then).
wait_for() {
	local secs=$1 what=$2; shift 2
	local deadline=$((SECONDS + secs)) who=${WAIT_WHO:-wait}
	until "$@" >/dev/null 2>&1; do
		if [[ -n ${WAIT_FAIL_FILE:-} && -e $WAIT_FAIL_FILE ]]; then
			echo "$who: gave up waiting for $what: $(cat "$WAIT_FAIL_FILE")" >&2
			return 1
		fi
		if [[ -n ${WAIT_ALIVE_PID:-} ]] && ! kill -0 "$WAIT_ALIVE_PID" 2>/dev/null; then
			echo "$who: gave up waiting for $what: process $WAIT_ALIVE_PID has exited" >&2
			[[ -n ${WAIT_ALIVE_LOG:-} && -f $WAIT_ALIVE_LOG ]] && { echo "--- $WAIT_ALIVE_LOG" >&2; tail -n 20 "$WAIT_ALIVE_LOG" >&2; }
			return 1
		fi
		((SECONDS < deadline)) || { echo "$who: timed out after ${secs}s waiting for $what" >&2; return 1; }
		sleep 0.1
	done
}
