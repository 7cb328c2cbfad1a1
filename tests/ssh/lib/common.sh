# Shared by the SSH fixture scripts: locating the sources, processes and their trees, free
# ports, sshd and the network namespaces of the chain topology.
# shellcheck shell=bash

SSH_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SSHD=/usr/sbin/sshd
# Lock files of the runs that own network namespaces: a namespace whose run's lock nobody
# holds is left over from a killed run.
NETNS_LOCKS=/run/orvu-ssh
NETNS_PREFIX=orvu-ssh-

die() { echo "ssh fixture: $*" >&2; exit 1; }
say() { echo "ssh fixture: $*" >&2; }

WAIT_WHO="ssh fixture"
# shellcheck source=../../lib/wait.sh
source "$SSH_SRC/../lib/wait.sh"

# free_port: a loopback TCP port that no socket of this network namespace uses just now, below
# the kernel's range of ephemeral ports (so no outgoing connection takes it meanwhile). A
# race with another process remains; whoever binds it handles "address in use" by asking again.
free_port() {
	local low=20000 high tries p
	high=$(awk '{print $1 - 1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null) || high=32767
	((high > low + 1000)) || high=32767
	for ((tries = 0; tries < 200; tries++)); do
		p=$((low + (RANDOM * 32768 + RANDOM) % (high - low)))
		[[ -z $(ss -Htan "( sport = :$p )" 2>/dev/null) ]] && { echo "$p"; return 0; }
	done
	return 1
}

# port_listens PORT [NETNS]: something listens on TCP PORT (in NETNS, else here).
port_listens() {
	if [[ -n ${2:-} ]]; then
		[[ -n $(ip netns exec "$2" ss -Htln "( sport = :$1 )" 2>/dev/null) ]]
	else
		[[ -n $(ss -Htln "( sport = :$1 )" 2>/dev/null) ]]
	fi
}

# descendants PID: the process ids below PID, deepest first.
descendants() {
	local c
	for c in $(pgrep -P "$1" 2>/dev/null); do
		descendants "$c"
		echo "$c"
	done
}

# stop_tree PID: ends PID and every process below it (sshd's connection processes leave its
# process group, so the tree is walked); SIGKILL for whatever outlives SIGTERM by 10 s.
stop_tree() {
	local pid=$1 all p deadline
	kill -0 "$pid" 2>/dev/null || return 0
	# Stop the parent first so that it starts nothing new while its children are ended.
	kill -STOP "$pid" 2>/dev/null || true
	all="$(descendants "$pid") $pid"
	for p in $all; do kill -TERM "$p" 2>/dev/null || true; done
	kill -CONT "$pid" 2>/dev/null || true
	deadline=$((SECONDS + 10))
	for p in $all; do
		while kill -0 "$p" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
		if kill -0 "$p" 2>/dev/null; then
			say "process $p ignored SIGTERM for 10s; killing it"
			kill -KILL "$p" 2>/dev/null || true
		fi
	done
}

# stop_netns NAME: ends every process in the network namespace and deletes it (its veths go
# with it).
stop_netns() {
	local ns=$1 p deadline
	ip netns list 2>/dev/null | awk '{print $1}' | grep -qxF "$ns" || return 0
	for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
	deadline=$((SECONDS + 10))
	while [[ -n $(ip netns pids "$ns" 2>/dev/null) ]] && ((SECONDS < deadline)); do sleep 0.05; done
	for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
	ip netns del "$ns" || say "could not delete network namespace $ns"
}

# remove_leftover_netns: deletes the namespaces (and their processes) of runs that are gone: a
# run holds its lock file, through its keeper process, from before it makes its namespaces until
# down has deleted them. The lock file and socket folder of such a run go with them. (A lock file
# without namespaces is left alone: it may belong to a run that is just starting.)
remove_leftover_netns() {
	local ns token lock
	for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$NETNS_PREFIX" || true); do
		token=${ns#"$NETNS_PREFIX"}
		token=${token%%-*}
		lock=$NETNS_LOCKS/$token.lock
		# A shared lock is had only while no keeper holds the exclusive one.
		if [[ ! -e $lock ]] || flock -s -n "$lock" true; then
			say "removing network namespace $ns left over by a run that is gone"
			stop_netns "$ns"
			rm -f "$lock"
			rm -rf "/tmp/orvu-ssh.$token"
		fi
	done
}

# load_fixture DIR: reads DIR/ssh.env of a fixture started by up.
load_fixture() {
	[[ -n ${1:-} ]] || die "usage: $(basename "$0") DIR ..."
	[[ -f $1/ssh.env ]] || die "$1/ssh.env not found; is there a fixture started by tests/ssh/up in $1?"
	# shellcheck disable=SC1091
	source "$1/ssh.env"
}
