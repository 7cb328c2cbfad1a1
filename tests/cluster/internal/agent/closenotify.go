package agent

import (
	"bufio"
	"bytes"
	"errors"
	"io"
	"net"
	"net/http"
	"sync"
)

// closeNotifier tells when the client of a hijacked (upgraded) connection goes away. The
// streaming libraries own the connection after the upgrade and do not say when it ends, but
// they keep reading from it, so a wrapper around its reads sees the end: that is when an exec'd
// process must end too, even one that neither reads nor writes.
type closeNotifier struct {
	http.ResponseWriter
	once   sync.Once
	closed chan struct{}
	mu     sync.Mutex
	conn   net.Conn
}

func newCloseNotifier(w http.ResponseWriter) *closeNotifier {
	return &closeNotifier{ResponseWriter: w, closed: make(chan struct{})}
}

func (n *closeNotifier) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	h, ok := n.ResponseWriter.(http.Hijacker)
	if !ok {
		return nil, nil, errors.New("connection cannot be hijacked")
	}
	c, rw, err := h.Hijack()
	if err != nil {
		return nil, nil, err
	}
	nc := &notifyConn{Conn: c, n: n}
	n.mu.Lock()
	n.conn = nc
	n.mu.Unlock()
	// Bytes the server had read ahead stay first in line.
	ahead, _ := rw.Reader.Peek(rw.Reader.Buffered())
	r := bufio.NewReader(io.MultiReader(bytes.NewReader(bytes.Clone(ahead)), nc))
	return nc, bufio.NewReadWriter(r, rw.Writer), nil
}

func (n *closeNotifier) Flush() {
	if f, ok := n.ResponseWriter.(http.Flusher); ok {
		f.Flush()
	}
}

func (n *closeNotifier) gone() { n.once.Do(func() { close(n.closed) }) }

// abort ends the upgraded connection from our side.
func (n *closeNotifier) abort() {
	n.mu.Lock()
	c := n.conn
	n.mu.Unlock()
	if c != nil {
		_ = c.Close()
	}
}

type notifyConn struct {
	net.Conn
	n *closeNotifier
}

func (c *notifyConn) Read(p []byte) (int, error) {
	k, err := c.Conn.Read(p)
	if err != nil {
		c.n.gone()
	}
	return k, err
}

func (c *notifyConn) Close() error {
	c.n.gone()
	return c.Conn.Close()
}
