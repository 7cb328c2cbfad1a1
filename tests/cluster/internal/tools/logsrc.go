package tools

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"time"

	"orvu.local/tests/cluster/internal/agent"
)

// logsrc writes a container's log source in the CRI log format the agent serves: every line
// of input becomes one entry stamped with the time it was read, bytes kept as they are (CR,
// ANSI codes and invalid UTF-8 included), and a last line without newline becomes a partial
// entry, so the log ends without one too.
func logsrc(args []string) error {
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
