// What the object detail shows, worked out from the answers of the back end:
// usage samples and their period, byte rates, change ages, the replicas line,
// selector, strategy and condition chips. Free of React, so the tables of
// cases run without a page.
import { ageText } from "../table/format";
import type { TFunction } from "../i18n/engine";

// One usage sample as the back end keeps it: `at` in milliseconds since the
// epoch; network and filesystem figures are null where nothing measured them.
export interface UsageSample {
  at: number;
  cpuMillis: number;
  memoryBytes: number;
  netRxBytes: number | null;
  netTxBytes: number | null;
  fsUsedBytes: number | null;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The samples of a metrics answer; an entry without a time, CPU or memory
// figure is dropped rather than drawn as a made-up zero.
export function readSamples(answer: unknown): UsageSample[] {
  if (!Array.isArray(answer)) return [];
  const out: UsageSample[] = [];
  for (const s of answer) {
    if (typeof s !== "object" || s === null) continue;
    const r = s as Record<string, unknown>;
    const at = num(r.at);
    const cpuMillis = num(r.cpuMillis);
    const memoryBytes = num(r.memoryBytes);
    if (at === null || cpuMillis === null || memoryBytes === null) continue;
    out.push({
      at,
      cpuMillis,
      memoryBytes,
      netRxBytes: num(r.netRxBytes),
      netTxBytes: num(r.netTxBytes),
      fsUsedBytes: num(r.fsUsedBytes),
    });
  }
  return out;
}

const KIB = 1024;
const RATE_UNITS: [string, number][] = [
  ["GiB", KIB ** 3],
  ["MiB", KIB ** 2],
  ["KiB", KIB],
];

// A byte rate in the largest binary unit it reaches: one decimal below 10,
// whole from 10 on; below 1 KiB whole bytes.
export function formatByteRate(bytesPerSecond: number): string {
  for (const [unit, size] of RATE_UNITS) {
    if (bytesPerSecond >= size) {
      const v = bytesPerSecond / size;
      return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${unit}/s`;
    }
  }
  return `${Math.round(bytesPerSecond)} B/s`;
}

// The age text of the table for a time in whole seconds since the epoch.
export function changeAgeText(atSeconds: number, nowMs: number): string {
  if (!Number.isFinite(atSeconds)) return "—";
  return ageText(new Date(atSeconds * 1000).toISOString(), nowMs);
}

const two = (n: number) => String(n).padStart(2, "0");

// Local hours and minutes of a time in milliseconds.
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Local hours, minutes and seconds of a time in milliseconds.
export function clockSecondsText(ms: number): string {
  const d = new Date(ms);
  return `${clockText(ms)}:${two(d.getSeconds())}`;
}

// Local date and time, for tooltips and the creation fact.
export function localDateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clockSecondsText(ms)}`;
}

const MINUTE = 60_000;

// The period a sample series covers, German in both languages: nothing for
// fewer than two samples or under a minute; whole minutes below 90 minutes,
// else hours with one decimal; then the first and last local time.
export function periodLine(samples: readonly Pick<UsageSample, "at">[]): string | null {
  if (samples.length < 2) return null;
  const first = samples[0].at;
  const last = samples[samples.length - 1].at;
  const span = last - first;
  if (!(span >= MINUTE)) return null;
  const minutes = span / MINUTE;
  const length = minutes < 90 ? `${Math.floor(minutes)} Min` : `${(minutes / 60).toFixed(1)} h`;
  return `letzte ${length} (${clockText(first)} – ${clockText(last)})`;
}

// The last value that is not null, or null.
export function lastValue(values: readonly (number | null)[]): number | null {
  for (let i = values.length - 1; i >= 0; i--) if (values[i] !== null) return values[i];
  return null;
}

type JsonObject = Record<string, unknown>;

const obj = (v: unknown): JsonObject | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as JsonObject) : null;

const at = (root: unknown, ...path: string[]): unknown => {
  let v: unknown = root;
  for (const p of path) {
    const o = obj(v);
    if (!o) return undefined;
    v = o[p];
  }
  return v;
};

// The first of the fields that is a number (a DaemonSet has its own names
// for the counts a Deployment keeps in replicas fields).
const firstNumber = (root: unknown, ...paths: string[][]): number | null => {
  for (const p of paths) {
    const v = num(at(root, ...p));
    if (v !== null) return v;
  }
  return null;
};

export interface ReplicaPart {
  key:
    | "detail.replicasDesired"
    | "detail.replicasUpdated"
    | "detail.replicasTotal"
    | "detail.replicasAvailable"
    | "detail.replicasUnavailable";
  count: number;
}

// The replica counts of an object, each only when its field is a number.
export function replicaParts(json: unknown): ReplicaPart[] {
  const candidates: [ReplicaPart["key"], number | null][] = [
    ["detail.replicasDesired", firstNumber(json, ["spec", "replicas"], ["status", "desiredNumberScheduled"])],
    ["detail.replicasUpdated", firstNumber(json, ["status", "updatedReplicas"], ["status", "updatedNumberScheduled"])],
    ["detail.replicasTotal", firstNumber(json, ["status", "replicas"], ["status", "currentNumberScheduled"])],
    ["detail.replicasAvailable", firstNumber(json, ["status", "availableReplicas"], ["status", "numberAvailable"])],
    ["detail.replicasUnavailable", firstNumber(json, ["status", "unavailableReplicas"], ["status", "numberUnavailable"])],
  ];
  return candidates.filter((c): c is [ReplicaPart["key"], number] => c[1] !== null).map(([key, count]) => ({ key, count }));
}

// The replicas line in the current language, or null without any count.
export function replicasLine(json: unknown, t: TFunction): string | null {
  const parts = replicaParts(json);
  return parts.length ? parts.map((p) => t(p.key, { count: p.count })).join(", ") : null;
}

// spec.selector.matchLabels as key=value pairs, or null when there are none.
export function selectorText(json: unknown): string | null {
  const labels = obj(at(json, "spec", "selector", "matchLabels"));
  if (!labels) return null;
  const pairs = Object.entries(labels).map(([k, v]) => `${k}=${typeof v === "string" ? v : JSON.stringify(v)}`);
  return pairs.length ? pairs.join(", ") : null;
}

// A Deployment's strategy, else a DaemonSet's or StatefulSet's update strategy.
export function strategyText(json: unknown): string | null {
  for (const p of [["spec", "strategy", "type"], ["spec", "updateStrategy", "type"]]) {
    const v = at(json, ...p);
    if (typeof v === "string" && v !== "") return v;
  }
  return null;
}

// A string map of metadata (labels, annotations) as sorted-as-given entries.
export function metadataEntries(json: unknown, which: "labels" | "annotations"): [string, string][] {
  const m = obj(at(json, "metadata", which));
  if (!m) return [];
  return Object.entries(m).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]);
}

// Conditions whose "True" is the bad news.
const INVERTED = new Set(["MemoryPressure", "DiskPressure", "PIDPressure", "NetworkUnavailable", "Unschedulable"]);

export type ConditionTone = "good" | "bad" | "unknown";

export interface ConditionChip {
  type: string;
  tone: ConditionTone;
  // The " ✕" after the type: the status is neither "True" nor "Unknown".
  marked: boolean;
  tooltip: string;
}

export function conditionChip(type: string, status: string, reason = "", message = ""): ConditionChip {
  const good = INVERTED.has(type) ? status !== "True" : status === "True";
  const tone: ConditionTone = status === "Unknown" ? "unknown" : good ? "good" : "bad";
  const tooltip = [reason, message].filter((s) => s !== "").join(": ");
  return { type, tone, marked: status !== "True" && status !== "Unknown", tooltip };
}

// The chips of status.conditions, in the object's order.
export function conditionChips(json: unknown): ConditionChip[] {
  const list = at(json, "status", "conditions");
  if (!Array.isArray(list)) return [];
  const out: ConditionChip[] = [];
  for (const c of list) {
    const o = obj(c);
    if (!o || typeof o.type !== "string") continue;
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    out.push(conditionChip(o.type, text(o.status), text(o.reason), text(o.message)));
  }
  return out;
}

// The hover label of a chart: the local time of the point and its value.
export function hoverText(atSeconds: number, value: number, format: (v: number) => string): string {
  return `${clockSecondsText(atSeconds * 1000)} · ${format(value)}`;
}

export interface HoverPlacement {
  left: number;
  // "top" when the point lies in the lower half of the plot, so the label
  // never covers it; else "bottom".
  edge: "top" | "bottom";
}

// Where the label sits: centred on the cursor, kept inside the plot.
export function hoverPlacement(
  cursorLeft: number,
  labelWidth: number,
  plotWidth: number,
  pointTop: number,
  plotHeight: number,
): HoverPlacement {
  const left = Math.max(0, Math.min(cursorLeft - labelWidth / 2, plotWidth - labelWidth));
  return { left, edge: pointTop > plotHeight / 2 ? "top" : "bottom" };
}
