import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scriptedBridge, settle } from "../testing/scripted-bridge";
import type { ResourceRow } from "../live/types";
import {
  mergeNodeAllocation,
  NODE_ALLOCATION_INTERVAL_MS,
  pollNodeAllocation,
  readAllocation,
  type NodeAllocationMap,
} from "./node-allocation";

const node = (name: string, columns: Record<string, string> = {}): ResourceRow => ({
  key: `uid-${name}`,
  name,
  namespace: null,
  createdAt: null,
  status: "ok",
  reason: null,
  columns,
});

describe("merging the allocation into node rows", () => {
  const cases: Array<[string, Record<string, string>, unknown, Record<string, string>]> = [
    ["requested and allocatable cores, pods of the capacity", { cpuAllocatable: "4000", podCapacity: "110" }, { cpuMillis: 750, pods: 2 }, { cpuRequested: "0.8/4.0", podsUsed: "2/110" }],
    ["no allocatable column: cores alone", { podCapacity: "110" }, { cpuMillis: 1500, pods: 3 }, { cpuRequested: "1.5", podsUsed: "3/110" }],
    ["allocatable 0: cores alone", { cpuAllocatable: "0" }, { cpuMillis: 250, pods: 1 }, { cpuRequested: "0.3", podsUsed: "1" }],
    ["allocatable not a number: cores alone", { cpuAllocatable: "viel" }, { cpuMillis: 0, pods: 0 }, { cpuRequested: "0.0", podsUsed: "0" }],
    ["allocatable empty: cores alone", { cpuAllocatable: "" }, { cpuMillis: 100, pods: 1 }, { cpuRequested: "0.1", podsUsed: "1" }],
    ["fractional allocatable", { cpuAllocatable: "1500", podCapacity: "8" }, { cpuMillis: 20, pods: 8 }, { cpuRequested: "0.0/1.5", podsUsed: "8/8" }],
  ];
  it.each(cases)("%s", (_, columns, entry, merged) => {
    const [row] = mergeNodeAllocation([node("n1", { ...columns, roles: "worker" })], readAllocation({ n1: entry }));
    expect(row.columns).toEqual({ ...columns, roles: "worker", ...merged });
  });

  it("leaves nodes the answer does not name as they are, and the list itself when it names none", () => {
    const rows = [node("n1", { cpuAllocatable: "2000" }), node("n2", { podCapacity: "10" })];
    const merged = mergeNodeAllocation(rows, readAllocation({ n2: { cpuMillis: 2000, pods: 4, memoryBytes: 1 } }));
    expect(merged[0]).toBe(rows[0]);
    expect(merged[1].columns).toEqual({ podCapacity: "10", cpuRequested: "2.0", podsUsed: "4/10" });
    expect(rows[1].columns).toEqual({ podCapacity: "10" });
    expect(mergeNodeAllocation(rows, readAllocation({ elsewhere: { cpuMillis: 1, pods: 1 } }))).toBe(rows);
    expect(mergeNodeAllocation(rows, readAllocation({}))).toBe(rows);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a list", [{ cpuMillis: 1, pods: 1 }]],
    ["a text", "n1"],
  ])("an answer that is %s names no node", (_, answer) => {
    expect(readAllocation(answer).size).toBe(0);
  });

  it("skips entries of the wrong shape and keeps the rest", () => {
    const a = readAllocation({ good: { cpuMillis: 5, pods: 1 }, noPods: { cpuMillis: 5 }, textCpu: { cpuMillis: "5", pods: 1 }, nil: null, inf: { cpuMillis: Infinity, pods: 1 } });
    expect([...a.keys()]).toEqual(["good"]);
  });
});

describe("polling the allocation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks at once and every 10 s; a failure counts as empty; answers after the stop are dropped", async () => {
    const b = scriptedBridge();
    const values: NodeAllocationMap[] = [];
    const stop = pollNodeAllocation(() => b.commands.nodes.allocation("c1"), (v) => values.push(v));
    const asked = () => b.calls("node_allocation");
    expect(asked().map((c) => c.args)).toEqual([{ context: "c1" }]);
    b.answer(asked()[0], { n1: { cpuMillis: 500, memoryBytes: 0, pods: 2 } });
    await settle();
    await vi.advanceTimersByTimeAsync(NODE_ALLOCATION_INTERVAL_MS - 1);
    expect(asked()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toHaveLength(2);
    b.fail(asked()[1], "no session");
    await settle();
    await vi.advanceTimersByTimeAsync(NODE_ALLOCATION_INTERVAL_MS);
    expect(asked()).toHaveLength(3);
    stop();
    b.answer(asked()[2], { n1: { cpuMillis: 1, memoryBytes: 0, pods: 1 } });
    await settle();
    await vi.advanceTimersByTimeAsync(NODE_ALLOCATION_INTERVAL_MS * 3);
    expect(asked()).toHaveLength(3);
    expect(values.map((v) => Object.fromEntries(v))).toEqual([{ n1: { cpuMillis: 500, pods: 2 } }, {}]);
  });
});
