// The shapes a live subscription carries between the back end and the views:
// the Target of a view, the rows of its table, the subscription status and
// the messages of a subscription channel.

export interface Gvk {
  group: string;
  version: string;
  kind: string;
}

export type Scope = { kind: "allNamespaces" } | { kind: "namespace"; namespace: string };

export interface Target {
  context: string;
  gvk: Gvk;
  scope: Scope;
}

export type RowStatus = "ok" | "warning" | "error" | "unknown";

export interface ResourceRow {
  key: string;
  name: string;
  namespace: string | null;
  createdAt: string | null;
  status: RowStatus;
  reason: string | null;
  columns: Record<string, string>;
}

export type SubStatus =
  | { state: "loading" }
  | { state: "ready" }
  | { state: "degraded"; message: string }
  | { state: "forbidden"; message: string };

export type RowEvent = { type: "applied"; row: ResourceRow } | { type: "deleted"; key: string } | { type: "reset" };

export type SubMessage =
  | { kind: "rows"; events: RowEvent[] }
  | { kind: "status"; status: SubStatus }
  | { kind: "resync"; rows: ResourceRow[] };

export interface SubscribeResult {
  lease: number;
  snapshot: ResourceRow[];
  status: SubStatus;
}

export const ALL_NAMESPACES: Scope = Object.freeze({ kind: "allNamespaces" }) as Scope;

// Where a subscription's lease stands: asked for (the answer of "subscribe",
// with the first snapshot, has not been applied yet), held, or gone (a
// heartbeat named it: the back end dropped the subscription, and nothing
// reaches the rows any more).
export type LeaseState = "pending" | "held" | "gone";
