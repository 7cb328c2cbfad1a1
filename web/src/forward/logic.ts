// The pure rules of the forward dialog and the forward list in the status
// bar: what the dialog starts and reports, which description it shows, and
// how the list draws the forwards the back end answers.
import { bindExposed, numberOr } from "../settings/logic";
import type { TunnelStatus } from "../app/types";

// The object a forward is opened on. The namespace is "" for an object
// without one.
export interface ForwardTarget {
  context: string;
  namespace: string;
  kind: string;
  name: string;
}

// One port the object offers, as object_ports answers it.
export interface PortSuggestion {
  port: number;
  name: string | null;
}

// A running forward as list_port_forwards answers it (fields read here).
export interface ForwardStatus {
  id: number;
  bindAddress: string;
  localPort: number;
  remotePort: number;
  label?: string | null;
  pod: string;
  connections: number;
  error?: string | null;
}

// A forward as the list draws it.
export interface ForwardItem {
  id: number;
  bindAddress: string;
  localPort: number;
  remote: string;
  label: string;
  connections: number;
  error: string | null;
}

// The kind the description names: a Service, everything else a Pod.
export const describedKind = (kind: string): "Service" | "Pod" => (kind === "Service" ? "Service" : "Pod");

// The remote field after a new target or new suggestions: the first
// suggestion's port, or empty.
export const initialRemote = (suggestions: readonly PortSuggestion[]): string =>
  suggestions.length > 0 ? String(suggestions[0].port) : "";

// The local port a start asks for: the typed number, or 0 (any free port)
// for an empty field or one that is not a number.
export const localPortFromText = (text: string): number => numberOr(text, 0);

// The argument of start_port_forward.
export function startRequest(target: ForwardTarget, remote: string, local: string) {
  return {
    context: target.context,
    namespace: target.namespace,
    kind: target.kind,
    name: target.name,
    remotePort: Number(remote),
    localPort: localPortFromText(local),
  };
}

// The success toast: where the forward listens, and what it reaches.
export const startedText = (answer: { localPort: number; remotePort: number }, target: ForwardTarget): string =>
  `localhost:${answer.localPort} → ${target.name}:${answer.remotePort}`;

// The bind address the description names when forwards are reachable from
// elsewhere; null when they stay on this machine (loopback, or no setting).
export function exposedBind(bindAddress: string | null | undefined): string | null {
  const t = (bindAddress ?? "").trim();
  return bindExposed(t) ? t : null;
}

export function forwardItems(statuses: readonly ForwardStatus[]): ForwardItem[] {
  return statuses.map((s) => ({
    id: s.id,
    bindAddress: s.bindAddress,
    localPort: s.localPort,
    remote: String(s.remotePort),
    label: s.label ?? s.pod,
    connections: s.connections,
    error: s.error ?? null,
  }));
}

// The colour of the list's icon: error when any forward failed, ok while the
// tunnel is up, else the plain colour.
export function triggerTone(items: readonly ForwardItem[], tunnel: TunnelStatus | null): "error" | "ok" | null {
  if (items.some((i) => i.error !== null)) return "error";
  return tunnel?.state === "up" ? "ok" : null;
}

// The muted line under a forward: label, " · " and the connection count when
// both show; null when neither does.
export function itemDetail(item: ForwardItem, connected: (count: number) => string): string | null {
  const parts = [item.label, item.connections > 0 ? connected(item.connections) : ""].filter((p) => p !== "");
  return parts.length > 0 ? parts.join(" · ") : null;
}

// The address a copy puts on the clipboard.
export const itemAddress = (item: ForwardItem): string => `${item.bindAddress}:${item.localPort}`;
