// Package etcd runs a single-member etcd in-process for the local test cluster.
package etcd

import (
	"flag"
	"fmt"
	"net/url"
	"os"
	"os/signal"
	"syscall"
	"time"

	"go.etcd.io/etcd/server/v3/embed"
)

// Main parses etcd's few settings that the cluster varies and serves until a signal arrives.
func Main(args []string) error {
	fs := flag.NewFlagSet("etcd", flag.ContinueOnError)
	dataDir := fs.String("data-dir", "", "data directory")
	client := fs.String("listen-client-url", "", "client URL, http://127.0.0.1:PORT")
	peer := fs.String("listen-peer-url", "", "peer URL, http://127.0.0.1:PORT")
	quota := fs.Int64("quota-backend-bytes", 8<<30, "backend quota; 50,000 realistic pods need a few GiB with history")
	fsync := fs.Bool("fsync", false, "fsync the WAL; a throw-away test cluster has no use for durability")
	logLevel := fs.String("log-level", "warn", "log level")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *dataDir == "" || *client == "" || *peer == "" {
		return fmt.Errorf("etcd: --data-dir, --listen-client-url and --listen-peer-url are required")
	}
	cu, err := url.Parse(*client)
	if err != nil {
		return fmt.Errorf("etcd: client url: %w", err)
	}
	pu, err := url.Parse(*peer)
	if err != nil {
		return fmt.Errorf("etcd: peer url: %w", err)
	}
	cfg := embed.NewConfig()
	cfg.Name = "default"
	cfg.Dir = *dataDir
	cfg.ListenClientUrls = []url.URL{*cu}
	cfg.AdvertiseClientUrls = []url.URL{*cu}
	cfg.ListenPeerUrls = []url.URL{*pu}
	cfg.AdvertisePeerUrls = []url.URL{*pu}
	cfg.InitialCluster = cfg.InitialClusterFromName(cfg.Name)
	cfg.QuotaBackendBytes = *quota
	cfg.UnsafeNoFsync = !*fsync
	cfg.LogLevel = *logLevel
	// The API server compacts on its own schedule and the compact script on demand; etcd
	// must not compact behind the tests' backs.
	// Retention "0" switches the periodic compactor off.
	cfg.AutoCompactionMode = embed.CompactorModePeriodic
	cfg.AutoCompactionRetention = "0"
	// 10,000s of pod writes make snapshots the dominant cost at the default count.
	cfg.SnapshotCount = 100000

	e, err := embed.StartEtcd(cfg)
	if err != nil {
		return fmt.Errorf("etcd: start: %w", err)
	}
	defer e.Close()
	select {
	case <-e.Server.ReadyNotify():
	case <-time.After(60 * time.Second):
		e.Server.Stop()
		return fmt.Errorf("etcd: not ready after 60s")
	}
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	select {
	case err := <-e.Err():
		return fmt.Errorf("etcd: %w", err)
	case <-sig:
		return nil
	}
}
