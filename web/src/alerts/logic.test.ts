import { describe, expect, it, vi } from "vitest";
import type { AlertEvent } from "../app/types";
import { translate } from "../i18n";
import {
  applyBatch,
  badgeText,
  batchToasts,
  diagnosisCell,
  diagnosisOf,
  notifySystem,
  openAlertsLabel,
  openPairs,
  type NotificationDeps,
} from "./logic";
import { splitLimits } from "./split";

const ev = (ruleId: string, object: string, phase: "firing" | "resolved", extra: Partial<AlertEvent> = {}): AlertEvent => ({
  ruleId,
  ruleName: `rule ${ruleId}`,
  severity: "warning",
  object,
  phase,
  reason: null,
  since: 1_700_000_000,
  ...extra,
});
const ids = (list: readonly AlertEvent[]) => list.map((a) => `${a.ruleId}:${a.object}${a.reason ? `(${a.reason})` : ""}`);

describe("open alerts after a batch", () => {
  it.each<[string, AlertEvent[], AlertEvent[], string[]]>([
    ["firings go to the front in batch order", [], [ev("a", "x", "firing"), ev("b", "y", "firing")], ["b:y", "a:x"]],
    ["a resolved event removes its alert", [ev("a", "x", "firing"), ev("b", "y", "firing")], [ev("a", "x", "resolved")], ["b:y"]],
    ["a resolved event for an unknown alert changes nothing", [ev("a", "x", "firing")], [ev("a", "z", "resolved")], ["a:x"]],
    [
      "a repeated firing moves to the front with its new reason",
      [ev("b", "y", "firing"), ev("a", "x", "firing", { reason: "old" })],
      [ev("a", "x", "firing", { reason: "new" })],
      ["a:x(new)", "b:y"],
    ],
    ["the same object under two rules is two alerts", [ev("a", "x", "firing")], [ev("b", "x", "firing")], ["b:x", "a:x"]],
    ["firing then resolved in one batch leaves nothing", [], [ev("a", "x", "firing"), ev("a", "x", "resolved")], []],
    ["an unknown phase is skipped", [ev("a", "x", "firing")], [ev("a", "x", "pending" as never)], ["a:x"]],
  ])("%s", (_, open, batch, want) => {
    expect(ids(applyBatch(open, batch))).toEqual(want);
  });

  it("a batch that changes nothing keeps the list itself", () => {
    const open = [ev("a", "x", "firing")];
    expect(applyBatch(open, [ev("b", "y", "resolved")])).toBe(open);
  });
});

describe("toasts of a batch", () => {
  const de = (key: string, params?: Record<string, string | number>) => translate("de", key, params);
  it.each<[string, AlertEvent[], unknown[]]>([
    [
      "one critical firing and one resolved",
      [ev("a", "ns/web", "firing", { severity: "critical", reason: "CrashLoopBackOff" }), ev("b", "ns/db", "resolved")],
      [
        { style: "success", title: "rule b behoben", description: "ns/db", durationMs: 5000 },
        { style: "error", title: "rule a", description: "ns/web — CrashLoopBackOff", durationMs: 30000 },
      ],
    ],
    [
      "three warnings stay single toasts",
      [ev("a", "1", "firing"), ev("a", "2", "firing"), ev("a", "3", "firing", { severity: "info" })],
      [
        { style: "warning", title: "rule a", description: "1", durationMs: 12000 },
        { style: "warning", title: "rule a", description: "2", durationMs: 12000 },
        { style: "warning", title: "rule a", description: "3", durationMs: 12000 },
      ],
    ],
    [
      "four warnings make one summary of the first three",
      [ev("a", "1", "firing"), ev("b", "2", "firing"), ev("c", "3", "firing"), ev("d", "4", "firing")],
      [{ style: "warning", title: "4 neue Alarme", description: "rule a · 1\nrule b · 2\nrule c · 3", durationMs: 12000 }],
    ],
    [
      "one critical among five makes the summary an error",
      [ev("a", "1", "firing"), ev("b", "2", "firing"), ev("c", "3", "firing"), ev("d", "4", "firing"), ev("e", "5", "firing", { severity: "critical" })],
      [{ style: "error", title: "5 neue Alarme", description: "rule a · 1\nrule b · 2\nrule c · 3", durationMs: 30000 }],
    ],
  ])("%s", (_, batch, want) => {
    expect(batchToasts(batch, de)).toEqual(want);
  });

  it("texts follow the language", () => {
    const en = (key: string, params?: Record<string, string | number>) => translate("en", key, params);
    expect(batchToasts([ev("a", "x", "resolved")], en)[0].title).toBe("rule a resolved");
  });
});

describe("system notification", () => {
  const deps = (permission: string, shell: unknown, answer: string) => {
    const d = {
      permission: () => permission,
      shellGranted: vi.fn(() => Promise.resolve(shell)),
      request: vi.fn(() => Promise.resolve(answer)),
      show: vi.fn(),
    } satisfies NotificationDeps;
    return d;
  };
  it.each<[string, string, unknown, string, { shown: boolean; asked: boolean; requested: boolean }]>([
    ["granted decides", "granted", false, "denied", { shown: true, asked: false, requested: false }],
    ["denied decides: no request", "denied", true, "granted", { shown: false, asked: false, requested: false }],
    ["undecided: the shell's grant", "default", true, "denied", { shown: true, asked: true, requested: false }],
    ["undecided, no grant: the user grants", "default", null, "granted", { shown: true, asked: true, requested: true }],
    ["undecided, no grant: the user declines", "default", false, "default", { shown: false, asked: true, requested: true }],
  ])("%s", async (_, permission, shell, answer, want) => {
    const d = deps(permission, shell, answer);
    expect(await notifySystem(d, "rule", "ns/web — x")).toBe(want.shown);
    expect(d.shellGranted).toHaveBeenCalledTimes(want.asked ? 1 : 0);
    expect(d.request).toHaveBeenCalledTimes(want.requested ? 1 : 0);
    if (want.shown) expect(d.show).toHaveBeenCalledWith("rule", "ns/web — x");
    else expect(d.show).not.toHaveBeenCalled();
  });

  it("a failing shell question rejects, for the caller to report", async () => {
    const d = deps("default", null, "granted");
    d.shellGranted.mockImplementation(() => Promise.reject("no bridge"));
    await expect(notifySystem(d, "a", "b")).rejects.toBe("no bridge");
    expect(d.show).not.toHaveBeenCalled();
  });
});

describe("hotbar badge", () => {
  it.each([
    [1, "1"],
    [9, "9"],
    [10, "9+"],
    [11, "9+"],
  ])("%i open alerts read %s", (n, text) => {
    expect(badgeText(n)).toBe(text);
  });
  it.each([
    [1, "de", "1 offener Alarm"],
    [2, "de", "2 offene Alarme"],
    [1, "en", "1 open alert"],
    [11, "en", "11 open alerts"],
  ] as const)("tooltip line for %i (%s): %s", (n, lang, text) => {
    const label = openAlertsLabel(n);
    expect(translate(lang, label.key, label.params)).toBe(text);
  });
});

describe("alerts tab helpers", () => {
  it("open pairs keep each rule and object once, in list order", () => {
    expect(openPairs([ev("a", "x", "firing"), ev("b", "x", "firing"), ev("a", "x", "firing")])).toEqual([
      ["a", "x"],
      ["b", "x"],
    ]);
  });

  it("the first diagnosis of a pair is the newest", () => {
    const list = [
      { session: 9, ruleId: "a", object: "x", firedAt: 20 },
      { session: 4, ruleId: "a", object: "x", firedAt: 10 },
      { session: 5, ruleId: "b", object: "x", firedAt: 30 },
    ];
    expect(diagnosisOf(list, "a", "x")?.session).toBe(9);
    expect(diagnosisOf(list, "a", "y")).toBeUndefined();
  });

  it.each([
    [true, false, { session: 3 }, { kind: "open", session: 3 }],
    [true, true, { session: 3 }, { kind: "open", session: 3 }],
    [true, true, undefined, { kind: "running" }],
    [true, false, undefined, { kind: "none" }],
    [false, true, { session: 3 }, { kind: "none" }],
    [false, true, undefined, { kind: "none" }],
  ])("assistant %s, investigate %s, diagnosis %j: %j", (assistant, investigate, d, want) => {
    const diagnosis = d && { ...d, ruleId: "a", object: "x", firedAt: 1 };
    expect(diagnosisCell(assistant, investigate, diagnosis)).toEqual(want);
  });

  it.each([
    // group width, rule list at first, at least, rule pane at least (pixels)
    [1000, 280, 200, 280],
    [500, 220, 200, 280],
    [400, 120, 120, 280],
  ])("split of %i px", (width, def, min, right) => {
    const l = splitLimits(width);
    expect(Math.round((l.leftDefault / 100) * width)).toBe(def);
    expect(Math.round((l.leftMin / 100) * width)).toBe(min);
    expect(Math.round((l.rightMin / 100) * width)).toBe(right);
  });
});
