package agent

import (
	"context"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"sync"
	"syscall"
)

// startServices opens the loopback servers that port-forwards reach: echo returns what it
// gets; source sends a repeating byte pattern (0, 1, ..., 255, 0, ...) until the peer closes;
// sink reads to the end and then answers "received N bytes\n"; http answers GET / with a
// greeting, GET /bytes?n=N with N pattern bytes, and POST /echo with the request body.
func startServices(ctx context.Context) (map[string]string, error) {
	pattern := make([]byte, 64<<10)
	for i := range pattern {
		pattern[i] = byte(i)
	}
	tcp := map[string]func(net.Conn){
		"echo": func(c net.Conn) { _, _ = io.Copy(c, c) },
		"source": func(c net.Conn) {
			for {
				if _, err := c.Write(pattern); err != nil {
					return
				}
			}
		},
		"sink": func(c net.Conn) {
			n, _ := io.Copy(io.Discard, c)
			fmt.Fprintf(c, "received %d bytes\n", n)
		},
	}
	addrs := map[string]string{}
	for name, handle := range tcp {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return nil, err
		}
		addrs[name] = ln.Addr().String()
		go func() { <-ctx.Done(); _ = ln.Close() }()
		go func() {
			for {
				c, err := ln.Accept()
				if err != nil {
					return
				}
				go func() { defer c.Close(); handle(c) }()
			}
		}()
	}
	mux := http.NewServeMux()
	mux.HandleFunc("GET /{$}", func(w http.ResponseWriter, _ *http.Request) { fmt.Fprintln(w, "hello from the node agent") })
	mux.HandleFunc("GET /bytes", func(w http.ResponseWriter, r *http.Request) {
		n, err := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		if err != nil || n < 0 {
			http.Error(w, "n must be a byte count", http.StatusBadRequest)
			return
		}
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		for n > 0 {
			k := min(n, int64(len(pattern)))
			if _, err := w.Write(pattern[:k]); err != nil {
				return
			}
			n -= k
		}
	})
	mux.HandleFunc("POST /echo", func(w http.ResponseWriter, r *http.Request) { _, _ = io.Copy(w, r.Body) })
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	addrs["http"] = ln.Addr().String()
	srv := &http.Server{Handler: mux}
	go func() { <-ctx.Done(); _ = srv.Close() }()
	go func() { _ = srv.Serve(ln) }()
	return addrs, nil
}

// makeDefaultImage links the tools of a usual image with bash into root/default/bin.
func makeDefaultImage(root string) error {
	bin := filepath.Join(root, "default", "bin")
	if err := os.MkdirAll(bin, 0o755); err != nil {
		return err
	}
	for _, tool := range []string{"bash", "sh", "echo", "cat", "ls", "env", "sleep", "printf", "head", "tail", "wc",
		"seq", "yes", "true", "false", "id", "pwd", "mkdir", "rm", "touch", "grep", "sed", "tr", "date", "stty", "tty", "dd"} {
		p, err := exec.LookPath(tool)
		if err != nil {
			continue // a tool the host lacks is missing from the image too
		}
		link := filepath.Join(bin, tool)
		if _, err := os.Lstat(link); err == nil {
			continue
		}
		if err := os.Symlink(p, link); err != nil {
			return err
		}
	}
	if _, err := os.Stat(filepath.Join(bin, "bash")); err != nil {
		return fmt.Errorf("the default image needs bash on the host")
	}
	return nil
}

// processes tracks exec'd process groups so that the agent ends them when it stops.
type processes struct {
	mu   sync.Mutex
	pids map[int]bool
}

func (a *agent) track(pid int, alive bool) {
	a.procs.mu.Lock()
	defer a.procs.mu.Unlock()
	if a.procs.pids == nil {
		a.procs.pids = map[int]bool{}
	}
	if alive {
		a.procs.pids[pid] = true
	} else {
		delete(a.procs.pids, pid)
	}
}

func (a *agent) killAll() {
	a.procs.mu.Lock()
	defer a.procs.mu.Unlock()
	for pid := range a.procs.pids {
		_ = syscall.Kill(-pid, syscall.SIGKILL)
		_ = syscall.Kill(pid, syscall.SIGKILL)
	}
}
