import { describe, expect, it } from "vitest";
import { translate } from "../i18n";
import type { ResourceRow } from "../live/types";
import { tableLayout } from "./columns";
import { csvFileName, csvText, escapeCell } from "./csv";
import { visibleRows } from "./order";

describe("CSV cells", () => {
  const cases: Array<[string, string]> = [
    ["plain", "plain"],
    ["=SUM(A1)", "'=SUM(A1)"],
    ["+1", "'+1"],
    ["-rf", "'-rf"],
    ["@cmd", "'@cmd"],
    ["\tx", "'\tx"],
    ["\rx", "\"'\rx\""],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["line\nbreak", '"line\nbreak"'],
    ['=1,"2"', '"\'=1,""2"""'],
    ["in-between = ok", "in-between = ok"],
    ["", ""],
  ];
  it.each(cases)("%j is written as %j", (text, written) => {
    expect(escapeCell(text)).toBe(written);
  });
});

const row = (name: string, extra: Partial<ResourceRow> = {}): ResourceRow => ({
  key: name,
  name,
  namespace: "shop",
  createdAt: "2026-01-01T00:00:00Z",
  status: "ok",
  reason: null,
  columns: {},
  ...extra,
});

describe("CSV text", () => {
  const now = Date.parse("2026-01-01T00:05:00Z");

  it("writes a header and the shown rows only, joined with CRLF and no final line break", () => {
    const rows = Array.from({ length: 10 }, (_, i) => row(i < 3 ? `web-${i}` : `db-${i}`, { columns: { ready: "1/1" } }));
    rows[1] = row("web-1", { status: "error", reason: "CrashLoopBackOff", columns: { ready: "0/1", restarts: "4" } });
    const layout = tableLayout({ kind: "Pod", showNamespace: true, metrics: false, actions: true });
    const shown = visibleRows(rows, "web", { key: "name", desc: false }, { kind: "Pod", columns: layout.columns });
    const text = csvText({ columns: layout.columns, rows: shown, kind: "Pod", nowMs: now, t: (k) => translate("en", k) });
    const lines = text.split("\r\n");
    expect(lines).toEqual([
      "Status,Name,Namespace,Ready,Restarts,OOM,QoS,Node,Age,Reason",
      "ok,web-0,shop,1/1,,,,,5m,",
      "error — CrashLoopBackOff,web-1,shop,0/1,4,,,,5m,CrashLoopBackOff",
      "ok,web-2,shop,1/1,,,,,5m,",
    ]);
    expect(text.endsWith("\n")).toBe(false);
    expect(text.charCodeAt(0)).not.toBe(0xfeff);
  });

  it("writes cpu and memory as raw numbers, empty without a sample, and escapes row texts", () => {
    const layout = tableLayout({ kind: "Pod", showNamespace: false, metrics: true, actions: false });
    const rows = [row("-x", { namespace: null, createdAt: null }), row("y,z")];
    const metrics = { "pod//-x": { cpuMillis: 1500, memoryBytes: 268435456 } };
    const text = csvText({ columns: layout.columns, rows, kind: "Pod", metrics, nowMs: now, t: (k) => translate("de", k) });
    const [header, first, second] = text.split("\r\n");
    expect(header).toBe("Status,Name,Bereit,Neustarts,OOM,QoS,Node,CPU,Speicher,Alter,Grund");
    expect(first).toBe("ok,'-x,,,,,,1500,268435456,—,");
    expect(second).toBe('ok,"y,z",,,,,,,,5m,');
  });
});

describe("CSV file name", () => {
  it.each<[string, string, Date, string]>([
    ["Pod", "ctx:prod", new Date(2026, 0, 5, 9, 7), "Pod-ctx-prod-20260105-0907.csv"],
    ["Pod", "a::/b c", new Date(2026, 11, 31, 23, 59), "Pod-a-b-c-20261231-2359.csv"],
    ["my.Kind_v2", "e3b0c442-98fc", new Date(2026, 5, 1, 0, 0), "my.Kind_v2-e3b0c442-98fc-20260601-0000.csv"],
  ])("%s and %s", (kind, ctx, at, name) => {
    expect(csvFileName(kind, ctx, at)).toBe(name);
  });
});
