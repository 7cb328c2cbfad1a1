// Package metrics is a stand-in for metrics-server: an aggregated API serving
// metrics.k8s.io/v1beta1 PodMetrics and NodeMetrics for every running pod and ready node, with
// default usage until a test sets other values. kube-apiserver has authenticated and
// authorized every request before it proxies it here with its front-proxy client certificate.
package metrics

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/labels"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
)

// Values is the file tests write to set usage: by "namespace/pod" then container, and by
// node. Anything not named there gets the defaults.
type Values struct {
	Pods  map[string]map[string]Usage `json:"pods"`
	Nodes map[string]Usage            `json:"nodes"`
}

// Usage is a cpu and memory quantity pair, e.g. {"cpu":"250m","memory":"64Mi"}.
type Usage struct {
	CPU    string `json:"cpu"`
	Memory string `json:"memory"`
}

var (
	defaultContainer = Usage{CPU: "5m", Memory: "20Mi"}
	defaultNode      = Usage{CPU: "250m", Memory: "1Gi"}
)

const groupVersion = "metrics.k8s.io/v1beta1"

// Main serves until ctx ends.
func Main(ctx context.Context, args []string) error {
	fs := flag.NewFlagSet("metrics", flag.ContinueOnError)
	listen := fs.String("listen", "", "address, 127.0.0.1:PORT")
	kubeconfig := fs.String("kubeconfig", "", "kubeconfig with rights to list pods and nodes")
	certFile := fs.String("tls-cert-file", "", "serving certificate (for localhost.kube-system.svc)")
	keyFile := fs.String("tls-private-key-file", "", "serving key")
	proxyCA := fs.String("requestheader-client-ca-file", "", "front-proxy CA: only the API server's proxy client may call")
	valuesFile := fs.String("values", "", "JSON file of usage values set by tests (may be absent)")
	if err := fs.Parse(args); err != nil {
		return err
	}
	for name, v := range map[string]string{"listen": *listen, "kubeconfig": *kubeconfig, "tls-cert-file": *certFile, "tls-private-key-file": *keyFile, "requestheader-client-ca-file": *proxyCA} {
		if v == "" {
			return fmt.Errorf("metrics: --%s is required", name)
		}
	}
	cfg, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		return fmt.Errorf("metrics: %w", err)
	}
	cfg.QPS, cfg.Burst = 100, 200
	client, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		return fmt.Errorf("metrics: %w", err)
	}
	caPEM, err := os.ReadFile(*proxyCA)
	if err != nil {
		return fmt.Errorf("metrics: %w", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		return fmt.Errorf("metrics: no certificate in %s", *proxyCA)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		return fmt.Errorf("metrics: %w", err)
	}
	s := &server{client: client, valuesFile: *valuesFile}
	mux := http.NewServeMux()
	mux.HandleFunc("GET /healthz", func(w http.ResponseWriter, _ *http.Request) { _, _ = w.Write([]byte("ok")) })
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1", s.discovery)
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1/nodes", s.nodes)
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1/nodes/{name}", s.nodes)
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1/pods", s.pods)
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1/namespaces/{namespace}/pods", s.pods)
	mux.HandleFunc("GET /apis/metrics.k8s.io/v1beta1/namespaces/{namespace}/pods/{name}", s.pods)
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return fmt.Errorf("metrics: %w", err)
	}
	srv := &http.Server{
		Handler: mux,
		TLSConfig: &tls.Config{
			Certificates: []tls.Certificate{cert},
			// /healthz is for up's readiness probe, which has no proxy certificate.
			ClientAuth: tls.VerifyClientCertIfGiven,
			ClientCAs:  pool,
			MinVersion: tls.VersionTLS12,
		},
		ReadHeaderTimeout: 30 * time.Second,
	}
	srv.Handler = requireProxy(mux)
	errc := make(chan error, 1)
	go func() { errc <- srv.ServeTLS(ln, "", "") }()
	select {
	case err := <-errc:
		return fmt.Errorf("metrics: %w", err)
	case <-ctx.Done():
		c, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		return srv.Shutdown(c)
	}
}

func requireProxy(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path != "/healthz" && (r.TLS == nil || len(r.TLS.VerifiedChains) == 0) {
			writeError(w, apierrors.NewUnauthorized("only kube-apiserver's front proxy may call this server"))
			return
		}
		next.ServeHTTP(w, r)
	})
}

type server struct {
	client     kubernetes.Interface
	valuesFile string
}

func (s *server) values() Values {
	var v Values
	if s.valuesFile == "" {
		return v
	}
	b, err := os.ReadFile(s.valuesFile)
	if err != nil {
		return v
	}
	if err := json.Unmarshal(b, &v); err != nil {
		fmt.Fprintf(os.Stderr, "metrics: %s: %v (using defaults)\n", s.valuesFile, err)
	}
	return v
}

func writeJSON(w http.ResponseWriter, v any) {
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(v)
}

func writeError(w http.ResponseWriter, err error) {
	st := apierrors.APIStatus(nil)
	if se, ok := err.(apierrors.APIStatus); ok {
		st = se
	} else {
		st = apierrors.NewInternalError(err)
	}
	status := st.Status()
	status.Kind, status.APIVersion = "Status", "v1"
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(int(status.Code))
	_ = json.NewEncoder(w).Encode(status)
}

func (s *server) discovery(w http.ResponseWriter, _ *http.Request) {
	writeJSON(w, metav1.APIResourceList{
		TypeMeta:     metav1.TypeMeta{Kind: "APIResourceList", APIVersion: "v1"},
		GroupVersion: groupVersion,
		APIResources: []metav1.APIResource{
			{Name: "nodes", Kind: "NodeMetrics", Namespaced: false, Verbs: metav1.Verbs{"get", "list"}},
			{Name: "pods", Kind: "PodMetrics", Namespaced: true, Verbs: metav1.Verbs{"get", "list"}},
		},
	})
}

// The metrics types are written out here: k8s.io/metrics would pull its whole clientset in
// for four small structs.
type containerMetrics struct {
	Name  string              `json:"name"`
	Usage corev1.ResourceList `json:"usage"`
}

type podMetrics struct {
	metav1.TypeMeta   `json:",inline"`
	metav1.ObjectMeta `json:"metadata"`
	Timestamp         metav1.Time        `json:"timestamp"`
	Window            metav1.Duration    `json:"window"`
	Containers        []containerMetrics `json:"containers"`
}

type nodeMetrics struct {
	metav1.TypeMeta   `json:",inline"`
	metav1.ObjectMeta `json:"metadata"`
	Timestamp         metav1.Time         `json:"timestamp"`
	Window            metav1.Duration     `json:"window"`
	Usage             corev1.ResourceList `json:"usage"`
}

type list[T any] struct {
	metav1.TypeMeta `json:",inline"`
	metav1.ListMeta `json:"metadata"`
	Items           []T `json:"items"`
}

func usage(u, def Usage) (corev1.ResourceList, error) {
	if u.CPU == "" {
		u.CPU = def.CPU
	}
	if u.Memory == "" {
		u.Memory = def.Memory
	}
	cpu, err := resource.ParseQuantity(u.CPU)
	if err != nil {
		return nil, fmt.Errorf("cpu %q: %w", u.CPU, err)
	}
	mem, err := resource.ParseQuantity(u.Memory)
	if err != nil {
		return nil, fmt.Errorf("memory %q: %w", u.Memory, err)
	}
	return corev1.ResourceList{corev1.ResourceCPU: cpu, corev1.ResourceMemory: mem}, nil
}

func selectorOf(r *http.Request) (labels.Selector, error) {
	sel := labels.Everything()
	if v := r.URL.Query().Get("labelSelector"); v != "" {
		return labels.Parse(v)
	}
	return sel, nil
}

func (s *server) pods(w http.ResponseWriter, r *http.Request) {
	ns, name := r.PathValue("namespace"), r.PathValue("name")
	sel, err := selectorOf(r)
	if err != nil {
		writeError(w, apierrors.NewBadRequest(err.Error()))
		return
	}
	var pods []corev1.Pod
	if name != "" {
		p, err := s.client.CoreV1().Pods(ns).Get(r.Context(), name, metav1.GetOptions{})
		if err != nil || p.Status.Phase != corev1.PodRunning {
			writeError(w, apierrors.NewNotFound(schemaGR("pods"), name))
			return
		}
		pods = []corev1.Pod{*p}
	} else {
		l, err := s.client.CoreV1().Pods(ns).List(r.Context(), metav1.ListOptions{LabelSelector: sel.String(), FieldSelector: "status.phase=Running"})
		if err != nil {
			writeError(w, err)
			return
		}
		pods = l.Items
	}
	vals := s.values()
	now := metav1.NewTime(time.Now().Truncate(time.Second))
	items := make([]podMetrics, 0, len(pods))
	for i := range pods {
		p := &pods[i]
		pm := podMetrics{
			TypeMeta:   metav1.TypeMeta{Kind: "PodMetrics", APIVersion: groupVersion},
			ObjectMeta: metav1.ObjectMeta{Name: p.Name, Namespace: p.Namespace, Labels: p.Labels, CreationTimestamp: now},
			Timestamp:  now, Window: metav1.Duration{Duration: 30 * time.Second},
		}
		for _, c := range p.Spec.Containers {
			u, err := usage(vals.Pods[p.Namespace+"/"+p.Name][c.Name], defaultContainer)
			if err != nil {
				writeError(w, fmt.Errorf("metrics values for %s/%s %s: %w", p.Namespace, p.Name, c.Name, err))
				return
			}
			pm.Containers = append(pm.Containers, containerMetrics{Name: c.Name, Usage: u})
		}
		items = append(items, pm)
	}
	if name != "" {
		writeJSON(w, items[0])
		return
	}
	writeJSON(w, list[podMetrics]{TypeMeta: metav1.TypeMeta{Kind: "PodMetricsList", APIVersion: groupVersion}, Items: items})
}

func (s *server) nodes(w http.ResponseWriter, r *http.Request) {
	name := r.PathValue("name")
	sel, err := selectorOf(r)
	if err != nil {
		writeError(w, apierrors.NewBadRequest(err.Error()))
		return
	}
	var nodes []corev1.Node
	if name != "" {
		n, err := s.client.CoreV1().Nodes().Get(r.Context(), name, metav1.GetOptions{})
		if err != nil || !ready(n) {
			writeError(w, apierrors.NewNotFound(schemaGR("nodes"), name))
			return
		}
		nodes = []corev1.Node{*n}
	} else {
		l, err := s.client.CoreV1().Nodes().List(r.Context(), metav1.ListOptions{LabelSelector: sel.String()})
		if err != nil {
			writeError(w, err)
			return
		}
		for _, n := range l.Items {
			if ready(&n) {
				nodes = append(nodes, n)
			}
		}
	}
	vals := s.values()
	now := metav1.NewTime(time.Now().Truncate(time.Second))
	items := make([]nodeMetrics, 0, len(nodes))
	for _, n := range nodes {
		u, err := usage(vals.Nodes[n.Name], defaultNode)
		if err != nil {
			writeError(w, fmt.Errorf("metrics values for node %s: %w", n.Name, err))
			return
		}
		items = append(items, nodeMetrics{
			TypeMeta:   metav1.TypeMeta{Kind: "NodeMetrics", APIVersion: groupVersion},
			ObjectMeta: metav1.ObjectMeta{Name: n.Name, Labels: n.Labels, CreationTimestamp: now},
			Timestamp:  now, Window: metav1.Duration{Duration: 30 * time.Second}, Usage: u,
		})
	}
	if name != "" {
		writeJSON(w, items[0])
		return
	}
	writeJSON(w, list[nodeMetrics]{TypeMeta: metav1.TypeMeta{Kind: "NodeMetricsList", APIVersion: groupVersion}, Items: items})
}

func ready(n *corev1.Node) bool {
	for _, c := range n.Status.Conditions {
		if c.Type == corev1.NodeReady {
			return c.Status == corev1.ConditionTrue
		}
	}
	return false
}

func schemaGR(resource string) schema.GroupResource {
	return schema.GroupResource{Group: "metrics.k8s.io", Resource: resource}
}
