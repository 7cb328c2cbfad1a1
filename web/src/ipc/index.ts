// The command bridge of this page: invoke, Channel, listen. Importing this
// module first thing takes the --serve token out of the address bar.
import { captureServeToken, detectBackend, type BackendKind, type PageWindow } from "./backend";
import { Bridge, Channel as BridgeChannel, type EventMessage, type UnlistenFn } from "./core";
import { webSocketTransport, windowTransport } from "./transports";

const win = window as unknown as PageWindow & Record<string, unknown>;
const token = captureServeToken(win);

export const backend: BackendKind = detectBackend(win, token);

const bridge = new Bridge(
  backend === "window" ? windowTransport(win) : backend === "serve" ? webSocketTransport(win, token!) : null,
);

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

export class Channel<T = unknown> extends BridgeChannel<T> {
  constructor() {
    super(bridge);
  }
}

export function listen<T = unknown>(event: string, handler: (e: EventMessage<T>) => void): Promise<UnlistenFn> {
  return bridge.listen<T>(event, handler);
}

export type { BackendKind, EventMessage, UnlistenFn };

// Reachable from the page's own scripts and the end-to-end tests; the
// Content-Security-Policy keeps foreign scripts from running at all.
Object.defineProperty(window, "orvuIpc", { value: Object.freeze({ invoke, Channel, listen, backend }) });
