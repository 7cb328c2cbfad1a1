package agent

import (
	"bufio"
	"encoding/json"
	"fmt"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

// Generator is a scripted log: Count lines of LineLength bytes (newline included) at Rate
// lines per second, each carrying its sequence number and its send time, so that a reader can
// measure both loss and delay. It lives in generator.json beside a container's log source and
// plays from the start for every request.
type Generator struct {
	Rate       int `json:"rate"`
	LineLength int `json:"lineLength"`
	Count      int `json:"count"`
}

// GeneratorFile is the name of a generator's spec in a container's log-source folder.
const GeneratorFile = "generator.json"

func readGenerator(dir string) (*Generator, error) {
	b, err := os.ReadFile(filepath.Join(dir, GeneratorFile))
	if os.IsNotExist(err) {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	var g Generator
	if err := json.Unmarshal(b, &g); err != nil {
		return nil, fmt.Errorf("%s: %w", GeneratorFile, err)
	}
	if g.Rate <= 0 || g.Count < 0 || g.LineLength < 40 {
		return nil, fmt.Errorf("%s: want rate > 0, count >= 0 and lineLength >= 40", GeneratorFile)
	}
	return &g, nil
}

// serveGenerator writes the lines in 10 ms batches: at 500,000 lines/s a line per write
// would cost more than the lines themselves.
func serveGenerator(w http.ResponseWriter, r *http.Request, g *Generator, timestamps bool) {
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(http.StatusOK)
	fl := w.(http.Flusher)
	bw := bufio.NewWriterSize(w, 256<<10)
	const tick = 10 * time.Millisecond
	start := time.Now()
	pad := make([]byte, g.LineLength)
	for i := range pad {
		pad[i] = 'a' + byte(i%26)
	}
	sent := 0
	for sent < g.Count {
		due := min(g.Count, int(float64(g.Rate)*time.Since(start).Seconds())+1)
		for ; sent < due; sent++ {
			now := time.Now().UTC().Format(time.RFC3339Nano)
			if timestamps {
				_, _ = bw.WriteString(now)
				_ = bw.WriteByte(' ')
			}
			line := strconv.AppendInt(nil, int64(sent), 10)
			line = append(line, ' ')
			line = append(line, now...)
			line = append(line, ' ')
			if rest := g.LineLength - 1 - len(line); rest > 0 {
				line = append(line, pad[:rest]...)
			}
			_, _ = bw.Write(line)
			_ = bw.WriteByte('\n')
		}
		if err := bw.Flush(); err != nil {
			return
		}
		fl.Flush()
		select {
		case <-r.Context().Done():
			return
		case <-time.After(tick):
		}
	}
	_ = bw.Flush()
}
