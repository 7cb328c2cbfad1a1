// Package agent is the node agent's kubelet API: the API server proxies pods/log, exec, attach
// and portforward to the kubelet port of a pod's node, and every node of this cluster names the
// agent's port. Lease renewal and node and pod status are kwok's job.
package agent

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"time"

	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
	internalapi "k8s.io/cri-api/pkg/apis"
	runtimeapi "k8s.io/cri-api/pkg/apis/runtime/v1"
	crilogs "k8s.io/cri-client/pkg/logs"
)

// Main serves the kubelet API until ctx ends.
func Main(ctx context.Context, args []string) error {
	fs := flag.NewFlagSet("agent", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:10250", "kubelet API address (loopback)")
	kubeconfig := fs.String("kubeconfig", "", "kubeconfig with rights to read pods")
	certFile := fs.String("tls-cert-file", "", "serving certificate (for 127.0.0.1, signed by the cluster CA)")
	keyFile := fs.String("tls-private-key-file", "", "serving key")
	clientCA := fs.String("client-ca-file", "", "CA of the API server's kubelet client certificate")
	logRoot := fs.String("log-root", "", "folder of log sources: NAMESPACE/POD/CONTAINER/{current,previous}.log in CRI log format")
	imageRoot := fs.String("image-root", "", "folder of images: IMAGE/bin holds an image's executables (default/ is made here)")
	containerRoot := fs.String("container-root", "", "folder of the containers' working folders")
	if err := fs.Parse(args); err != nil {
		return err
	}
	for name, v := range map[string]string{"kubeconfig": *kubeconfig, "tls-cert-file": *certFile, "tls-private-key-file": *keyFile, "client-ca-file": *clientCA, "log-root": *logRoot, "image-root": *imageRoot, "container-root": *containerRoot} {
		if v == "" {
			return fmt.Errorf("agent: --%s is required", name)
		}
	}
	cfg, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		return fmt.Errorf("agent: kubeconfig: %w", err)
	}
	cfg.QPS, cfg.Burst = 200, 400
	client, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		return fmt.Errorf("agent: client: %w", err)
	}
	caPEM, err := os.ReadFile(*clientCA)
	if err != nil {
		return fmt.Errorf("agent: client CA: %w", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return fmt.Errorf("agent: no certificate in %s", *clientCA)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		return fmt.Errorf("agent: serving certificate: %w", err)
	}

	if err := makeDefaultImage(*imageRoot); err != nil {
		return fmt.Errorf("agent: %w", err)
	}
	services, err := startServices(ctx)
	if err != nil {
		return fmt.Errorf("agent: port-forward services: %w", err)
	}
	a := &agent{client: client, logRoot: *logRoot, imageRoot: *imageRoot, containerRoot: *containerRoot, services: services}
	defer a.killAll()
	// The kubelet's paths, with and without the pod UID.
	mux := http.NewServeMux()
	mux.HandleFunc("GET /healthz", func(w http.ResponseWriter, _ *http.Request) { _, _ = w.Write([]byte("ok")) })
	mux.HandleFunc("GET /containerLogs/{namespace}/{pod}/{container}", a.containerLogs)
	for _, m := range []string{"GET", "POST"} {
		mux.HandleFunc(m+" /exec/{namespace}/{pod}/{container}", a.exec)
		mux.HandleFunc(m+" /exec/{namespace}/{pod}/{uid}/{container}", a.exec)
		mux.HandleFunc(m+" /attach/{namespace}/{pod}/{container}", a.attach)
		mux.HandleFunc(m+" /attach/{namespace}/{pod}/{uid}/{container}", a.attach)
		mux.HandleFunc(m+" /portForward/{namespace}/{pod}", a.portForward)
		mux.HandleFunc(m+" /portForward/{namespace}/{pod}/{uid}", a.portForward)
	}

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return fmt.Errorf("agent: listen %s: %w", *listen, err)
	}
	srv := &http.Server{
		Handler: mux,
		TLSConfig: &tls.Config{
			Certificates: []tls.Certificate{cert},
			// Only the API server (its kubelet client certificate) may talk to a kubelet.
			ClientAuth: tls.RequireAndVerifyClientCert,
			ClientCAs:  pool,
			MinVersion: tls.VersionTLS12,
		},
		ReadHeaderTimeout: 30 * time.Second,
		BaseContext:       func(net.Listener) context.Context { return ctx },
	}
	errc := make(chan error, 1)
	go func() { errc <- srv.ServeTLS(ln, "", "") }()
	select {
	case err := <-errc:
		return fmt.Errorf("agent: serve: %w", err)
	case <-ctx.Done():
		shutdown, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		_ = srv.Shutdown(shutdown)
		return nil
	}
}

type agent struct {
	client        kubernetes.Interface
	logRoot       string
	imageRoot     string
	containerRoot string
	services      map[string]string // port-forward service name -> loopback address
	procs         processes
}

// writeStatus answers as a kubelet does, with the message as plain text: the API server turns
// a non-200 answer into a Status of the same code whose message is this body.
func writeStatus(w http.ResponseWriter, code int, _ metav1.StatusReason, msg string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(code)
	_, _ = w.Write([]byte(msg))
}

func (a *agent) containerLogs(w http.ResponseWriter, r *http.Request) {
	ns, name, container := r.PathValue("namespace"), r.PathValue("pod"), r.PathValue("container")
	pod, err := a.client.CoreV1().Pods(ns).Get(r.Context(), name, metav1.GetOptions{})
	if apierrors.IsNotFound(err) {
		writeStatus(w, http.StatusNotFound, metav1.StatusReasonNotFound, fmt.Sprintf("pod %q not found in namespace %q", name, ns))
		return
	}
	if err != nil {
		writeStatus(w, http.StatusInternalServerError, metav1.StatusReasonInternalError, err.Error())
		return
	}
	known := false
	for _, c := range append(pod.Spec.InitContainers, pod.Spec.Containers...) {
		known = known || c.Name == container
	}
	for _, c := range pod.Spec.EphemeralContainers {
		known = known || c.Name == container
	}
	if !known {
		writeStatus(w, http.StatusBadRequest, metav1.StatusReasonBadRequest, fmt.Sprintf("container %q is not valid for pod %q", container, name))
		return
	}

	q := r.URL.Query()
	opts := &crilogs.LogOptions{Follow: boolParam(q.Get("follow")), Timestamp: boolParam(q.Get("timestamps"))}
	for _, p := range []struct {
		key string
		dst **int64
	}{{"tailLines", &opts.TailLines}, {"limitBytes", &opts.LimitBytes}} {
		if v := q.Get(p.key); v != "" {
			n, err := strconv.ParseInt(v, 10, 64)
			if err != nil || n < 0 {
				writeStatus(w, http.StatusBadRequest, metav1.StatusReasonBadRequest, fmt.Sprintf("invalid %s %q", p.key, v))
				return
			}
			*p.dst = &n
		}
	}
	if v := q.Get("sinceSeconds"); v != "" {
		n, err := strconv.ParseInt(v, 10, 64)
		if err != nil || n < 1 {
			writeStatus(w, http.StatusBadRequest, metav1.StatusReasonBadRequest, fmt.Sprintf("invalid sinceSeconds %q", v))
			return
		}
		opts.Since = time.Now().Add(-time.Duration(n) * time.Second)
	}
	if v := q.Get("sinceTime"); v != "" {
		t, err := time.Parse(time.RFC3339, v)
		if err != nil {
			writeStatus(w, http.StatusBadRequest, metav1.StatusReasonBadRequest, fmt.Sprintf("invalid sinceTime %q", v))
			return
		}
		opts.Since = t
	}

	dir := filepath.Join(a.logRoot, ns, name, container)
	if !boolParam(q.Get("previous")) {
		g, err := readGenerator(dir)
		if err != nil {
			writeStatus(w, http.StatusInternalServerError, metav1.StatusReasonInternalError, err.Error())
			return
		}
		if g != nil {
			serveGenerator(w, r, g, opts.Timestamp)
			return
		}
	}
	file := filepath.Join(dir, "current.log")
	if boolParam(q.Get("previous")) {
		file = filepath.Join(dir, "previous.log")
		if _, err := os.Stat(file); err != nil {
			writeStatus(w, http.StatusBadRequest, metav1.StatusReasonBadRequest,
				fmt.Sprintf("previous terminated container %q in pod %q not found", container, name))
			return
		}
		// A previous run has ended: never follow it.
		opts.Follow = false
	} else if err := ensureFile(file); err != nil {
		writeStatus(w, http.StatusInternalServerError, metav1.StatusReasonInternalError, err.Error())
		return
	}

	w.Header().Set("Content-Type", "text/plain")
	w.Header().Set("Transfer-Encoding", "chunked")
	w.WriteHeader(http.StatusOK)
	out := &flushWriter{w: w, f: w.(http.Flusher)}
	rt := &runtimeView{agent: a, ns: ns, pod: name, dir: dir, previous: boolParam(q.Get("previous"))}
	if err := crilogs.ReadLogs(r.Context(), file, container, opts, rt, out, out); err != nil && !errors.Is(err, context.Canceled) && r.Context().Err() == nil {
		// Headers are gone already; the stream just ends, as a kubelet's does.
		fmt.Fprintf(os.Stderr, "agent: logs %s/%s/%s: %v\n", ns, name, container, err)
	}
}

func boolParam(v string) bool { b, _ := strconv.ParseBool(v); return b }

func ensureFile(path string) error {
	if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
		return err
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return err
	}
	return f.Close()
}

type flushWriter struct {
	w http.ResponseWriter
	f http.Flusher
}

func (fw *flushWriter) Write(p []byte) (int, error) {
	n, err := fw.w.Write(p)
	fw.f.Flush()
	return n, err
}

// runtimeView answers the one runtime question the log reader asks while following: is the
// container still running? It is while its pod exists and no "ended" marker sits beside the
// log source (tests end a log on demand by creating it).
type runtimeView struct {
	internalapi.RuntimeService
	agent    *agent
	ns, pod  string
	dir      string
	previous bool
}

func (v *runtimeView) ContainerStatus(ctx context.Context, id string, _ bool) (*runtimeapi.ContainerStatusResponse, error) {
	state := runtimeapi.ContainerState_CONTAINER_RUNNING
	if v.previous {
		state = runtimeapi.ContainerState_CONTAINER_EXITED
	} else if _, err := os.Stat(filepath.Join(v.dir, "ended")); err == nil {
		state = runtimeapi.ContainerState_CONTAINER_EXITED
	} else if p, err := v.agent.client.CoreV1().Pods(v.ns).Get(ctx, v.pod, metav1.GetOptions{}); err != nil || p.DeletionTimestamp != nil {
		if err == nil || apierrors.IsNotFound(err) {
			state = runtimeapi.ContainerState_CONTAINER_EXITED
		}
	}
	return &runtimeapi.ContainerStatusResponse{Status: &runtimeapi.ContainerStatus{Id: id, State: state}}, nil
}
