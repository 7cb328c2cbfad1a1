import { describe, expect, it } from "vitest";
import { createI18n } from "../i18n/engine";
import { de } from "../i18n/de";
import { en } from "../i18n/en";
import {
  changeAgeText,
  clockText,
  conditionChip,
  conditionChips,
  formatByteRate,
  hoverPlacement,
  hoverText,
  lastValue,
  periodLine,
  readSamples,
  replicasLine,
  selectorText,
  strategyText,
} from "./logic";

const { translate } = createI18n({ de, en });
const tEn = (key: string, params?: Record<string, string | number> | null) => translate("en", key, params);
const tDe = (key: string, params?: Record<string, string | number> | null) => translate("de", key, params);

describe("period line", () => {
  const start = Date.UTC(2026, 0, 5, 9, 7, 0);
  const series = (minutes: number) => [{ at: start }, { at: start + (minutes * 60_000) / 2 }, { at: start + minutes * 60_000 }];
  it.each([
    ["no sample", [], null],
    ["one sample", [{ at: start }], null],
    ["a span under a minute", [{ at: start }, { at: start + 59_999 }], null],
    ["exactly a minute", [{ at: start }, { at: start + 60_000 }], `letzte 1 Min (${clockText(start)} – ${clockText(start + 60_000)})`],
    ["45 minutes", series(45), `letzte 45 Min (${clockText(start)} – ${clockText(start + 45 * 60_000)})`],
    ["89.5 minutes stay minutes", series(89.5), `letzte 89 Min (${clockText(start)} – ${clockText(start + 89.5 * 60_000)})`],
    ["90 minutes turn to hours", series(90), `letzte 1.5 h (${clockText(start)} – ${clockText(start + 90 * 60_000)})`],
    ["120 minutes", series(120), `letzte 2.0 h (${clockText(start)} – ${clockText(start + 120 * 60_000)})`],
  ])("%s", (_name, samples, expected) => {
    expect(periodLine(samples)).toBe(expected);
  });

  it("writes local hours and minutes with two digits each", () => {
    const local = new Date(2026, 0, 5, 7, 3, 0).getTime();
    expect(periodLine([{ at: local }, { at: local + 120 * 60_000 }])).toBe("letzte 2.0 h (07:03 – 09:03)");
  });
});

describe("byte rate", () => {
  it.each([
    [0, "0 B/s"],
    [1023, "1023 B/s"],
    [1023.6, "1024 B/s"],
    [1024, "1.0 KiB/s"],
    [1536, "1.5 KiB/s"],
    [10 * 1024 - 1, "10.0 KiB/s"],
    [10 * 1024, "10 KiB/s"],
    [1023 * 1024, "1023 KiB/s"],
    [10 * 1024 * 1024, "10 MiB/s"],
    [2.25 * 1024 ** 3, "2.3 GiB/s"],
    [40 * 1024 ** 3, "40 GiB/s"],
  ])("%d bytes per second read %s", (value, text) => {
    expect(formatByteRate(value)).toBe(text);
  });
});

describe("replicas line", () => {
  const deployment = (status: Record<string, number>) => ({ spec: { replicas: 3 }, status });
  it.each([
    [
      "a Deployment without updatedReplicas",
      deployment({ replicas: 3, availableReplicas: 2, unavailableReplicas: 1 }),
      "3 desired, 3 total, 2 available, 1 unavailable",
    ],
    [
      "the same with updatedReplicas 3",
      deployment({ replicas: 3, updatedReplicas: 3, availableReplicas: 2, unavailableReplicas: 1 }),
      "3 desired, 3 updated, 3 total, 2 available, 1 unavailable",
    ],
    [
      "a DaemonSet through its fallbacks",
      { status: { desiredNumberScheduled: 4, currentNumberScheduled: 3, numberAvailable: 2, updatedNumberScheduled: 1, numberUnavailable: 2 } },
      "4 desired, 1 updated, 3 total, 2 available, 2 unavailable",
    ],
    ["a Deployment scaled to 0 without status counts", { spec: { replicas: 0 }, status: {} }, "0 desired"],
    ["a count that is not a number is left out", { spec: { replicas: "3" }, status: { replicas: 2 } }, "2 total"],
    ["a ConfigMap has none", { data: { a: "b" } }, null],
    ["no detail JSON", null, null],
  ])("%s", (_name, json, expected) => {
    expect(replicasLine(json, tEn)).toBe(expected);
  });

  it("is German in German", () => {
    expect(replicasLine(deployment({ replicas: 3, availableReplicas: 2, unavailableReplicas: 1 }), tDe)).toBe(
      "3 gewünscht, 3 gesamt, 2 verfügbar, 1 nicht verfügbar",
    );
  });
});

describe("condition chips", () => {
  it.each([
    ["Ready", "True", "good", false],
    ["Ready", "False", "bad", true],
    ["Ready", "Unknown", "unknown", false],
    ["Available", "True", "good", false],
    ["MemoryPressure", "False", "good", true],
    ["MemoryPressure", "True", "bad", false],
    ["DiskPressure", "False", "good", true],
    ["PIDPressure", "True", "bad", false],
    ["NetworkUnavailable", "False", "good", true],
    ["Unschedulable", "Unknown", "unknown", false],
    ["Progressing", "", "bad", true],
  ] as const)("%s %s is %s, marked %s", (type, status, tone, marked) => {
    const chip = conditionChip(type, status);
    expect([chip.tone, chip.marked]).toEqual([tone, marked]);
  });

  it("read status.conditions in order with reason and message as tooltip", () => {
    const json = {
      status: {
        conditions: [
          { type: "Ready", status: "False", reason: "KubeletNotReady", message: "runtime down" },
          { type: "MemoryPressure", status: "False", reason: "KubeletHasSufficientMemory" },
          { status: "True" },
        ],
      },
    };
    expect(conditionChips(json)).toEqual([
      { type: "Ready", tone: "bad", marked: true, tooltip: "KubeletNotReady: runtime down" },
      { type: "MemoryPressure", tone: "good", marked: true, tooltip: "KubeletHasSufficientMemory" },
    ]);
    expect(conditionChips({ status: { conditions: "x" } })).toEqual([]);
  });
});

describe("facts from the detail JSON", () => {
  it.each([
    ["matchLabels", { spec: { selector: { matchLabels: { app: "web", tier: "front" } } } }, "app=web, tier=front"],
    ["an empty selector", { spec: { selector: { matchLabels: {} } } }, null],
    ["no selector", { spec: {} }, null],
  ])("selector: %s", (_n, json, expected) => {
    expect(selectorText(json)).toBe(expected);
  });

  it.each([
    ["a Deployment's strategy", { spec: { strategy: { type: "RollingUpdate" } } }, "RollingUpdate"],
    ["a DaemonSet's update strategy", { spec: { updateStrategy: { type: "OnDelete" } } }, "OnDelete"],
    ["none", { spec: {} }, null],
  ])("strategy: %s", (_n, json, expected) => {
    expect(strategyText(json)).toBe(expected);
  });
});

describe("samples and chart pieces", () => {
  it("keep only samples with a time, CPU and memory; missing optional figures are null", () => {
    expect(
      readSamples([
        { at: 1000, cpuMillis: 5, memoryBytes: 10, netRxBytes: 1, netTxBytes: null },
        { at: 2000, cpuMillis: "5", memoryBytes: 10 },
        null,
      ]),
    ).toEqual([{ at: 1000, cpuMillis: 5, memoryBytes: 10, netRxBytes: 1, netTxBytes: null, fsUsedBytes: null }]);
    expect(readSamples({ error: "x" })).toEqual([]);
  });

  it("take the last value that is not null", () => {
    expect(lastValue([1, 2, null])).toBe(2);
    expect(lastValue([null, null])).toBeNull();
  });

  it("age a change given in seconds like a creation time", () => {
    const now = Date.UTC(2026, 0, 5, 12, 0, 0);
    expect(changeAgeText(now / 1000 - 42, now)).toBe("42s");
    expect(changeAgeText(now / 1000 - 3 * 3600, now)).toBe("3h");
    expect(changeAgeText(now / 1000 + 10, now)).toBe("0s");
  });

  it("label a hovered point with its local time and value", () => {
    const at = new Date(2026, 0, 5, 8, 4, 9).getTime() / 1000;
    expect(hoverText(at, 1536, formatByteRate)).toBe("08:04:09 · 1.5 KiB/s");
  });

  it.each([
    ["centred on the cursor", 100, 40, 200, 10, 48, { left: 80, edge: "bottom" }],
    ["kept inside on the left", 5, 40, 200, 10, 48, { left: 0, edge: "bottom" }],
    ["kept inside on the right", 195, 40, 200, 10, 48, { left: 160, edge: "bottom" }],
    ["at the top for a point in the lower half", 100, 40, 200, 30, 48, { left: 80, edge: "top" }],
  ] as const)("place the hover label %s", (_n, cursor, width, plotWidth, pointTop, plotHeight, expected) => {
    expect(hoverPlacement(cursor, width, plotWidth, pointTop, plotHeight)).toEqual(expected);
  });
});
