// The rules of the tunnel views that need no React: a new tunnel, the host
// field's suggestions, the found box of the SSH client configuration and what
// applying it changes, the port field, the jump chain line, the state text of
// a tunnel and the choice the host-key watch makes.
import type { TunnelConfig, TunnelHop, TunnelStatus } from "../app/types";
import type { Params } from "../i18n";

export const DEFAULT_SSH_PORT = 22;

// A tunnel as the form edits it: every field present.
export interface TunnelValue extends TunnelConfig {
  host: string;
  port: number;
  user: string;
  identityFile: string | null;
  keepaliveSeconds: number | null;
  jumps: TunnelHop[];
}

export const newTunnel = (): TunnelValue => ({
  host: "",
  port: DEFAULT_SSH_PORT,
  user: "",
  identityFile: null,
  keepaliveSeconds: null,
  jumps: [],
});

// An entry's tunnel with the fields it lacks filled in as a new tunnel has them.
export function tunnelValue(t: TunnelConfig): TunnelValue {
  return {
    host: typeof t.host === "string" ? t.host : "",
    port: typeof t.port === "number" && t.port > 0 ? t.port : DEFAULT_SSH_PORT,
    user: typeof t.user === "string" ? t.user : "",
    identityFile: typeof t.identityFile === "string" && t.identityFile ? t.identityFile : null,
    keepaliveSeconds: typeof t.keepaliveSeconds === "number" ? t.keepaliveSeconds : null,
    jumps: Array.isArray(t.jumps) ? t.jumps.map((h) => ({ ...h })) : [],
  };
}

// One hop of a resolved jump chain as the configuration reader answers it.
export interface SshHop {
  alias: string;
  host: string;
  port: number;
  user: string;
}

// The answer of ssh_config_resolve.
export interface SshConfigEntry {
  hostName: string | null;
  user: string | null;
  port: number | null;
  identityFile: string | null;
  identityFileCount: number;
  identitiesOnly: boolean;
  proxyJump: string[];
  jumps: SshHop[];
  serverAliveInterval: number | null;
}

// The aliases offered under the host field: those containing the typed text
// (trimmed, case ignored), without the one the field already names.
export function hostSuggestions(aliases: readonly string[], text: string): string[] {
  const typed = text.trim();
  const needle = typed.toLowerCase();
  return aliases.filter((a) => a !== typed && a.toLowerCase().includes(needle));
}

export interface Line {
  key: string;
  params: Params;
}

// The lines of the found box, in their order; absent values give no line.
export function foundLines(entry: SshConfigEntry): { key: string; params: Params; more?: Line }[] {
  const lines: { key: string; params: Params; more?: Line }[] = [];
  if (entry.hostName) lines.push({ key: "ctx.sshAddress", params: { value: entry.hostName } });
  if (entry.user) lines.push({ key: "ctx.sshUser", params: { value: entry.user } });
  if (entry.port != null) lines.push({ key: "ctx.sshPort", params: { value: entry.port } });
  if (entry.serverAliveInterval != null)
    lines.push({ key: "ctx.sshKeepalive", params: { seconds: entry.serverAliveInterval } });
  if (entry.identityFile) {
    const count = entry.identityFileCount - 1;
    lines.push({
      key: "ctx.sshKey",
      params: { value: entry.identityFile },
      ...(entry.identityFileCount > 1 ? { more: { key: "ctx.sshKeyMore", params: { count } } } : {}),
    });
  }
  if (entry.jumps.length > 0)
    lines.push({ key: "ctx.sshJumps", params: { value: entry.jumps.map((h) => h.host).join(" → ") } });
  return lines;
}

// What applying a found entry makes of the tunnel: its values where it has
// them, and its jump chain in place of the current one (without key files;
// an entry without jumps leaves none).
export function applySshEntry(tunnel: TunnelValue, entry: SshConfigEntry): TunnelValue {
  return {
    ...tunnel,
    host: entry.hostName || tunnel.host,
    user: entry.user || tunnel.user,
    port: entry.port ?? tunnel.port,
    identityFile: entry.identityFile || tunnel.identityFile,
    keepaliveSeconds: entry.serverAliveInterval ?? tunnel.keepaliveSeconds ?? null,
    jumps: entry.jumps.map((h) => ({ host: h.host, port: h.port, user: h.user, identityFile: null })),
  };
}

// The port field's text as a port: empty, zero or no number at all is the
// SSH port.
export function portOf(text: string): number {
  const n = Number(text.trim());
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? DEFAULT_SSH_PORT : n;
}

// "user@host:port → … → host": the hops in order, ending at the bastion.
export function jumpChainLine(tunnel: Pick<TunnelValue, "host" | "jumps">): string {
  const hops = tunnel.jumps.map((h) => `${h.user ?? ""}@${h.host}:${h.port ?? DEFAULT_SSH_PORT}`);
  return [...hops, tunnel.host].join(" → ");
}

// The text that stands for a tunnel's state; a failed tunnel's message is
// shown as it was made, in whatever language that was.
export function tunnelStateText(status: TunnelStatus, t: (key: string, params?: Params) => string): string {
  switch (status.state) {
    case "up":
      return t("tunnel.up");
    case "connecting":
      return t("tunnel.connecting");
    case "reconnecting":
      return t("tunnel.reconnecting", { attempt: status.attempt });
    case "awaitingHostKey":
      return t("forward.waitingHostkey");
    case "failed":
      return status.message;
    default:
      return String((status as { state: unknown }).state);
  }
}

// A host key the watch shows: the context whose tunnel waits for it.
export interface PendingKey {
  contextId: string;
  host: string;
  fingerprint: string;
}

// A key trusted a moment ago may still be reported as waiting until the
// tunnel wakes up: the watch passes over it until a scan no longer sees it.
export const trustedKey = (host: string, fingerprint: string) => `${host}\u0000${fingerprint}`;
