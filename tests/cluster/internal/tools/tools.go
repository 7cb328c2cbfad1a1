// Package tools holds the cluster's bulk helpers, written in Go because tens of thousands of
// requests through kubectl would take longer than the tests that need them.
package tools

import (
	"context"
	"flag"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	clientv3 "go.etcd.io/etcd/client/v3"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	intstrpkg "k8s.io/apimachinery/pkg/util/intstr"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
)

const (
	scaleLabel      = "orvu.test/scale"
	scaleNamespaces = 100
	scaleNodes      = 50
)

// Main runs one tool.
func Main(ctx context.Context, sub string, args []string) error {
	fs := flag.NewFlagSet(sub, flag.ContinueOnError)
	kubeconfig := fs.String("kubeconfig", "", "admin kubeconfig")
	switch sub {
	case "logsrc":
		return logsrc(ctx, args)
	case "scale":
		count := fs.Int("count", 0, "number of pods (up to 50,000)")
		parallel := fs.Int("parallel", 32, "requests in flight")
		timeout := fs.Duration("timeout", 30*time.Minute, "give up waiting for Running after this long")
		if err := fs.Parse(args); err != nil {
			return err
		}
		if *count < 0 || *count > 50000 {
			return fmt.Errorf("scale: count %d out of range 0..50000", *count)
		}
		c, err := client(*kubeconfig, *parallel)
		if err != nil {
			return err
		}
		return scale(ctx, c, *count, *parallel, *timeout)
	case "churn":
		rate := fs.Int("rate", 0, "pods patched per second")
		seconds := fs.Int("seconds", 0, "how long to patch")
		if err := fs.Parse(args); err != nil {
			return err
		}
		if *rate <= 0 || *seconds <= 0 || *seconds > 86400 {
			return fmt.Errorf("churn: need a positive rate and 1..86400 seconds, got %d and %d", *rate, *seconds)
		}
		c, err := client(*kubeconfig, *rate)
		if err != nil {
			return err
		}
		return churn(ctx, c, *rate, time.Duration(*seconds)*time.Second)
	case "ports":
		// Ports are chosen by the kernel and released just before the components bind them;
		// holding them all at once keeps the set free of duplicates.
		n := fs.Int("count", 1, "number of free loopback ports")
		if err := fs.Parse(args); err != nil {
			return err
		}
		var ls []net.Listener
		defer func() {
			for _, l := range ls {
				_ = l.Close()
			}
		}()
		for range *n {
			l, err := net.Listen("tcp", "127.0.0.1:0")
			if err != nil {
				return fmt.Errorf("ports: %w", err)
			}
			ls = append(ls, l)
			fmt.Println(l.Addr().(*net.TCPAddr).Port)
		}
		return nil
	case "deep-crd":
		minDepth := fs.Int("min-depth", 40, "fail unless the schema nests at least this deep")
		if err := fs.Parse(args); err != nil {
			return err
		}
		c, err := client(*kubeconfig, 1)
		if err != nil {
			return err
		}
		b, err := deepCRD(ctx, c, *minDepth)
		if err != nil {
			return err
		}
		_, err = os.Stdout.Write(b)
		return err
	case "wsprobe":
		kctx := fs.String("context", "admin", "kubeconfig context")
		ns := fs.String("namespace", "default", "namespace of the pod")
		pod := fs.String("pod", "", "pod")
		container := fs.String("container", "", "container (exec)")
		port := fs.Uint("port", 0, "pod port (port-forward)")
		mode := fs.String("mode", "exec", "exec or portforward, both over v4.channel.k8s.io")
		rows := fs.Uint("tty-rows", 0, "exec: run in a TTY resized to this many rows (with --tty-cols)")
		cols := fs.Uint("tty-cols", 0, "exec: TTY columns")
		if err := fs.Parse(args); err != nil {
			return err
		}
		ctx, cancel := context.WithTimeout(ctx, time.Minute)
		defer cancel()
		switch *mode {
		case "exec":
			var size *[2]uint16
			if *rows > 0 && *cols > 0 {
				size = &[2]uint16{uint16(*rows), uint16(*cols)}
			}
			out, st, err := wsExec(ctx, *kubeconfig, *kctx, *ns, *pod, *container, fs.Args(), "", size)
			if err != nil {
				return err
			}
			fmt.Print(out)
			if st.Status != metav1.StatusSuccess {
				return fmt.Errorf("exec status %s: %s (%s)", st.Status, st.Message, st.Reason)
			}
			return nil
		case "portforward":
			payload := []byte(strings.Join(fs.Args(), " "))
			got, err := wsPortForward(ctx, *kubeconfig, *kctx, *ns, *pod, uint16(*port), payload, len(payload))
			fmt.Printf("%s", got)
			return err
		}
		return fmt.Errorf("wsprobe: unknown mode %q", *mode)
	case "compact":
		endpoint := fs.String("etcd", "", "etcd client URL")
		if err := fs.Parse(args); err != nil {
			return err
		}
		return compact(ctx, *endpoint)
	}
	return fmt.Errorf("unknown tool %q", sub)
}

func client(kubeconfig string, parallel int) (kubernetes.Interface, error) {
	if kubeconfig == "" {
		return nil, fmt.Errorf("--kubeconfig is required")
	}
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, fmt.Errorf("kubeconfig: %w", err)
	}
	cfg.QPS = float32(max(parallel*20, 100))
	cfg.Burst = max(parallel*40, 200)
	cfg.Timeout = 60 * time.Second
	return kubernetes.NewForConfig(cfg)
}

// forEach runs fn for 0..n-1 with at most parallel calls in flight and stops at the first error.
func forEach(ctx context.Context, n, parallel int, fn func(ctx context.Context, i int) error) error {
	ctx, cancel := context.WithCancelCause(ctx)
	defer cancel(nil)
	next := atomic.Int64{}
	var wg sync.WaitGroup
	for w := 0; w < min(parallel, max(n, 1)); w++ {
		wg.Go(func() {
			for {
				i := int(next.Add(1) - 1)
				if i >= n || ctx.Err() != nil {
					return
				}
				if err := fn(ctx, i); err != nil {
					cancel(err)
					return
				}
			}
		})
	}
	wg.Wait()
	return context.Cause(ctx)
}

func ignoreExists(err error) error {
	if apierrors.IsAlreadyExists(err) {
		return nil
	}
	return err
}

func scale(ctx context.Context, c kubernetes.Interface, n, parallel int, timeout time.Duration) error {
	start := time.Now()
	if err := forEach(ctx, scaleNodes, parallel, func(ctx context.Context, i int) error {
		_, err := c.CoreV1().Nodes().Create(ctx, node(fmt.Sprintf("scale-node-%02d", i)), metav1.CreateOptions{})
		return ignoreExists(err)
	}); err != nil {
		return fmt.Errorf("scale: nodes: %w", err)
	}
	if err := forEach(ctx, scaleNamespaces, parallel, func(ctx context.Context, i int) error {
		_, err := c.CoreV1().Namespaces().Create(ctx, &corev1.Namespace{ObjectMeta: metav1.ObjectMeta{
			Name: scaleNamespace(i), Labels: map[string]string{scaleLabel: "true"}}}, metav1.CreateOptions{})
		return ignoreExists(err)
	}); err != nil {
		return fmt.Errorf("scale: namespaces: %w", err)
	}
	// The API server refuses pods in a namespace until the controller manager has given it its
	// default ServiceAccount; a fresh namespace may not have it yet, the more so on a busy machine.
	deadline := time.Now().Add(timeout)
	if err := forEach(ctx, scaleNamespaces, parallel, func(ctx context.Context, i int) error {
		return waitDefaultServiceAccount(ctx, c, scaleNamespace(i), deadline)
	}); err != nil {
		return fmt.Errorf("scale: namespaces: %w", err)
	}
	var created atomic.Int64
	if err := forEach(ctx, n, parallel, func(ctx context.Context, i int) error {
		p := pod(i)
		_, err := c.CoreV1().Pods(p.Namespace).Create(ctx, p, metav1.CreateOptions{})
		if err = ignoreExists(err); err == nil {
			if k := created.Add(1); k%5000 == 0 {
				fmt.Printf("scale: %d pods created (%s)\n", k, time.Since(start).Round(time.Second))
			}
		}
		return err
	}); err != nil {
		return fmt.Errorf("scale: pods: %w", err)
	}
	fmt.Printf("scale: %d pods created in %s\n", n, time.Since(start).Round(time.Millisecond))

	deadline = time.Now().Add(timeout)
	for {
		running, total, err := countRunning(ctx, c, n)
		if err != nil {
			return fmt.Errorf("scale: list: %w", err)
		}
		if running >= n {
			fmt.Printf("scale: %d of %d pods Running after %s\n", running, total, time.Since(start).Round(time.Millisecond))
			return nil
		}
		if time.Now().After(deadline) {
			return fmt.Errorf("scale: only %d of %d pods Running after %s; is the kwok controller up (DIR/logs/kwok.log)?", running, n, timeout)
		}
		select {
		case <-ctx.Done():
			return ctx.Err()
		case <-time.After(2 * time.Second):
		}
	}
}

// waitDefaultServiceAccount waits until namespace ns has its default ServiceAccount.
func waitDefaultServiceAccount(ctx context.Context, c kubernetes.Interface, ns string, deadline time.Time) error {
	for {
		_, err := c.CoreV1().ServiceAccounts(ns).Get(ctx, "default", metav1.GetOptions{})
		if err == nil {
			return nil
		}
		if !apierrors.IsNotFound(err) {
			return err
		}
		if time.Now().After(deadline) {
			return fmt.Errorf("namespace %s has no default ServiceAccount yet; is the controller manager up (DIR/logs/controller-manager.log)?", ns)
		}
		select {
		case <-ctx.Done():
			return ctx.Err()
		case <-time.After(200 * time.Millisecond):
		}
	}
}

// countRunning counts the Running pods among the first n of scale (pods of an earlier, larger
// run do not count).
func countRunning(ctx context.Context, c kubernetes.Interface, n int) (running, total int, err error) {
	opts := metav1.ListOptions{LabelSelector: scaleLabel + "=true", Limit: 5000}
	for {
		l, err := c.CoreV1().Pods("").List(ctx, opts)
		if err != nil {
			return 0, 0, err
		}
		for i := range l.Items {
			name := l.Items[i].Name
			if idx, err := strconv.Atoi(name[strings.LastIndexByte(name, '-')+1:]); err != nil || idx >= n {
				continue
			}
			total++
			if l.Items[i].Status.Phase == corev1.PodRunning && l.Items[i].DeletionTimestamp == nil {
				running++
			}
		}
		if l.Continue == "" {
			return running, total, nil
		}
		opts.Continue = l.Continue
	}
}

func scaleNamespace(i int) string { return fmt.Sprintf("scale-%03d", i%scaleNamespaces) }

func node(name string) *corev1.Node {
	return &corev1.Node{
		ObjectMeta: metav1.ObjectMeta{Name: name, Labels: map[string]string{
			"kubernetes.io/hostname": name, "kubernetes.io/os": "linux", "kubernetes.io/arch": "amd64",
			"type": "kwok", scaleLabel: "true",
		}, Annotations: map[string]string{"node.alpha.kubernetes.io/ttl": "0"}},
	}
}

// pod is shaped like a typical service pod so that list and watch sizes are realistic.
func pod(i int) *corev1.Pod {
	app := fmt.Sprintf("svc-%03d", i%400)
	hash := fmt.Sprintf("%08x", uint32(i%400)*2654435761)
	q := resource.MustParse
	container := func(name, image string, port int32, cpu, mem string) corev1.Container {
		c := corev1.Container{
			Name: name, Image: image, ImagePullPolicy: corev1.PullIfNotPresent,
			Ports: []corev1.ContainerPort{{Name: portName(name), ContainerPort: port, Protocol: corev1.ProtocolTCP}},
			Resources: corev1.ResourceRequirements{
				Requests: corev1.ResourceList{corev1.ResourceCPU: q(cpu), corev1.ResourceMemory: q(mem)},
				Limits:   corev1.ResourceList{corev1.ResourceCPU: q("1"), corev1.ResourceMemory: q("512Mi")},
			},
		}
		if name == "app" {
			// The main container is the detailed one; the sidecar stays plain, as they tend to.
			c.Env = []corev1.EnvVar{{Name: "LOG_LEVEL", Value: "info"},
				{Name: "POD_NAME", ValueFrom: &corev1.EnvVarSource{FieldRef: &corev1.ObjectFieldSelector{FieldPath: "metadata.name"}}}}
			c.ReadinessProbe = &corev1.Probe{ProbeHandler: corev1.ProbeHandler{HTTPGet: &corev1.HTTPGetAction{Path: "/healthz", Port: intstr(port)}},
				PeriodSeconds: 10}
			c.VolumeMounts = []corev1.VolumeMount{{Name: "config", MountPath: "/etc/app", ReadOnly: true}}
		}
		return c
	}
	return &corev1.Pod{
		ObjectMeta: metav1.ObjectMeta{
			Name:      fmt.Sprintf("%s-%s-%05d", app, hash[:6], i),
			Namespace: scaleNamespace(i),
			Labels: map[string]string{
				scaleLabel: "true", "app.kubernetes.io/name": app, "app.kubernetes.io/part-of": "shop",
				"app.kubernetes.io/version": "1.4.2", "pod-template-hash": hash[:8], "team": fmt.Sprintf("team-%d", i%7),
			},
			Annotations: map[string]string{
				"prometheus.io/scrape": "true", "prometheus.io/port": "9090",
				"checksum/config": fmt.Sprintf("%064x", uint64(i)*0x9E3779B97F4A7C15),
			},
		},
		Spec: corev1.PodSpec{
			NodeName:   fmt.Sprintf("scale-node-%02d", i%scaleNodes),
			Containers: []corev1.Container{container("app", "registry.example/shop/"+app+":1.4.2", 8080, "100m", "128Mi"), container("sidecar", "registry.example/proxy:2.1", 9090, "50m", "64Mi")},
			Volumes: []corev1.Volume{{Name: "config", VolumeSource: corev1.VolumeSource{ConfigMap: &corev1.ConfigMapVolumeSource{
				LocalObjectReference: corev1.LocalObjectReference{Name: app + "-config"}}}}},
			TerminationGracePeriodSeconds: ptr(int64(30)),
		},
	}
}

func ptr[T any](v T) *T { return &v }

func intstr(p int32) intstrpkg.IntOrString { return intstrpkg.FromInt32(p) }

func churn(ctx context.Context, c kubernetes.Interface, rate int, d time.Duration) error {
	var pods []types.NamespacedName
	opts := metav1.ListOptions{LabelSelector: scaleLabel + "=true", Limit: 5000}
	for {
		l, err := c.CoreV1().Pods("").List(ctx, opts)
		if err != nil {
			return fmt.Errorf("churn: list: %w", err)
		}
		for _, p := range l.Items {
			pods = append(pods, types.NamespacedName{Namespace: p.Namespace, Name: p.Name})
		}
		if opts.Continue = l.Continue; opts.Continue == "" {
			break
		}
	}
	if len(pods) == 0 {
		return fmt.Errorf("churn: no pods labelled %s=true; run scale first", scaleLabel)
	}
	ctx, cancel := context.WithTimeout(ctx, d)
	defer cancel()
	tick := time.NewTicker(time.Second / time.Duration(rate))
	defer tick.Stop()
	sem := make(chan struct{}, max(rate/10, 8))
	var sent, failed atomic.Int64
	var wg sync.WaitGroup
	for i := 0; ; i++ {
		select {
		case <-ctx.Done():
			wg.Wait()
			fmt.Printf("churn: %d patches sent, %d failed, over %s\n", sent.Load(), failed.Load(), d)
			if failed.Load() > 0 {
				return fmt.Errorf("churn: %d patches failed", failed.Load())
			}
			return nil
		case <-tick.C:
		}
		select {
		case sem <- struct{}{}:
		default:
			continue // the server is slower than RATE; skipping keeps the rate an upper bound
		}
		p := pods[i%len(pods)]
		wg.Go(func() {
			defer func() { <-sem }()
			patch := fmt.Sprintf(`{"metadata":{"annotations":{"orvu.test/sent-at":%q}}}`, time.Now().UTC().Format(time.RFC3339Nano))
			if _, err := c.CoreV1().Pods(p.Namespace).Patch(context.WithoutCancel(ctx), p.Name, types.MergePatchType, []byte(patch), metav1.PatchOptions{}); err != nil {
				failed.Add(1)
				fmt.Fprintf(os.Stderr, "churn: %s: %v\n", p, err)
				return
			}
			sent.Add(1)
		})
	}
}

func compact(ctx context.Context, endpoint string) error {
	if endpoint == "" {
		return fmt.Errorf("compact: --etcd is required")
	}
	ctx, cancel := context.WithTimeout(ctx, 30*time.Second)
	defer cancel()
	cli, err := clientv3.New(clientv3.Config{Endpoints: []string{endpoint}, DialTimeout: 5 * time.Second})
	if err != nil {
		return fmt.Errorf("compact: etcd %s: %w", endpoint, err)
	}
	defer cli.Close()
	st, err := cli.Status(ctx, endpoint)
	if err != nil {
		return fmt.Errorf("compact: etcd %s not answering: %w", endpoint, err)
	}
	rev := st.Header.Revision
	if _, err := cli.Compact(ctx, rev, clientv3.WithCompactPhysical()); err != nil {
		return fmt.Errorf("compact: at revision %d: %w", rev, err)
	}
	fmt.Printf("compacted etcd at revision %d\n", rev)
	return nil
}

func portName(container string) string {
	if container == "app" {
		return "http"
	}
	return "metrics"
}
