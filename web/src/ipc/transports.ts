import type { PageWindow } from "./backend";
import type { Transport } from "./core";

// How long the page waits before it tries the loopback server again: after
// a restart of the back end (which re-executes on the same port) the page
// reconnects within this time and then loads itself afresh. Each refused
// attempt doubles the wait up to the maximum, so a tab whose token belongs to
// an earlier launch does not flood the server's log.
const RECONNECT_MS = 250;
const RECONNECT_MAX_MS = 10_000;
// What the calls still open learn when a connection that was up closes. A
// restart of the back end ends the connection this way before it answers.
export const CONNECTION_LOST = "The connection to the back end was lost";

// --serve: one WebSocket per page. Calls made before it opens wait for it.
export function webSocketTransport(win: PageWindow, token: string): Transport {
  const url = `ws://${win.location.host}/bridge?token=${encodeURIComponent(token)}`;
  const queued: string[] = [];
  let ws: WebSocket | null = null;
  let opened = false;
  let everOpened = false;
  let delay = RECONNECT_MS;
  const t: Transport = {
    send(text) {
      if (ws && opened) ws.send(text);
      else queued.push(text);
    },
    onmessage: () => {},
    onclose: () => {},
  };
  const connect = () => {
    ws = new WebSocket(url);
    ws.onopen = () => {
      if (everOpened) {
        // A new back end knows nothing of this page's calls and listeners:
        // load the page afresh; the tab's session storage still holds the
        // token (a restart keeps it).
        win.location.replace("/");
        return;
      }
      everOpened = opened = true;
      delay = RECONNECT_MS;
      for (const q of queued.splice(0)) ws!.send(q);
    };
    ws.onmessage = (e) => {
      if (typeof e.data === "string") t.onmessage(e.data);
    };
    ws.onclose = () => {
      const was = opened;
      opened = false;
      queued.length = 0;
      t.onclose(was ? CONNECTION_LOST : "The back end refused the connection");
      setTimeout(connect, delay);
      if (!was) delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    };
  };
  connect();
  return t;
}

// The window's web view: frames go out through the script message handler
// "orvu"; the back end delivers frames by calling window.__orvuReceive(text).
export function windowTransport(win: PageWindow & Record<string, unknown>): Transport {
  const handler = win.webkit!.messageHandlers!.orvu!;
  const t: Transport = {
    send: (text) => handler.postMessage(text),
    onmessage: () => {},
    onclose: () => {},
  };
  Object.defineProperty(win, "__orvuReceive", { value: (text: string) => t.onmessage(text) });
  return t;
}
