// The requested CPU and the pod count per node, asked from the back end while
// a Nodes list is visible and merged into the node rows. Free of React, so the
// merge and the polling can be checked on plain data and fake timers.
import type { ResourceRow } from "../live/types";
import { poll } from "../live/metrics";

// The back end sums the pods of its running all-namespaces Pod watch anew on
// every call; every 10 s keeps the figures close without walking the store
// all the time.
export const NODE_ALLOCATION_INTERVAL_MS = 10_000;

export interface NodeAllocation {
  cpuMillis: number;
  pods: number;
}

export type NodeAllocationMap = ReadonlyMap<string, NodeAllocation>;

export const NO_ALLOCATION: NodeAllocationMap = new Map();

// The usable entries of an answer: an object from node name to a record with
// numeric `cpuMillis` and `pods`. Anything else (null, a list, an entry of
// the wrong shape) counts as absent rather than as a zero.
export function readAllocation(answer: unknown): NodeAllocationMap {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return NO_ALLOCATION;
  const out = new Map<string, NodeAllocation>();
  for (const [node, value] of Object.entries(answer as Record<string, unknown>)) {
    if (typeof value !== "object" || value === null) continue;
    const { cpuMillis, pods } = value as Record<string, unknown>;
    if (typeof cpuMillis !== "number" || !Number.isFinite(cpuMillis)) continue;
    if (typeof pods !== "number" || !Number.isFinite(pods)) continue;
    out.set(node, { cpuMillis, pods });
  }
  return out;
}

const cores = (millis: number) => (millis / 1000).toFixed(1);

// The two node columns made from an allocation and the row's own columns:
// requested cores with one decimal, "/" and the allocatable cores when the
// node reports a non-zero allocatable CPU; the pod count, "/" and the pod
// capacity when the node reports one.
export function allocationColumns(a: NodeAllocation, columns: Readonly<Record<string, string>>): { cpuRequested: string; podsUsed: string } {
  const text = columns.cpuAllocatable;
  const allocatable = text === undefined || text.trim() === "" ? NaN : Number(text);
  const cpuRequested = cores(a.cpuMillis) + (Number.isFinite(allocatable) && allocatable !== 0 ? `/${cores(allocatable)}` : "");
  const capacity = columns.podCapacity;
  const podsUsed = String(a.pods) + (capacity !== undefined ? `/${capacity}` : "");
  return { cpuRequested, podsUsed };
}

// The rows with the allocation merged into the nodes it names; every other
// row is kept as it is (the same object), and so is the list when nothing
// was named.
export function mergeNodeAllocation(rows: readonly ResourceRow[], allocation: NodeAllocationMap): readonly ResourceRow[] {
  if (allocation.size === 0) return rows;
  let changed = false;
  const out = rows.map((row) => {
    const a = allocation.get(row.name);
    if (!a) return row;
    changed = true;
    return { ...row, columns: { ...row.columns, ...allocationColumns(a, row.columns) } };
  });
  return changed ? out : rows;
}

// Asks at once and then every interval; each answer reaches `onValue` as a
// map, a failure as the empty map. Answers that arrive after the returned
// stop function was called are dropped.
export function pollNodeAllocation(fetch: () => Promise<unknown>, onValue: (value: NodeAllocationMap) => void): () => void {
  // A failure arrives as null, which reads as the empty map.
  return poll(fetch, (answer) => onValue(readAllocation(answer)), NODE_ALLOCATION_INTERVAL_MS);
}
