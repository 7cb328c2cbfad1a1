// The cluster overview without React: the summed node usage and its chart
// series, the four tiles, and the sorted, cut node table.
import type { Gvk, ResourceRow } from "../live/types";

// The back end's metrics poller samples every 15 s; asking more often
// shows nothing new.
export const CLUSTER_METRICS_INTERVAL_MS = 15_000;

// The node table shows this many rows; the rest sit behind the Node list.
export const NODE_ROWS_MAX = 12;

export interface ClusterSample {
  at: number;
  cpuMillis: number;
  memoryBytes: number;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The answer of cluster_metrics, or null when it is no list (a failed call
// keeps the previous list). Entries without their three numbers are left out.
export function readClusterMetrics(answer: unknown): ClusterSample[] | null {
  if (!Array.isArray(answer)) return null;
  const out: ClusterSample[] = [];
  for (const e of answer) {
    if (typeof e !== "object" || e === null) continue;
    const { at, cpuMillis, memoryBytes } = e as Record<string, unknown>;
    if (finite(at) && finite(cpuMillis) && finite(memoryBytes)) out.push({ at, cpuMillis, memoryBytes });
  }
  return out;
}

export interface UsageSeries {
  // Seconds, as every chart takes them.
  times: number[];
  cpu: number[];
  memory: number[];
  latest: ClusterSample;
}

export function usageSeries(samples: readonly ClusterSample[]): UsageSeries | null {
  if (samples.length === 0) return null;
  return {
    times: samples.map((s) => s.at / 1000),
    cpu: samples.map((s) => s.cpuMillis),
    memory: samples.map((s) => s.memoryBytes),
    latest: samples[samples.length - 1],
  };
}

export const TILE_KINDS: readonly Gvk[] = [
  { group: "", version: "v1", kind: "Pod" },
  { group: "apps", version: "v1", kind: "Deployment" },
  { group: "apps", version: "v1", kind: "StatefulSet" },
  { group: "apps", version: "v1", kind: "DaemonSet" },
];

export const NODE_GVK: Gvk = { group: "", version: "v1", kind: "Node" };
export const NAMESPACE_GVK: Gvk = { group: "", version: "v1", kind: "Namespace" };

export const tileName = (kind: string): string => (kind.endsWith("s") ? `${kind}es` : `${kind}s`);

const disturbed = (r: Pick<ResourceRow, "status">) => r.status === "error" || r.status === "warning";

export const disturbedCount = (rows: readonly Pick<ResourceRow, "status">[]): number => rows.filter(disturbed).length;

const cordoned = (r: ResourceRow) => r.columns.scheduling === "cordoned";

const group = (r: ResourceRow) => (disturbed(r) ? 0 : cordoned(r) ? 1 : 2);

const byName = (a: ResourceRow, b: ResourceRow) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// Errors and warnings first, then cordoned nodes, then the rest, each group
// by name; at most NODE_ROWS_MAX rows, with the count of those left out.
export function nodeTable(rows: readonly ResourceRow[]): { shown: ResourceRow[]; more: number } {
  const sorted = [...rows].sort((a, b) => group(a) - group(b) || byName(a, b));
  return { shown: sorted.slice(0, NODE_ROWS_MAX), more: Math.max(0, sorted.length - NODE_ROWS_MAX) };
}

export const NODE_COLUMNS: readonly { id: string; header: string }[] = [
  { id: "name", header: "common.name" },
  { id: "roles", header: "col.roles" },
  { id: "cpuRequested", header: "col.cpuRequested" },
  { id: "podsUsed", header: "col.podsUsed" },
  { id: "scheduling", header: "col.scheduling" },
];

// A cell of the node table: the name, else the row's column; "—" for none.
export function nodeCell(row: ResourceRow, id: string): string {
  const text = id === "name" ? row.name : row.columns[id];
  return text === undefined || text.trim() === "" ? "—" : text;
}
