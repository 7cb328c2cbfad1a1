import { describe, expect, it } from "vitest";
import type { ResourceRow, RowStatus } from "../live/types";
import { de } from "../i18n/de";
import { en } from "../i18n/en";
import { disturbedCount, nodeCell, nodeTable, readClusterMetrics, tileName, usageSeries } from "./logic";

const row = (name: string, status: RowStatus = "ok", columns: Record<string, string> = {}): ResourceRow => ({
  key: name,
  name,
  namespace: null,
  createdAt: null,
  status,
  reason: null,
  columns,
});

describe("cluster metrics", () => {
  it.each([
    ["a failure (null) keeps the last list", null, null],
    ["an object is no list", { at: 1 }, null],
    ["an empty list", [], []],
    [
      "entries without their numbers are left out",
      [{ at: 1000, cpuMillis: 250, memoryBytes: 1, netRxBytes: null }, { at: 2000, cpuMillis: "x", memoryBytes: 1 }, null],
      [{ at: 1000, cpuMillis: 250, memoryBytes: 1 }],
    ],
  ])("%s", (_what, answer, want) => expect(readClusterMetrics(answer)).toEqual(want));

  it("charts take seconds; the newest sample is the last", () => {
    expect(usageSeries([])).toBeNull();
    expect(
      usageSeries([
        { at: 1_700_000_000_000, cpuMillis: 250, memoryBytes: 10 },
        { at: 1_700_000_015_000, cpuMillis: 1500, memoryBytes: 20 },
      ]),
    ).toEqual({
      times: [1_700_000_000, 1_700_000_015],
      cpu: [250, 1500],
      memory: [10, 20],
      latest: { at: 1_700_000_015_000, cpuMillis: 1500, memoryBytes: 20 },
    });
  });
});

describe("tiles", () => {
  it.each([
    ["Pod", "Pods"],
    ["Deployment", "Deployments"],
    ["StatefulSet", "StatefulSets"],
    ["DaemonSet", "DaemonSets"],
    ["Ingress", "Ingresses"],
  ])("%s → %s", (kind, want) => expect(tileName(kind)).toBe(want));

  it("counts errors and warnings, not unknown", () => {
    expect(disturbedCount([row("a", "error"), row("b", "warning"), row("c", "unknown"), row("d")])).toBe(2);
  });

  it.each([
    ["de", de, 1, "1 auffällig"],
    ["en", en, 3, "3 unhealthy"],
  ])("the unhealthy text in %s", (_lang, dict, count, want) =>
    expect((dict as Record<string, string>)["overview.disturbed"].replace("{count}", String(count))).toBe(want),
  );
});

describe("node table", () => {
  it("errors and warnings, then cordoned, then the rest, each by name", () => {
    const rows = [
      row("c"),
      row("b-cordoned", "ok", { scheduling: "cordoned" }),
      row("z-bad", "error"),
      row("a"),
      row("a-cordoned", "ok", { scheduling: "cordoned" }),
      row("m-warn", "warning", { scheduling: "cordoned" }),
    ];
    expect(nodeTable(rows)).toEqual({
      shown: ["m-warn", "z-bad", "a-cordoned", "b-cordoned", "a", "c"].map((n) => rows.find((r) => r.name === n)),
      more: 0,
    });
  });

  it.each([
    [12, 12, 0],
    [13, 12, 1],
    [40, 12, 28],
    [0, 0, 0],
  ])("%i nodes: %i rows and %i more", (n, shown, more) => {
    const rows = Array.from({ length: n }, (_, i) => row(`node-${String(i).padStart(2, "0")}`));
    const t = nodeTable(rows);
    expect([t.shown.length, t.more]).toEqual([shown, more]);
    expect(t.shown.map((r) => r.name)).toEqual(rows.slice(0, shown).map((r) => r.name));
  });

  it.each([
    ["name", "n1"],
    ["roles", "control-plane"],
    ["cpuRequested", "—"],
    ["podsUsed", "—"],
    ["scheduling", "cordoned"],
  ])("cell %s", (id, want) =>
    expect(nodeCell(row("n1", "warning", { roles: "control-plane", podsUsed: " ", scheduling: "cordoned" }), id)).toBe(want),
  );
});
