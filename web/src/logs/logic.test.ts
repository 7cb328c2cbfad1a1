import { describe, expect, it } from "vitest";
import {
  appendLines,
  atEnd,
  counterText,
  emptyText,
  filterLines,
  logRequest,
  replaceWithRing,
  segments,
  streamKey,
  stripSgr,
  type LogLine,
} from "./logic";

const E = "\x1b";
const seg = (text: string) => segments(text).map((s) => [s.text, s.className]);

describe("select graphic rendition", () => {
  it.each<[string, string, Array<[string, string]>]>([
    ["a line without escapes", "plain text", [["plain text", ""]]],
    ["bold red ERROR, then reset", `${E}[1;31mERROR${E}[0m disk full`, [["ERROR", "text-status-error font-bold"], [" disk full", ""]]],
    ["22 removes bold and dimmed, keeps the colour", `${E}[1;2;32mA${E}[22mB`, [["A", "text-status-ok font-bold opacity-60"], ["B", "text-status-ok"]]],
    ["39 removes the colour only", `${E}[4;33mA${E}[39mB`, [["A", "text-status-warn underline"], ["B", "underline"]]],
    ["a bare ESC[m resets", `${E}[3;35mA${E}[mB`, [["A", "text-[#c586c0] italic"], ["B", ""]]],
    ["38;5;n and its arguments are ignored", `${E}[38;5;1mA${E}[38;2;31;1;4mB`, [["A", ""], ["B", ""]]],
    ["48 backgrounds are ignored with their arguments", `${E}[48;5;31;36mA`, [["A", "text-[#4ec9b0]"]]],
    ["backgrounds and other codes are ignored", `${E}[41;5;7mA`, [["A", ""]]],
    ["a style set twice is applied once", `${E}[1;1;31;91mA`, [["A", "text-status-error font-bold"]]],
    ["bright codes share the normal colour, 90 is muted, 30 grey", `${E}[94mA${E}[90mB${E}[30mC${E}[97mD`, [
      ["A", "text-primary"],
      ["B", "text-fg-muted"],
      ["C", "text-[#6b7280]"],
      ["D", "text-fg"],
    ]],
    ["empty segments are dropped", `${E}[31m${E}[1mA${E}[0m`, [["A", "text-status-error font-bold"]]],
    ["an unterminated sequence stays text", `A${E}[31`, [[`A${E}[31`, ""]]],
    ["other escape sequences stay text", `${E}[2KA${E}]0;title${E}\\`, [[`${E}[2KA${E}]0;title${E}\\`, ""]]],
    ["a lone escape at the end", `A${E}`, [[`A${E}`, ""]]],
    ["a sequence with letters inside is not one", `${E}[1;xmA`, [[`${E}[1;xmA`, ""]]],
  ])("%s", (_, text, want) => {
    expect(seg(text)).toEqual(want);
  });

  it("strips only the graphic-rendition sequences", () => {
    expect(stripSgr(`${E}[1;31mERROR${E}[0m at ${E}[2K`)).toBe(`ERROR at ${E}[2K`);
  });
});

const L = (...seqs: number[]): LogLine[] => seqs.map((seq) => ({ seq, text: `line ${seq}` }));
const seqs = (lines: readonly LogLine[]) => lines.map((l) => l.seq);

describe("filter", () => {
  const lines = [
    { seq: 1, text: `${E}[1;31mERROR${E}[0m disk` },
    { seq: 2, text: "info: all well" },
    { seq: 3, text: `${E}[31mERR${E}[0mOR split by a sequence` },
  ];
  it.each<[string, number[]]>([
    ["", [1, 2, 3]],
    ["   ", [1, 2, 3]],
    ["error", [1, 3]],
    ["  ERROR ", [1, 3]],
    ["31m", []],
    ["well", [2]],
  ])("filter %j", (filter, want) => {
    expect(seqs(filterLines(lines, filter))).toEqual(want);
  });
});

describe("merging batches and ring answers by seq", () => {
  it.each<[string, number[], number[], number[]]>([
    ["a batch appends", [1, 2], [3, 4], [1, 2, 3, 4]],
    ["a batch that crossed a ring answer adds only newer lines", [1, 2, 3, 4], [3, 4, 5], [1, 2, 3, 4, 5]],
    ["an old batch adds nothing", [5, 6], [2, 3], [5, 6]],
    ["into nothing", [], [7, 8], [7, 8]],
  ])("lines: %s", (_, held, batch, want) => {
    expect(seqs(appendLines(L(...held), L(...batch)))).toEqual(want);
  });

  it.each<[string, number[], number[], number[]]>([
    ["the ring replaces what is held", [1, 2], [3, 4, 5], [3, 4, 5]],
    ["held lines newer than the ring stay after it", [5, 6, 7], [3, 4, 5], [3, 4, 5, 6, 7]],
    ["an empty ring keeps what is held", [1, 2], [], [1, 2]],
    ["an older ring drops nothing newer", [9], [1, 2], [1, 2, 9]],
  ])("ring: %s", (_, held, ring, want) => {
    expect(seqs(replaceWithRing(L(...held), L(...ring)))).toEqual(want);
  });

  it("keeps the last 5000 lines", () => {
    const many = L(...Array.from({ length: 6000 }, (_, i) => i + 1));
    const appended = appendLines([], many);
    expect([appended.length, appended[0].seq, appended.at(-1)!.seq]).toEqual([5000, 1001, 6000]);
    const ring = replaceWithRing(L(1), many);
    expect([ring.length, ring[0].seq]).toEqual([5000, 1001]);
  });
});

describe("toolbar and request", () => {
  it("counter, empty text and the follow rule", () => {
    expect(counterText(5000, 5000)).toBe("5000 Zeilen");
    expect(counterText(1, 40)).toBe("1 von 40 Zeilen");
    expect(emptyText("connecting")).toBe("Verbindet…");
    expect(emptyText("streaming")).toBe("Keine Ausgabe");
    expect(emptyText("failed")).toBe("Keine Ausgabe");
    expect([atEnd(964, 500, 1500), atEnd(963, 500, 1500), atEnd(0, 500, 400)]).toEqual([true, false, true]);
  });

  it("the stream's key and request", () => {
    const tab = { context: "c", namespace: "n", pod: "p" };
    expect(streamKey(tab, "a", false)).toBeNull();
    expect(streamKey(tab, "a", true)).toBe("c|n/p|a|false");
    expect(streamKey({ ...tab, previous: true }, null, true)).toBe("c|n/p||true");
    expect(logRequest(tab, null)).toEqual({ namespace: "n", pod: "p", container: null, follow: true, tailLines: 1000, previous: false });
    expect(logRequest({ ...tab, previous: true }, "b")).toEqual({ namespace: "n", pod: "p", container: "b", follow: true, tailLines: 1000, previous: true });
  });
});
