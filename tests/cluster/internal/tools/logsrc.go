package tools

import (
	"bufio"
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/util/retry"

	"orvu.local/tests/cluster/internal/agent"
)

// logsrc writes a container's log source in the CRI log format the agent serves: every line
// of input becomes one entry stamped with the time it was read, bytes kept as they are (CR,
// ANSI codes and invalid UTF-8 included), and a last line without newline becomes a partial
// entry, so the log ends without one too.
func logsrc(ctx context.Context, args []string) error {
	fs := flag.NewFlagSet("logsrc", flag.ContinueOnError)
	root := fs.String("root", "", "log root (CLUSTER_LOG_ROOT)")
	ns := fs.String("namespace", "", "namespace")
	pod := fs.String("pod", "", "pod")
	container := fs.String("container", "", "container")
	previous := fs.Bool("previous", false, "write the previous run's log")
	stderr := fs.Bool("stderr", false, "mark the lines as stderr")
	end := fs.Bool("end", false, "afterwards, mark the current run as ended (a follow returns)")
	restart := fs.Bool("restart", false, "first, make the current run the previous one and start a new, empty run")
	rate := fs.Int("generate-rate", 0, "instead of input, script a generator of this many lines per second")
	length := fs.Int("line-length", 100, "generator: bytes per line, newline included")
	count := fs.Int("count", 1000, "generator: lines in all")
	noInput := fs.Bool("no-input", false, "do not read standard input")
	kubeconfig := fs.String("kubeconfig", "", "with --restart: also count the restart in the pod's status")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *root == "" || *ns == "" || *pod == "" || *container == "" {
		return fmt.Errorf("logsrc: --root, --namespace, --pod and --container are required")
	}
	dir := filepath.Join(*root, *ns, *pod, *container)
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	if *restart {
		if err := os.Rename(filepath.Join(dir, "current.log"), filepath.Join(dir, "previous.log")); err != nil && !os.IsNotExist(err) {
			return err
		}
		_ = os.Remove(filepath.Join(dir, "ended"))
		_ = os.Remove(filepath.Join(dir, agent.GeneratorFile))
		if *kubeconfig != "" {
			if err := countRestart(ctx, *kubeconfig, *ns, *pod, *container); err != nil {
				return err
			}
		}
	}
	if *rate > 0 {
		b, _ := json.Marshal(agent.Generator{Rate: *rate, LineLength: *length, Count: *count})
		return os.WriteFile(filepath.Join(dir, agent.GeneratorFile), b, 0o644)
	}
	if !*noInput {
		name := "current.log"
		if *previous {
			name = "previous.log"
		}
		f, err := os.OpenFile(filepath.Join(dir, name), os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			return err
		}
		stream := "stdout"
		if *stderr {
			stream = "stderr"
		}
		in := bufio.NewReader(os.Stdin)
		out := bufio.NewWriter(f)
		for {
			line, err := in.ReadBytes('\n')
			if len(line) > 0 {
				tag, text := "F", line[:len(line)-1]
				if line[len(line)-1] != '\n' {
					tag, text = "P", line
				}
				fmt.Fprintf(out, "%s %s %s %s\n", time.Now().UTC().Format(time.RFC3339Nano), stream, tag, text)
				// Each line reaches the file at once, so a follower sees it as it is read.
				if err := out.Flush(); err != nil {
					return err
				}
			}
			if err == io.EOF {
				break
			}
			if err != nil {
				return err
			}
		}
		if err := f.Close(); err != nil {
			return err
		}
	}
	if *end {
		return os.WriteFile(filepath.Join(dir, "ended"), nil, 0o644)
	}
	return nil
}

// countRestart records a restart in the pod's status as a kubelet would: the restart count
// goes up, the run that ended becomes the last state and the new one starts now.
func countRestart(ctx context.Context, kubeconfig, ns, pod, container string) error {
	c, err := client(kubeconfig, 1)
	if err != nil {
		return err
	}
	return retry.RetryOnConflict(retry.DefaultRetry, func() error {
		p, err := c.CoreV1().Pods(ns).Get(ctx, pod, metav1.GetOptions{})
		if err != nil {
			return err
		}
		for i := range p.Status.ContainerStatuses {
			cs := &p.Status.ContainerStatuses[i]
			if cs.Name != container {
				continue
			}
			now := metav1.Now()
			started := now
			if cs.State.Running != nil {
				started = cs.State.Running.StartedAt
			}
			cs.LastTerminationState = corev1.ContainerState{Terminated: &corev1.ContainerStateTerminated{
				ExitCode: 1, Reason: "Error", StartedAt: started, FinishedAt: now}}
			cs.State = corev1.ContainerState{Running: &corev1.ContainerStateRunning{StartedAt: now}}
			cs.RestartCount++
			_, err = c.CoreV1().Pods(ns).UpdateStatus(ctx, p, metav1.UpdateOptions{})
			return err
		}
		return fmt.Errorf("pod %s/%s has no status for container %q", ns, pod, container)
	})
}
