// Texts of the table's cells: ages, CPU and memory figures with their
// tooltips and colours. Free of React.
import type { ResourceRow } from "../live/types";

export interface MetricSample {
  cpuMillis: number;
  memoryBytes: number;
}

// A map from metric key to sample, as the metrics hook hands it over.
export type MetricsMap = Readonly<Record<string, MetricSample | undefined>>;

// The key of a row's usage figures: Nodes by name, everything else as a pod.
export function metricKey(kind: string, row: Pick<ResourceRow, "name" | "namespace">): string {
  return kind === "Node" ? `node/${row.name}` : `pod/${row.namespace ?? ""}/${row.name}`;
}

// The time since `createdAt` in the largest whole unit: "42s", "5m", "3h",
// "12d"; a timestamp in the future counts as 0s; "—" without a timestamp or
// with one that cannot be read.
export function ageText(createdAt: string | null | undefined, nowMs: number): string {
  if (!createdAt) return "—";
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return "—";
  const s = Math.max(0, Math.floor((nowMs - at) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function formatCpu(millis: number): string {
  return millis < 1000 ? `${Math.round(millis)}m` : `${(millis / 1000).toFixed(1)} Kerne`;
}

const MIB = 1024 * 1024;

export function formatMemory(bytes: number): string {
  const mib = bytes / MIB;
  return mib < 1024 ? `${Math.round(mib)} MiB` : `${(mib / 1024).toFixed(1)} GiB`;
}

export type UsageTone = "muted" | "warning" | "error";

export interface UsageCell {
  // The shown figure, or null without a sample (drawn as a muted "—").
  text: string | null;
  tooltip: string;
  tone: UsageTone;
}

// A row column read as a number; missing, blank or unreadable texts are none.
function columnNumber(row: ResourceRow, id: string): number | null {
  const text = row.columns[id];
  if (text === undefined || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// The cpu or memory cell of a row: the figure, a tooltip naming request,
// limit and the share of the limit, and a colour by that share. The texts are
// German in both languages.
export function usageCell(which: "cpu" | "memory", row: ResourceRow, sample: MetricSample | undefined): UsageCell {
  const format = which === "cpu" ? formatCpu : formatMemory;
  const request = columnNumber(row, which === "cpu" ? "cpuRequest" : "memRequest");
  const limit = columnNumber(row, which === "cpu" ? "cpuLimit" : "memLimit");
  const value = sample ? (which === "cpu" ? sample.cpuMillis : sample.memoryBytes) : null;
  const usable = value !== null && Number.isFinite(value);
  const parts = [request === null ? "kein Request" : `Request ${format(request)}`];
  parts.push(limit === null ? "kein Limit gesetzt" : `Limit ${format(limit)}`);
  let tone: UsageTone = "muted";
  if (usable && limit !== null && limit !== 0) {
    const fraction = value / limit;
    parts.push(`${Math.round(fraction * 100)} % des Limits`);
    tone = fraction >= 0.9 ? "error" : fraction >= 0.75 ? "warning" : "muted";
  }
  return { text: usable ? format(value) : null, tooltip: parts.join(" · "), tone };
}
