import { describe, expect, it } from "vitest";
import type { ResourceRow } from "../live/types";
import { ageText, formatCpu, formatMemory, metricKey, usageCell } from "./format";

describe("age text", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each<[string | null, string]>([
    [null, "—"],
    ["not a time", "—"],
    ["2026-03-10T12:00:00Z", "0s"],
    ["2026-03-10T11:59:01Z", "59s"],
    ["2026-03-10T11:59:00Z", "1m"],
    ["2026-03-10T11:00:01Z", "59m"],
    ["2026-03-10T11:00:00Z", "1h"],
    ["2026-03-09T12:00:01Z", "23h"],
    ["2026-03-09T12:00:00Z", "1d"],
    ["2025-03-10T12:00:00Z", "365d"],
    ["2026-03-10T12:00:30Z", "0s"],
    ["2026-03-10T11:59:58.5Z", "1s"],
  ])("%s is %s", (at, text) => {
    expect(ageText(at, now)).toBe(text);
  });
});

describe("usage figures", () => {
  it.each<[number, string]>([
    [0, "0m"],
    [999.4, "999m"],
    [1000, "1.0 Kerne"],
    [2250, "2.3 Kerne"],
  ])("cpu %d is %s", (m, text) => expect(formatCpu(m)).toBe(text));

  it.each<[number, string]>([
    [0, "0 MiB"],
    [1023 * 1024 * 1024, "1023 MiB"],
    [1024 * 1024 * 1024, "1.0 GiB"],
    [3.25 * 1024 ** 3, "3.3 GiB"],
  ])("memory %d is %s", (b, text) => expect(formatMemory(b)).toBe(text));

  const pod = (columns: Record<string, string>): ResourceRow => ({
    key: "k",
    name: "p",
    namespace: "n",
    createdAt: null,
    status: "ok",
    reason: null,
    columns,
  });

  it.each<[string, "cpu" | "memory", Record<string, string>, { cpuMillis: number; memoryBytes: number } | undefined, string | null, string, string]>([
    ["no request, no limit", "cpu", {}, { cpuMillis: 250, memoryBytes: 0 }, "250m", "kein Request · kein Limit gesetzt", "muted"],
    ["below 75 %", "cpu", { cpuRequest: "100", cpuLimit: "1000" }, { cpuMillis: 740, memoryBytes: 0 }, "740m", "Request 100m · Limit 1.0 Kerne · 74 % des Limits", "muted"],
    ["75 % is amber", "cpu", { cpuLimit: "1000" }, { cpuMillis: 750, memoryBytes: 0 }, "750m", "kein Request · Limit 1.0 Kerne · 75 % des Limits", "warning"],
    ["90 % is red", "memory", { memLimit: String(1024 ** 3) }, { cpuMillis: 0, memoryBytes: 0.9 * 1024 ** 3 }, "922 MiB", "kein Request · Limit 1.0 GiB · 90 % des Limits", "error"],
    ["limit 0 shows no percentage and stays muted", "cpu", { cpuLimit: "0" }, { cpuMillis: 500, memoryBytes: 0 }, "500m", "kein Request · Limit 0m", "muted"],
    ["no sample", "memory", { memRequest: "1048576", memLimit: "2097152" }, undefined, null, "Request 1 MiB · Limit 2 MiB", "muted"],
  ])("%s", (_label, which, columns, sample, text, tooltip, tone) => {
    expect(usageCell(which, pod(columns), sample)).toEqual({ text, tooltip, tone });
  });

  it("keys Node samples by name and others as pods", () => {
    expect(metricKey("Node", { name: "n1", namespace: null })).toBe("node/n1");
    expect(metricKey("Pod", { name: "p", namespace: "ns" })).toBe("pod/ns/p");
    expect(metricKey("Pod", { name: "p", namespace: null })).toBe("pod//p");
  });
});
