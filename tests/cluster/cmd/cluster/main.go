// Command cluster is the one binary of the local test cluster: each Kubernetes component runs
// as its own process from it (cluster apiserver|controller-manager|scheduler|etcd|kwok|agent),
// so the whole cluster costs a single link step and a single cache entry.
package main

import (
	"context"
	"fmt"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	_ "time/tzdata" // CronJob time zones

	"github.com/spf13/pflag"
	"k8s.io/component-base/cli"
	_ "k8s.io/component-base/logs/json/register"
	_ "k8s.io/component-base/metrics/prometheus/clientgo"
	_ "k8s.io/component-base/metrics/prometheus/version"
	apiserver "k8s.io/kubernetes/cmd/kube-apiserver/app"
	controllermanager "k8s.io/kubernetes/cmd/kube-controller-manager/app"
	scheduler "k8s.io/kubernetes/cmd/kube-scheduler/app"
	nodefast "sigs.k8s.io/kwok/kustomize/stage/node/fast"
	nodeheartbeat "sigs.k8s.io/kwok/kustomize/stage/node/heartbeat-with-lease"
	podfast "sigs.k8s.io/kwok/kustomize/stage/pod/fast"
	kwokconfig "sigs.k8s.io/kwok/pkg/config"
	kwokcmd "sigs.k8s.io/kwok/pkg/kwok/cmd"
	kwoklog "sigs.k8s.io/kwok/pkg/log"

	"orvu.local/tests/cluster/internal/agent"
	"orvu.local/tests/cluster/internal/etcd"
	"orvu.local/tests/cluster/internal/metrics"
	"orvu.local/tests/cluster/internal/tools"
)

const usage = `usage: cluster COMMAND [FLAGS]

components (each a long-running process):
  etcd                 embedded single-member etcd
  apiserver            kube-apiserver
  controller-manager   kube-controller-manager
  scheduler            kube-scheduler
  kwok                 kwok controller: node leases, node and pod status, pod deletion
  agent                node agent: the kubelet API (containerLogs) on the nodes' kubelet port
  metrics              metrics.k8s.io stand-in (aggregated API) with default or scripted usage
  kwok-stages          print the kwok stages the cluster runs with

tools:
  scale, churn, compact, ports, deep-crd, wsprobe, logsrc   (run "cluster TOOL -h")
`

func main() {
	if len(os.Args) < 2 {
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
	sub, rest := os.Args[1], os.Args[2:]
	// Every component parses os.Args[1:] itself; hide the sub-command from it.
	os.Args = append([]string{filepath.Base(os.Args[0]) + "-" + sub}, rest...)

	switch sub {
	case "apiserver":
		os.Exit(cli.Run(apiserver.NewAPIServerCommand()))
	case "controller-manager":
		os.Exit(cli.Run(controllermanager.NewControllerManagerCommand()))
	case "scheduler":
		os.Exit(cli.Run(scheduler.NewSchedulerCommand()))
	case "etcd":
		exitOn(etcd.Main(rest))
	case "kwok":
		runKwok()
	case "kwok-stages":
		// kwok's own default stages: nodes become Ready and keep a renewed Lease, pods become
		// Running and ready, Job pods complete, and a graceful deletion is finished at once.
		fmt.Print(strings.Join([]string{nodefast.DefaultNodeInit, nodeheartbeat.DefaultNodeHeartbeatWithLease,
			podfast.DefaultPodReady, podfast.DefaultPodComplete, podfast.DefaultPodDelete}, "\n---\n"))
	case "agent":
		exitOn(agent.Main(signalContext(), rest))
	case "metrics":
		exitOn(metrics.Main(signalContext(), rest))
	case "scale", "churn", "compact", "ports", "deep-crd", "wsprobe", "logsrc":
		exitOn(tools.Main(signalContext(), sub, rest))
	case "-h", "--help", "help":
		fmt.Print(usage)
	default:
		fmt.Fprintf(os.Stderr, "cluster: unknown command %q\n\n%s", sub, usage)
		os.Exit(2)
	}
}

// runKwok mirrors kwok's own main so that its flags and --config files behave as documented.
func runKwok() {
	flagset := pflag.NewFlagSet("global", pflag.ContinueOnError)
	flagset.ParseErrorsAllowlist.UnknownFlags = true
	flagset.Usage = func() {}
	ctx, logger := kwoklog.InitFlags(signalContext(), flagset)
	ctx, err := kwokconfig.InitFlags(ctx, flagset)
	if err != nil {
		logger.Error("kwok config", "err", err)
		os.Exit(1)
	}
	command := kwokcmd.NewCommand(ctx)
	// The Kubernetes components register a global --version flag of their own; cobra's
	// boolean one for kwok would clash with it.
	command.Version = ""
	command.PersistentFlags().AddFlagSet(flagset)
	if err := command.ExecuteContext(ctx); err != nil {
		logger.Error("kwok", "err", err)
		os.Exit(1)
	}
}

func signalContext() context.Context {
	ctx, _ := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	return ctx
}

func exitOn(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	os.Exit(0)
}
