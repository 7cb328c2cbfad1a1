# Shared by the cluster scripts: locating the sources, the build cache and a running cluster.
# shellcheck shell=bash

CLUSTER_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() { echo "cluster: $*" >&2; exit 1; }

WAIT_WHO=cluster
# shellcheck source=../../lib/wait.sh
source "$CLUSTER_SRC/../lib/wait.sh"

# check_go: the cluster needs the Go release that go.mod names (or newer).
check_go() {
	command -v go >/dev/null || die "Go is not installed; the local test cluster is built from Go modules and needs Go $(go_wanted) or newer (https://go.dev/dl or the golang Debian backports package)"
	local have want
	have=$(go env GOVERSION 2>/dev/null) || die "'go env GOVERSION' failed"
	have=${have#go}; have=${have%%[!0-9.]*}
	want=$(go_wanted)
	[[ $(printf '%s\n%s\n' "$want" "$have" | sort -V | head -n1) == "$want" ]] ||
		die "Go $have is too old: tests/cluster/go.mod needs Go $want or newer (found $(command -v go))"
}
go_wanted() { awk '$1 == "go" { print $2; exit }' "$CLUSTER_SRC/go.mod"; }

# The Kubernetes release everything is built at, as go.mod pins it.
k8s_version() { awk '$1 == "k8s.io/kubernetes" { print $2; exit }' "$CLUSTER_SRC/go.mod"; }

cache_root() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/orvu-k8s-cluster"; }

# The build is keyed by everything that goes into it, so a changed source or go.sum rebuilds
# and anything else reuses the binaries.
source_hash() {
	(
		cd "$CLUSTER_SRC" || exit 1
		go env GOVERSION GOOS GOARCH
		find go.mod go.sum cmd internal -type f -name '*.go' -o -type f -name 'go.*' | LC_ALL=C sort | xargs sha256sum
	) | sha256sum | cut -c1-16
}

# build_binaries: sets CLUSTER_BIN and CLUSTER_KUBECTL, building them if the cache lacks them.
build_binaries() {
	local root hash out
	root=$(cache_root)
	hash=$(source_hash) || die "cannot hash the cluster sources in $CLUSTER_SRC"
	out="$root/$hash"
	CLUSTER_BIN="$out/cluster"
	CLUSTER_KUBECTL="$out/kubectl"
	[[ -x $CLUSTER_BIN && -x $CLUSTER_KUBECTL ]] && return 0
	mkdir -p "$root"
	# Two clusters started at once must not build into the same place at the same time.
	exec {lock}>"$root/.lock"
	flock -w 3600 "$lock" || die "another build holds $root/.lock for over an hour"
	if [[ ! -x $CLUSTER_BIN || ! -x $CLUSTER_KUBECTL ]]; then
		local v ld tmp start=$SECONDS
		v=$(k8s_version)
		local major=${v#v}; major=${major%%.*}
		local minor=${v#v*.}; minor=${minor%%.*}
		ld="-s -w"
		for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
			ld+=" -X $pkg.gitVersion=$v -X $pkg.gitMajor=$major -X $pkg.gitMinor=$minor -X $pkg.gitTreeState=clean -X $pkg.buildDate=1970-01-01T00:00:00Z"
		done
		tmp=$(mktemp -d "$root/build.XXXXXX")
		echo "cluster: building Kubernetes $v components and kubectl into $out (a cold build takes minutes)" >&2
		(cd "$CLUSTER_SRC" && go build -trimpath -ldflags "$ld" -o "$tmp/cluster" ./cmd/cluster) ||
			{ rm -rf "$tmp"; die "building the cluster binary failed (see the Go errors above)"; }
		(cd "$CLUSTER_SRC" && go build -trimpath -ldflags "$ld" -o "$tmp/kubectl" ./cmd/kubectl) ||
			{ rm -rf "$tmp"; die "building kubectl failed (see the Go errors above)"; }
		mkdir -p "$out"
		mv "$tmp/cluster" "$tmp/kubectl" "$out/"
		rm -rf "$tmp"
		echo "cluster: built in $((SECONDS - start))s" >&2
	fi
	exec {lock}>&-
}

# load_cluster DIR: reads DIR/cluster.env of a cluster started by up.
load_cluster() {
	[[ -n ${1:-} ]] || die "usage: $(basename "$0") DIR ..."
	[[ -f $1/cluster.env ]] || die "$1/cluster.env not found; is there a cluster started by tests/cluster/up in $1?"
	# shellcheck disable=SC1091
	source "$1/cluster.env"
}
