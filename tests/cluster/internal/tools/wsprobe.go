package tools

import (
	"bytes"
	"context"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"strings"
	"time"

	"github.com/gorilla/websocket"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/clientcmd"
)

// The API server hands WebSocket exec of v1-v4 and the legacy WebSocket port-forward (channel
// protocol v4.channel.k8s.io on the portforward subresource) to the kubelet unchanged (only v5 exec and the tunnelled port-forward are
// translated into SPDY), so kubectl alone never drives these paths; wsprobe does, byte for
// byte as the protocols define them.

func wsDial(ctx context.Context, kubeconfig, kctx, path string, query url.Values, protocol string) (*websocket.Conn, *http.Response, error) {
	cfg, err := clientcmd.NewNonInteractiveDeferredLoadingClientConfig(
		&clientcmd.ClientConfigLoadingRules{ExplicitPath: kubeconfig},
		&clientcmd.ConfigOverrides{CurrentContext: kctx}).ClientConfig()
	if err != nil {
		return nil, nil, fmt.Errorf("kubeconfig: %w", err)
	}
	tlsCfg, err := rest.TLSConfigFor(cfg)
	if err != nil {
		return nil, nil, err
	}
	u, err := url.Parse(cfg.Host)
	if err != nil {
		return nil, nil, err
	}
	u.Scheme = "wss"
	u.Path = path
	u.RawQuery = query.Encode()
	hdr := http.Header{}
	if cfg.BearerToken != "" {
		hdr.Set("Authorization", "Bearer "+cfg.BearerToken)
	}
	d := websocket.Dialer{TLSClientConfig: tlsCfg, Subprotocols: []string{protocol}, HandshakeTimeout: 10 * time.Second}
	return d.DialContext(ctx, u.String(), hdr)
}

// wsExec runs a command over v4.channel.k8s.io and returns its stdout and final Status. With
// a size, the command runs in a TTY that is resized to it (channel 4) first.
func wsExec(ctx context.Context, kubeconfig, kctx, ns, pod, container string, cmd []string, stdin string, size *[2]uint16) (string, *metav1.Status, error) {
	q := url.Values{"container": {container}, "stdout": {"1"}, "stderr": {"1"}, "command": cmd}
	if stdin != "" {
		q.Set("stdin", "1")
	}
	if size != nil {
		q.Set("tty", "1")
		q.Del("stderr") // a TTY has one output stream
	}
	conn, resp, err := wsDial(ctx, kubeconfig, kctx, fmt.Sprintf("/api/v1/namespaces/%s/pods/%s/exec", ns, pod), q, "v4.channel.k8s.io")
	if err != nil {
		return "", nil, handshakeError(err, resp)
	}
	defer conn.Close()
	if conn.Subprotocol() != "v4.channel.k8s.io" {
		return "", nil, fmt.Errorf("server chose protocol %q", conn.Subprotocol())
	}
	if size != nil {
		msg, _ := json.Marshal(map[string]uint16{"Width": size[1], "Height": size[0]})
		if err := conn.WriteMessage(websocket.BinaryMessage, append([]byte{4}, msg...)); err != nil {
			return "", nil, err
		}
	}
	if stdin != "" {
		// v4 has no way to close stdin alone; the command must not wait for its end.
		if err := conn.WriteMessage(websocket.BinaryMessage, append([]byte{0}, stdin...)); err != nil {
			return "", nil, err
		}
	}
	var stdout bytes.Buffer
	_ = conn.SetReadDeadline(time.Now().Add(30 * time.Second))
	for {
		_, msg, err := conn.ReadMessage()
		if err != nil {
			return stdout.String(), nil, fmt.Errorf("stream ended without a status: %w", err)
		}
		if len(msg) == 0 {
			continue
		}
		switch msg[0] {
		case 1:
			stdout.Write(msg[1:])
		case 3:
			var st metav1.Status
			if err := json.Unmarshal(msg[1:], &st); err != nil {
				return stdout.String(), nil, fmt.Errorf("error channel: %q: %w", msg[1:], err)
			}
			return stdout.String(), &st, nil
		}
	}
}

// wsPortForward sends payload through the legacy WebSocket port-forward to port and returns
// what came back before the peer closed or the read timed out.
func wsPortForward(ctx context.Context, kubeconfig, kctx, ns, pod string, port uint16, payload []byte, want int) ([]byte, error) {
	q := url.Values{"ports": {fmt.Sprint(port)}}
	conn, resp, err := wsDial(ctx, kubeconfig, kctx, fmt.Sprintf("/api/v1/namespaces/%s/pods/%s/portforward", ns, pod), q, "v4.channel.k8s.io")
	if err != nil {
		return nil, handshakeError(err, resp)
	}
	defer conn.Close()
	// Each channel (0 data, 1 error for the first port) starts with the port, little endian.
	var got []byte
	seen := map[byte]bool{}
	sent := false
	_ = conn.SetReadDeadline(time.Now().Add(20 * time.Second))
	for len(got) < want {
		_, msg, err := conn.ReadMessage()
		if err != nil {
			return got, fmt.Errorf("after %d of %d bytes: %w", len(got), want, err)
		}
		if len(msg) == 0 {
			continue
		}
		ch, data := msg[0], msg[1:]
		if !seen[ch] {
			seen[ch] = true
			if len(data) < 2 || binary.LittleEndian.Uint16(data) != port {
				return nil, fmt.Errorf("channel %d did not start with port %d: %q", ch, port, data)
			}
			data = data[2:]
		}
		switch ch {
		case 0:
			got = append(got, data...)
		case 1:
			if len(data) > 0 {
				return got, fmt.Errorf("port-forward error: %s", data)
			}
		}
		if seen[0] && seen[1] && !sent {
			sent = true
			if err := conn.WriteMessage(websocket.BinaryMessage, append([]byte{0}, payload...)); err != nil {
				return nil, err
			}
		}
	}
	return got, nil
}

func handshakeError(err error, resp *http.Response) error {
	if resp != nil {
		var body bytes.Buffer
		_, _ = body.ReadFrom(resp.Body)
		return fmt.Errorf("handshake refused: %s: %s", resp.Status, strings.TrimSpace(body.String()))
	}
	return err
}
