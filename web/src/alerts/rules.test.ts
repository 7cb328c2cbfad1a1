import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import {
  fromTemplate,
  GIB,
  joinWords,
  namespaceOrNull,
  newRuleId,
  numberOr0,
  predicateOf,
  RULE_TEMPLATES,
  splitWords,
  stalledMap,
  thresholdShown,
  thresholdStored,
  wholeOr,
} from "./rules";

describe("editor fields", () => {
  it.each<[string, string[]]>([
    ["error, panic, ,", ["error", "panic"]],
    [" error ,panic", ["error", "panic"]],
    ["", []],
    [",,", []],
    ["OOMKilled", ["OOMKilled"]],
  ])("words %j store %j", (text, words) => {
    expect(splitWords(text)).toEqual(words);
  });
  it("words are shown joined by a comma and a blank", () => {
    expect(joinWords(["error", "panic"])).toBe("error, panic");
  });

  // field, text, stored
  it.each<[string, string, number, number]>([
    ["cooldown cleared", "", 60, 60],
    ["cooldown", "120", 60, 120],
    ["hold time cleared", "", 0, 0],
    ["hold time with blanks", " 30 ", 0, 30],
    ["hold time fraction", "1.5", 0, 0],
    ["hold time negative", "-5", 0, 0],
    ["hold time text", "5s", 0, 0],
    ["hits cleared", "", 1, 1],
    ["window cleared", "", 60, 60],
    ["window beyond a safe integer", "99999999999999999999", 60, 60],
  ])("%s: %j gives %i", (_, text, fallback, want) => {
    expect(wholeOr(text, fallback)).toBe(want);
  });

  it.each<[string, number]>([
    ["", 0],
    ["abc", 0],
    ["7", 7],
    ["2.5", 2.5],
    ["-1", -1],
  ])("column value %j gives %d", (text, want) => {
    expect(numberOr0(text)).toBe(want);
  });

  it.each<["cpu" | "memory", string, number, string]>([
    ["memory", "1024", 1_073_741_824, "1024"],
    ["memory", "", 0, "0"],
    ["memory", "0.5", 524_288, "1"],
    ["cpu", "250", 250, "250"],
    ["cpu", "x", 0, "0"],
  ])("%s threshold %j stores %d and shows %s", (measure, text, stored, shown) => {
    expect(thresholdStored(measure, text)).toBe(stored);
    expect(thresholdShown(measure, stored)).toBe(shown);
  });

  it.each([
    ["", null],
    ["  ", null],
    ["team-a", "team-a"],
  ])("usage namespace %j stores %j", (text, want) => {
    expect(namespaceOrNull(text)).toBe(want);
  });

  it.each([
    ["statusIs", { kind: "statusIs", status: "error" }],
    ["reasonContains", { kind: "reasonContains", text: "" }],
    ["columnAbove", { kind: "columnAbove", column: "restarts", value: 5 }],
  ] as const)("switching to %s resets the predicate", (kind, want) => {
    expect(predicateOf(kind)).toEqual(want);
  });
});

describe("templates", () => {
  it("ids are r and the milliseconds in base 36; one millisecond gives one id", () => {
    expect(newRuleId(1_700_000_000_000)).toBe("r" + (1_700_000_000_000).toString(36));
    expect(newRuleId(1_700_000_000_000.7)).toBe(newRuleId(1_700_000_000_000));
    expect(newRuleId(35)).toBe("rz");
  });

  const de = (key: string) => translate("de", key);
  const en = (key: string) => translate("en", key);
  it.each([
    [0, "Pod im Fehlerzustand", "Pod in error state", "warning", 120, 900, { source: "resources", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: null, predicate: { kind: "statusIs", status: "error" } }],
    [1, "CrashLoopBackOff", "CrashLoopBackOff", "critical", 60, 900, { source: "resources", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: null, predicate: { kind: "reasonContains", text: "CrashLoopBackOff" } }],
    [2, "Fehler im Log", "Error in the log", "warning", 0, 900, { source: "logs", namespace: "default", podPrefix: "", condition: { contains: ["error", "panic"], windowSeconds: 60, minHits: 5 } }],
    [3, "Speicher über 1 GiB", "Memory above 1 GiB", "warning", 300, 3600, { source: "metrics", target: "pod", namespace: null, namePrefix: "", measure: "memory", above: GIB }],
    [4, "Mehr als 5 Neustarts", "More than 5 restarts", "warning", 0, 3600, { source: "resources", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: null, predicate: { kind: "columnAbove", column: "restarts", value: 5 } }],
  ] as const)("template %i: %s", (i, nameDe, nameEn, severity, forSeconds, cooldownSeconds, source) => {
    const rule = fromTemplate(RULE_TEMPLATES[i], de, 1234);
    expect(rule).toEqual({ id: "rya", name: nameDe, enabled: true, severity, source, forSeconds, cooldownSeconds, investigate: false });
    expect(fromTemplate(RULE_TEMPLATES[i], en, 1234).name).toBe(nameEn);
    expect(GIB).toBe(1_073_741_824);
  });

  it("button texts", () => {
    expect(RULE_TEMPLATES.map((tpl) => en(tpl.key))).toEqual([
      "Pod in error state",
      "CrashLoopBackOff",
      "Error in the log",
      "Memory above threshold",
      "Many restarts",
    ]);
  });
});

describe("answers", () => {
  it("stalled pairs become a map; the first text of an id counts; junk is skipped", () => {
    const m = stalledMap([["a", "no watch"], ["b", "forbidden"], ["a", "later"], ["c"], "x", [1, "y"]]);
    expect([...m]).toEqual([
      ["a", "no watch"],
      ["b", "forbidden"],
    ]);
    expect([...stalledMap(null)]).toEqual([]);
  });
});
