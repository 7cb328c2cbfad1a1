import { describe, expect, test } from "vitest";
import {
  batchConfirmation,
  batchToast,
  canExecute,
  canExecuteAll,
  currentReplicas,
  replicaCount,
  type BatchEntry,
  type Preview,
} from "./logic";

const preview = (over: Partial<Preview> = {}): Preview => ({
  id: 1,
  description: "delete ConfigMap shop/web",
  risk: "destructive",
  diff: [{ kind: "removed", text: "kind: ConfigMap" }],
  unchanged: false,
  creates: false,
  typedConfirmation: false,
  confirmationWord: null,
  ...over,
});
const typed = preview({ typedConfirmation: true, confirmationWord: "web" });

describe("scale field", () => {
  test.each([
    ["1001", null],
    ["-1", null],
    ["2.5", null],
    ["", null],
    ["   ", null],
    ["abc", null],
    ["0", 0],
    [" 3 ", 3],
    ["1000", 1000],
  ])("%j reads %j", (text, count) => expect(replicaCount(text)).toBe(count));

  test.each([
    [{ ready: "2/3" }, 3],
    [{ ready: "0/0" }, 0],
    [{}, 1],
    [{ ready: "3" }, 1],
    [{ ready: "—" }, 1],
  ])("columns %j give the current count %j", (columns, count) => expect(currentReplicas({ columns })).toBe(count));
});

describe("single preview", () => {
  test.each([
    ["no preview", null, false, "", false],
    ["a shown change", preview(), false, "", true],
    ["busy", preview(), true, "", false],
    ["unchanged", preview({ unchanged: true }), false, "", false],
    ["word typed exactly", typed, false, "web", true],
    ["word with a trailing blank", typed, false, "web ", false],
    ["word in other case", typed, false, "Web", false],
    ["word missing", typed, false, "", false],
    ["demanded word null means the empty text", preview({ typedConfirmation: true, confirmationWord: null }), false, "", true],
  ])("%s: %j", (_name, p, busy, text, allowed) => expect(canExecute(p, busy, text)).toBe(allowed));
});

describe("batch", () => {
  const entry = (p: Preview | null, text = "", error: string | null = null): BatchEntry => ({
    item: { id: String(Math.random()), command: { kind: "cordon", name: "n", cordon: true }, summary: "s" },
    preview: p,
    error,
    typed: text,
  });
  test.each([
    ["still checking", null, false, false],
    ["busy", [entry(preview())], true, false],
    ["no entry with a preview", [entry(null, "", "refused"), entry(null, "", "refused")], false, false],
    ["one preview among failures", [entry(null, "", "refused"), entry(preview())], false, true],
    ["unchanged previews run too", [entry(preview({ unchanged: true }))], false, true],
    ["word with blanks around", [entry(typed, "  web ")], false, true],
    ["word wrong", [entry(typed, "we")], false, false],
    ["word missing on one of two", [entry(typed, "web"), entry(typed, "")], false, false],
  ])("%s", (_name, entries, busy, allowed) => expect(canExecuteAll(entries, busy)).toBe(allowed));

  test.each([
    [entry(typed, " web "), "web"],
    [entry(preview(), " x "), null],
    [entry(null, "web"), null],
  ])("entry sends confirmation %#", (e, sent) => expect(batchConfirmation(e)).toBe(sent));

  test.each([
    [{ a: { kind: "applied", detail: "x" }, b: { kind: "applied", detail: "y" } }, { tone: "success", key: "command.batchDone", count: 2 }],
    [
      { a: { kind: "applied", detail: "x" }, b: { kind: "failed", error: "e" }, c: { kind: "applied", detail: "z" } },
      { tone: "warning", key: "command.batchPartly", count: 1 },
    ],
    [{ a: { kind: "rejected" }, b: { kind: "rejected" } }, null],
    [{}, null],
  ] as const)("results %j toast %j", (results, toast) => expect(batchToast(results)).toEqual(toast));
});
