// The command bridge of this page: invoke, Channel, listen. Importing this
// module first thing takes the --serve token out of the address bar.
import { captureServeToken, detectBackend, type BackendKind, type PageWindow } from "./backend";
import { Bridge, Channel as BridgeChannel, type EventMessage, type UnlistenFn } from "./core";
import { makeCommands, type Commands } from "./commands";
import { makeReporting } from "./report";
import { makeEvents, makeNewChannel, type StreamChannel, type UpdateInfo } from "./stream";
import { webSocketTransport, windowTransport } from "./transports";

const win = window as unknown as PageWindow & Record<string, unknown>;
const token = captureServeToken(win);

export const backend: BackendKind = detectBackend(win, token, import.meta.env.DEV);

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

// The layer views use: the command wrappers, the per-call channel, the two
// broadcast events and the reporting of the interface's own failures.
export const commands: Commands = makeCommands(invoke);
export const newChannel = makeNewChannel(bridge.connected ? <T,>() => new Channel<T>() : null);
export const { onContextsChanged, onUpdateAvailable, onDiagnosisReady } = makeEvents(bridge.connected ? listen : null);
// Whether the page runs inside the shell (the window or --serve): only then
// do channels and events carry anything.
export const bridgeConnected: boolean = bridge.connected;
export const { reportError, reportBoot, installErrorReporting } = makeReporting({
  invoke,
  console,
  userAgent: () => navigator.userAgent,
  href: () => window.location.href,
  addEventListener: (type, fn) => window.addEventListener(type, fn),
});
export type { Commands, StreamChannel, UpdateInfo };

// Reachable from the page's own scripts and the end-to-end tests; the
// Content-Security-Policy keeps foreign scripts from running at all.
Object.defineProperty(window, "orvuIpc", {
  value: Object.freeze({
    invoke,
    Channel,
    listen,
    backend,
    commands,
    newChannel,
    onContextsChanged,
    onUpdateAvailable,
    onDiagnosisReady,
    reportError,
  }),
});
