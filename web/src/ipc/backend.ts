// Which backend the page runs in. The window's web view offers a script
// message handler; the loopback server of --serve gave the page a token in its
// address (kept by the tab for reloads); anything else is a plain browser tab
// without a bridge.

export type BackendKind = "window" | "serve" | "browser";

export const TOKEN_KEY = "orvu.serve.token";

// The parts of `window` this module reads, so tests can pass their own.
export interface PageWindow {
  location: { href: string; protocol: string; hostname: string; host: string; replace(url: string): void };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  sessionStorage: { getItem(k: string): string | null; setItem(k: string, v: string): void };
  webkit?: { messageHandlers?: Record<string, { postMessage(text: string): void } | undefined> };
}

// Takes the token out of the address's fragment (`#token=...`, which the
// browser never sends to a server, so it reaches no request, log or Referer)
// into the tab's session storage, where a reload of the page finds it again,
// and out of the address bar (so it is gone from the history, bookmarks and
// anything that reads `location` later). Returns the token of this tab, if
// any. Runs before anything else.
export function captureServeToken(win: PageWindow): string | null {
  const url = new URL(win.location.href);
  const fragment = new URLSearchParams(url.hash.slice(1));
  const token = fragment.get("token");
  if (token !== null) {
    win.sessionStorage.setItem(TOKEN_KEY, token);
    fragment.delete("token");
    const rest = fragment.toString();
    win.history.replaceState(win.history.state, "", url.pathname + url.search + (rest ? "#" + rest : ""));
  }
  return win.sessionStorage.getItem(TOKEN_KEY);
}

// The window serves the page through its own scheme; the script message
// handler alone (which any WebKit embedder could offer) does not make a page
// ours.
export const WINDOW_PROTOCOL = "orvu:";

// A development build of the window loads the page from the interface's
// development server on the loopback interface instead; only the development
// build of the page itself (never the embedded one) accepts that origin.
export const DEV_SERVER_HOST = "127.0.0.1:5173";

export function detectBackend(win: PageWindow, token: string | null, devBuild = false): BackendKind {
  const handler = win.webkit?.messageHandlers?.orvu;
  if (handler && win.location.protocol === WINDOW_PROTOCOL) return "window";
  if (handler && devBuild && win.location.protocol === "http:" && win.location.host === DEV_SERVER_HOST) return "window";
  if (token && win.location.protocol === "http:" && win.location.hostname === "127.0.0.1") return "serve";
  return "browser";
}
