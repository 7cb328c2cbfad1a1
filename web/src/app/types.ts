// The shapes the application root reads from the back end and hands between
// its regions. Only the fields the root relies on are named; the rest of each
// record passes through untouched.

export interface Gvk {
  group: string;
  version: string;
  kind: string;
}

export type Scope = { kind: "allNamespaces" } | { kind: "namespace"; namespace: string };

export interface TunnelHop {
  host: string;
  port?: number;
  user?: string | null;
  identityFile?: string | null;
}

export interface TunnelConfig extends TunnelHop {
  keepaliveSeconds?: number | null;
  jumps?: TunnelHop[];
}

export type ContextStatus =
  | "disconnected"
  | "connecting"
  | "connected"
  | "error"
  | "tunnel-down"
  | "credentials-expiring"
  | (string & {});

export interface ContextEntry {
  id: string;
  contextName: string;
  clusterName?: string;
  displayName: string | null;
  color: string | null;
  pinned: boolean;
  isProduction: boolean;
  tunnel: TunnelConfig | null;
  status: ContextStatus;
  [field: string]: unknown;
}

export interface ContextsSnapshot {
  contexts: ContextEntry[];
  failures: { path: string; message: string }[];
  sources: { path: string; removable: boolean }[];
}

export const EMPTY_SNAPSHOT: ContextsSnapshot = Object.freeze({
  contexts: [],
  failures: [],
  sources: [],
}) as ContextsSnapshot;

// What a tab of the workspace shows, tagged by `kind`.
export type WorkspaceTab =
  | {
      kind: "resourceList";
      context: string;
      gvk: Gvk;
      scope: Scope;
      select?: { namespace: string | null; name: string };
    }
  | { kind: "logs"; context: string; namespace: string; pod: string; container: string | null; previous?: boolean }
  | { kind: "shell"; context: string; namespace: string; pod: string; container: string | null }
  | { kind: "editor"; context: string; gvk: Gvk; namespace: string | null; name: string }
  | { kind: "newObject"; context: string; label: string; template: string }
  | { kind: "clusterOverview"; context: string }
  | { kind: "alerts"; context: string }
  | { kind: "incident"; context: string; ruleId: string; object: string }
  | { kind: "releaseNotes"; version: string };

// The latest request to the workspace; `token` makes two equal requests two.
export interface OpenRequest {
  tab: WorkspaceTab;
  token: number;
  newTab: boolean;
}

// The part of the workspace's tab API the shortcuts use: groups in order,
// each with its tabs left to right, and the active tab. The workspace's own
// dock API has this shape.
export interface TabHandle {
  api: { setActive(): void; close(): void };
}
export interface WorkspaceTabsApi {
  readonly groups: readonly { readonly panels: readonly TabHandle[] }[];
  readonly activePanel: TabHandle | undefined | null;
}

// What the assistant is told the user is looking at.
export interface ViewSummary {
  kind?: string;
  namespaces: string[];
  selected?: string;
}

// A firing or resolved alert as the alert stream carries it.
export interface AlertEvent {
  ruleId: string;
  ruleName: string;
  object: string;
  severity: "info" | "warning" | "critical" | (string & {});
  phase: "firing" | "resolved" | (string & {});
  // A text in the language of the time it was made, or null.
  reason: string | null;
  // Unix seconds.
  since: number;
  [field: string]: unknown;
}

export type TunnelStatus =
  | { state: "up"; proxy_url?: string }
  | { state: "connecting" }
  | { state: "reconnecting"; attempt: number; message: string }
  | { state: "awaitingHostKey"; host: string; fingerprint: string }
  | { state: "failed"; message: string };

export interface SettingsSnapshot {
  language: "de" | "en";
  languageChosen: boolean;
  setupCompleted: boolean;
  assistant: boolean;
  llm: unknown;
  [field: string]: unknown;
}

export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  notes?: string | null;
}
