package agent

import (
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"syscall"
	"time"

	"github.com/creack/pty"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/cri-streaming/pkg/streaming/portforward"
	"k8s.io/cri-streaming/pkg/streaming/remotecommand"
	utilexec "k8s.io/utils/exec"
)

const (
	streamIdleTimeout     = 4 * time.Hour
	streamCreationTimeout = 30 * time.Second
	// PortForwardAnnotationPrefix + PORT on a pod names what a port-forward to PORT reaches:
	// echo, source, sink, http, or tcp:127.0.0.1:N for a server of the test's own.
	PortForwardAnnotationPrefix = "orvu.test/port-forward."
)

// runningPod fetches the pod of a streaming request; a pod that is gone or being deleted
// gets no new streams, as its containers would be on their way out on a real node.
func (a *agent) runningPod(w http.ResponseWriter, r *http.Request) (*corev1.Pod, bool) {
	ns, name := r.PathValue("namespace"), r.PathValue("pod")
	pod, err := a.client.CoreV1().Pods(ns).Get(r.Context(), name, metav1.GetOptions{})
	switch {
	case apierrors.IsNotFound(err):
		writeStatus(w, http.StatusNotFound, "", fmt.Sprintf("pod %q not found in namespace %q", name, ns))
		return nil, false
	case err != nil:
		writeStatus(w, http.StatusInternalServerError, "", err.Error())
		return nil, false
	case pod.DeletionTimestamp != nil:
		writeStatus(w, http.StatusNotFound, "", fmt.Sprintf("pod %q in namespace %q is being deleted", name, ns))
		return nil, false
	case pod.Status.Phase != corev1.PodRunning:
		writeStatus(w, http.StatusBadRequest, "", fmt.Sprintf("pod %q is not running (phase %s)", name, pod.Status.Phase))
		return nil, false
	}
	if uid := r.PathValue("uid"); uid != "" && uid != string(pod.UID) {
		writeStatus(w, http.StatusNotFound, "", fmt.Sprintf("pod %q with uid %s not found", name, uid))
		return nil, false
	}
	return pod, true
}

func findContainer(pod *corev1.Pod, name string) *corev1.Container {
	for _, list := range [][]corev1.Container{pod.Spec.Containers, pod.Spec.InitContainers} {
		for i := range list {
			if list[i].Name == name {
				return &list[i]
			}
		}
	}
	return nil
}

func (a *agent) exec(w http.ResponseWriter, r *http.Request) {
	pod, ok := a.runningPod(w, r)
	if !ok {
		return
	}
	c := findContainer(pod, r.PathValue("container"))
	if c == nil {
		writeStatus(w, http.StatusBadRequest, "", fmt.Sprintf("container %q is not valid for pod %q", r.PathValue("container"), pod.Name))
		return
	}
	opts, err := remotecommand.NewOptions(r)
	if err != nil {
		writeStatus(w, http.StatusBadRequest, "", err.Error())
		return
	}
	cmd := r.URL.Query()["command"]
	if len(cmd) == 0 {
		writeStatus(w, http.StatusBadRequest, "", "no command given")
		return
	}
	cn := newCloseNotifier(w)
	target := &execTarget{agent: a, pod: pod, container: c, gone: cn.closed, stdin: opts.Stdin}
	stop := a.endWithPod(pod, cn)
	defer stop()
	remotecommand.ServeExec(cn, r, target, pod.Namespace+"/"+pod.Name, string(pod.UID), c.Name, cmd, opts,
		streamIdleTimeout, streamCreationTimeout, remotecommand.SupportedStreamingProtocols)
}

func (a *agent) attach(w http.ResponseWriter, r *http.Request) {
	if _, ok := a.runningPod(w, r); !ok {
		return
	}
	writeStatus(w, http.StatusBadRequest, "", "the node agent's containers have no main process to attach to; use exec")
}

func (a *agent) portForward(w http.ResponseWriter, r *http.Request) {
	pod, ok := a.runningPod(w, r)
	if !ok {
		return
	}
	opts, err := portforward.NewV4Options(r)
	if err != nil {
		writeStatus(w, http.StatusBadRequest, "", err.Error())
		return
	}
	cn := newCloseNotifier(w)
	stop := a.endWithPod(pod, cn)
	defer stop()
	portforward.ServePortForward(cn, r, &forwardTarget{agent: a, pod: pod}, pod.Namespace+"/"+pod.Name, string(pod.UID), opts,
		streamIdleTimeout, streamCreationTimeout, portforward.SupportedProtocols)
}

// endWithPod ends a stream's connection once its pod is deleted, as a node's containers would
// end: an exec'd process dies with it (see endWithStream). Open streams are few, so a poll per
// stream costs less than a watch of every pod.
func (a *agent) endWithPod(pod *corev1.Pod, cn *closeNotifier) func() {
	done := make(chan struct{})
	go func() {
		t := time.NewTicker(2 * time.Second)
		defer t.Stop()
		for {
			select {
			case <-done:
				return
			case <-cn.closed:
				return
			case <-t.C:
			}
			ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
			p, err := a.client.CoreV1().Pods(pod.Namespace).Get(ctx, pod.Name, metav1.GetOptions{})
			cancel()
			if apierrors.IsNotFound(err) || (err == nil && (p.UID != pod.UID || p.DeletionTimestamp != nil)) {
				cn.gone()
				cn.abort()
				return
			}
		}
	}()
	return func() { close(done) }
}

// --- exec

// An image is a folder whose bin/ holds the executables the container may run; an image the
// tests have not made is the default one, which has bash.
var imageNameUnsafe = regexp.MustCompile(`[^A-Za-z0-9._-]+`)

func imageFolder(root, image string) string {
	return filepath.Join(root, imageNameUnsafe.ReplaceAllString(image, "_"))
}

type execTarget struct {
	agent     *agent
	pod       *corev1.Pod
	container *corev1.Container
	gone      <-chan struct{} // closed when the client's connection ends
	stdin     bool            // the client asked for stdin (WebSocket hands an empty one anyway)
}

// endWithStream kills the process group once the client's connection ends, so that a
// closed exec stream never leaves its process behind; the returned func stops watching.
func (t *execTarget) endWithStream(pid int) func() {
	done := make(chan struct{})
	go func() {
		select {
		case <-t.gone:
			_ = syscall.Kill(-pid, syscall.SIGKILL)
		case <-done:
		}
	}()
	return func() { close(done) }
}

// runtimeError words a failure to start the process as container runtimes do, because
// clients show it to users and tests compare it.
func runtimeError(cmd string, cause string) error {
	return fmt.Errorf("OCI runtime exec failed: exec failed: unable to start container process: exec: %q: %s: unknown", cmd, cause)
}

func (t *execTarget) resolve(argv0 string) (string, string, error) {
	img := imageFolder(t.agent.imageRoot, t.container.Image)
	if _, err := os.Stat(img); err != nil {
		img = filepath.Join(t.agent.imageRoot, "default")
	}
	if strings.Contains(argv0, "/") {
		// Absolute paths are paths inside the image, never on the host.
		p := filepath.Join(img, filepath.Clean("/"+argv0))
		if st, err := os.Stat(p); err != nil || st.IsDir() {
			return "", "", runtimeError(argv0, fmt.Sprintf("stat %s: no such file or directory", argv0))
		}
		return p, img, nil
	}
	p := filepath.Join(img, "bin", argv0)
	if st, err := os.Stat(p); err != nil || st.IsDir() {
		return "", "", runtimeError(argv0, "executable file not found in $PATH")
	}
	return p, img, nil
}

func (t *execTarget) ExecInContainer(ctx context.Context, _ string, _ string, _ string, cmd []string, in io.Reader, out, errw io.WriteCloser, tty bool, resize <-chan remotecommand.TerminalSize, _ time.Duration) error {
	if !t.stdin {
		in = nil
	}
	path, img, err := t.resolve(cmd[0])
	if err != nil {
		return err
	}
	work := filepath.Join(t.agent.containerRoot, t.pod.Namespace, t.pod.Name, t.container.Name)
	if err := os.MkdirAll(work, 0o755); err != nil {
		return err
	}
	c := exec.Command(path, cmd[1:]...)
	c.Args[0] = cmd[0]
	c.Dir = work
	c.Env = []string{"PATH=" + filepath.Join(img, "bin"), "HOME=" + work, "HOSTNAME=" + t.pod.Name, "PWD=" + work}
	for _, e := range t.container.Env {
		if e.ValueFrom == nil {
			c.Env = append(c.Env, e.Name+"="+e.Value)
		}
	}
	// The process dies with the agent (down must leave nothing behind) and gets its own
	// process group so that everything it starts can be ended together.
	c.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if tty {
		c.Env = append(c.Env, "TERM=xterm")
		return t.runTTY(ctx, c, in, out, resize)
	}
	c.SysProcAttr.Setpgid = true
	var stdin io.WriteCloser
	if in != nil {
		if stdin, err = c.StdinPipe(); err != nil {
			return err
		}
	}
	if out != nil {
		c.Stdout = out
	}
	if errw != nil {
		c.Stderr = errw
	}
	c.WaitDelay = time.Second
	if err := c.Start(); err != nil {
		return runtimeError(cmd[0], err.Error())
	}
	t.agent.track(c.Process.Pid, true)
	defer t.agent.track(c.Process.Pid, false)
	defer t.endWithStream(c.Process.Pid)()
	if stdin != nil {
		go func() {
			// The end of the client's input ends the process's input; a broken stream
			// means the client is gone, and so must the process be.
			if _, err := io.Copy(stdin, in); err != nil && !errors.Is(err, io.EOF) && !errors.Is(err, os.ErrClosed) && !errors.Is(err, syscall.EPIPE) {
				_ = syscall.Kill(-c.Process.Pid, syscall.SIGKILL)
			}
			_ = stdin.Close()
		}()
	}
	return exitError(c.Wait())
}

func (t *execTarget) runTTY(ctx context.Context, c *exec.Cmd, in io.Reader, out io.WriteCloser, resize <-chan remotecommand.TerminalSize) error {
	size := &pty.Winsize{Rows: 24, Cols: 80}
	select {
	case s, ok := <-resize:
		if ok {
			size = &pty.Winsize{Rows: s.Height, Cols: s.Width}
		}
	case <-time.After(100 * time.Millisecond):
	}
	f, err := pty.StartWithSize(c, size)
	if err != nil {
		return runtimeError(c.Args[0], err.Error())
	}
	t.agent.track(c.Process.Pid, true)
	defer t.agent.track(c.Process.Pid, false)
	defer t.endWithStream(c.Process.Pid)()
	go func() {
		for s := range resize {
			_ = pty.Setsize(f, &pty.Winsize{Rows: s.Height, Cols: s.Width})
		}
	}()
	if in != nil {
		go func() {
			if _, err := io.Copy(f, in); err != nil {
				// A broken stream: hang up, as a closing terminal does.
				_ = syscall.Kill(-c.Process.Pid, syscall.SIGHUP)
				return
			}
			// The end of input is the terminal's end-of-file character.
			_, _ = f.Write([]byte{4})
		}()
	}
	copied := make(chan struct{})
	go func() {
		if out != nil {
			_, _ = io.Copy(out, f)
		} else {
			_, _ = io.Copy(io.Discard, f)
		}
		close(copied)
	}()
	err = c.Wait()
	select {
	case <-copied:
	case <-time.After(time.Second):
	}
	_ = f.Close()
	return exitError(err)
}

func exitError(err error) error {
	var ee *exec.ExitError
	if errors.As(err, &ee) {
		code := ee.ExitCode()
		if code < 0 {
			code = 128 + int(ee.Sys().(syscall.WaitStatus).Signal())
		}
		return utilexec.CodeExitError{Err: err, Code: code}
	}
	return err
}

// --- port-forward

type forwardTarget struct {
	agent *agent
	pod   *corev1.Pod
}

func (t *forwardTarget) PortForward(ctx context.Context, _ string, _ string, port int32, stream io.ReadWriteCloser) error {
	// The pod may have been deleted since the connection was made.
	if p, err := t.agent.client.CoreV1().Pods(t.pod.Namespace).Get(ctx, t.pod.Name, metav1.GetOptions{}); err != nil || p.DeletionTimestamp != nil || p.UID != t.pod.UID {
		return fmt.Errorf("pod %s/%s is gone", t.pod.Namespace, t.pod.Name)
	}
	addr, err := t.agent.forwardAddress(t.pod, port)
	if err != nil {
		return err
	}
	conn, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return fmt.Errorf("failed to connect to localhost:%d inside namespace %q: %v", port, t.pod.Name, err)
	}
	defer conn.Close()
	done := make(chan struct{}, 2)
	go func() {
		_, _ = io.Copy(conn, stream)
		_ = conn.(*net.TCPConn).CloseWrite()
		done <- struct{}{}
	}()
	go func() {
		_, _ = io.Copy(stream, conn)
		done <- struct{}{}
	}()
	<-done
	<-done
	return nil
}

// forwardAddress maps a pod port to a loopback server: the annotation names one, else a
// declared container port reaches the HTTP server; nothing else listens.
func (a *agent) forwardAddress(pod *corev1.Pod, port int32) (string, error) {
	kind := pod.Annotations[fmt.Sprintf("%s%d", PortForwardAnnotationPrefix, port)]
	if kind == "" {
		for _, c := range pod.Spec.Containers {
			for _, p := range c.Ports {
				if p.ContainerPort == port && (p.Protocol == "" || p.Protocol == corev1.ProtocolTCP) {
					kind = "http"
				}
			}
		}
	}
	if target, ok := strings.CutPrefix(kind, "tcp:"); ok {
		host, _, err := net.SplitHostPort(target)
		if err != nil || net.ParseIP(host) == nil || !net.ParseIP(host).IsLoopback() {
			return "", fmt.Errorf("port-forward target %q is not a loopback address", target)
		}
		return target, nil
	}
	if addr, ok := a.services[kind]; ok {
		return addr, nil
	}
	if kind != "" {
		return "", fmt.Errorf("unknown port-forward service %q (want echo, source, sink, http or tcp:127.0.0.1:PORT)", kind)
	}
	return "", fmt.Errorf("failed to connect to localhost:%d inside namespace %q, IPv4: dial tcp4 127.0.0.1:%d: connect: connection refused", port, pod.Name, port)
}
