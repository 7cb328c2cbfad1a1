// The rules of the context views that need no React: the shown name and its
// initials, how a connection status looks, shortened kubeconfig paths, the
// grouping by file, the reorder of the pinned contexts, the panel entry of the
// bar's menu and the save rules and sequence of the settings dialog.
import type { ContextEntry } from "../app/types";
import { newTunnel, tunnelValue, type TunnelValue } from "../tunnel/logic";
import { defaultPrometheus, prometheusOf, savePrometheus, type PrometheusCommands, type PrometheusConfig } from "./prometheus";

export const shownName = (c: Pick<ContextEntry, "displayName" | "contextName">): string =>
  c.displayName ? c.displayName : c.contextName;

// Two letters for a square button: split at runs of separators; one part
// gives its first two characters, more give the first of the first two.
export function initials(name: string): string {
  const parts = name.split(/[-_./@\s]+/u).filter((p) => p.length > 0);
  if (parts.length === 0) return "?";
  if (parts.length === 1) return Array.from(parts[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(parts[0])[0] + Array.from(parts[1])[0]).toUpperCase();
}

export type Tone = "idle" | "warn" | "ok" | "error";

export interface StatusLook {
  tone: Tone;
  pulse: boolean;
  label: string;
}

const STATUS_LOOKS: Record<string, StatusLook> = {
  disconnected: { tone: "idle", pulse: false, label: "ctxStatus.disconnected" },
  connecting: { tone: "warn", pulse: true, label: "ctxStatus.connecting" },
  connected: { tone: "ok", pulse: false, label: "ctxStatus.connected" },
  error: { tone: "error", pulse: false, label: "status.error" },
  "tunnel-down": { tone: "error", pulse: false, label: "ctxStatus.tunnelDown" },
  "credentials-expiring": { tone: "warn", pulse: false, label: "ctxStatus.credentialsExpiring" },
};

// A status this interface does not know yet looks like a disconnected one.
export const statusLook = (status: string): StatusLook => STATUS_LOOKS[status] ?? STATUS_LOOKS.disconnected;

export const TONE_CLASS: Record<Tone, string> = {
  idle: "bg-status-idle",
  warn: "bg-status-warn",
  ok: "bg-status-ok",
  error: "bg-status-error",
};

// Long paths keep their last two parts; a path with backslashes has no "/"
// parts and is shown whole.
export function shortenPath(path: string): string {
  const parts = path.split("/");
  return parts.length > 3 ? "…/" + parts.slice(-2).join("/") : path;
}

export interface SourceGroup {
  path: string;
  contexts: ContextEntry[];
}

// One group per kubeconfig file, in the order of each file's first context.
export function groupBySource(contexts: readonly ContextEntry[]): SourceGroup[] {
  const groups = new Map<string, ContextEntry[]>();
  for (const c of contexts) {
    const path = typeof c.sourceFile === "string" ? c.sourceFile : "";
    const list = groups.get(path);
    if (list) list.push(c);
    else groups.set(path, [c]);
  }
  return Array.from(groups, ([path, list]) => ({ path, contexts: list }));
}

// The pinned ids after dragging `dragged` onto `target`: the dragged id is
// taken out and put in at the index the target had before, so moving down
// lands after the target and moving up before it. Null when nothing changes.
export function reorderPinned(pinned: readonly string[], dragged: string, target: string): string[] | null {
  if (dragged === target) return null;
  const from = pinned.indexOf(dragged);
  const to = pinned.indexOf(target);
  if (from < 0 || to < 0) return null;
  const next = pinned.filter((id) => id !== dragged);
  next.splice(to, 0, dragged);
  return next;
}

// The bar's panel entry: the count of unpinned contexts, or the plain text
// when every context is pinned.
export function panelEntry(contexts: readonly ContextEntry[]): { key: string; count?: number } {
  const unpinned = contexts.filter((c) => !c.pinned).length;
  return unpinned > 0 ? { key: "hotbar.allContextsCount", count: unpinned } : { key: "hotbar.allContexts" };
}

export const SWATCHES = ["#4f8cff", "#22c55e", "#f59e0b", "#ef4444", "#a855f7", "#14b8a6", "#ec4899", "#94a3b8"] as const;

// What the settings dialog edits of an entry. The tunnel is kept while the
// bastion switch is off, so switching back on shows it again; the Prometheus
// section edits the context's value, else the defaults.
export interface ContextForm {
  displayName: string;
  color: string | null;
  isProduction: boolean;
  bastion: boolean;
  tunnel: TunnelValue;
  // Typed for the tunnel's key file; stored in the keyring, never in the settings.
  passphrase: string;
  prometheusOn: boolean;
  prometheus: PrometheusConfig;
}

export function formOf(c: ContextEntry): ContextForm {
  const prometheus = prometheusOf(c.prometheus);
  return {
    displayName: c.displayName ?? "",
    color: typeof c.color === "string" && c.color ? c.color : null,
    isProduction: c.isProduction === true,
    bastion: c.tunnel != null,
    tunnel: c.tunnel != null ? tunnelValue(c.tunnel) : newTunnel(),
    passphrase: "",
    prometheusOn: prometheus !== null,
    prometheus: prometheus ?? defaultPrometheus(),
  };
}

// Saving waits while the tunnel in use lacks its host or user, or its key
// needs a passphrase that is not typed.
export function bastionBlocksSave(form: ContextForm, needsPassphrase: boolean): boolean {
  if (!form.bastion) return false;
  if (form.tunnel.host.trim() === "" || form.tunnel.user.trim() === "") return true;
  return needsPassphrase && form.tunnel.identityFile !== null && form.passphrase === "";
}

export interface MetaCommands extends PrometheusCommands {
  setDisplayName(id: string, displayName: string | null): Promise<unknown>;
  setColor(id: string, color: string | null): Promise<unknown>;
  setProduction(id: string, isProduction: boolean): Promise<unknown>;
  storeSshPassphrase(path: string, passphrase: string): Promise<unknown>;
  setTunnel(id: string, tunnel: unknown): Promise<unknown>;
  sshKeyNeedsPassphrase(path: string): Promise<unknown>;
}

// Saves the form in its fixed order; the first failure stops the rest and
// rejects with its error, leaving the calls before it in effect. `token` is
// the typed Prometheus token (blank: keep what is stored).
export async function saveForm(api: MetaCommands, id: string, form: ContextForm, token = ""): Promise<void> {
  const name = form.displayName.trim();
  await api.setDisplayName(id, name ? name : null);
  await api.setColor(id, form.color);
  await api.setProduction(id, form.isProduction);
  const key = form.tunnel.identityFile;
  if (form.bastion && key !== null && form.passphrase !== "") await api.storeSshPassphrase(key, form.passphrase);
  await api.setTunnel(
    id,
    form.bastion ? { ...form.tunnel, host: form.tunnel.host.trim(), user: form.tunnel.user.trim() } : null,
  );
  await savePrometheus(api, id, form.prometheusOn, form.prometheus, token);
}
