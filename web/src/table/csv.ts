// The CSV export of a table: its text and the file name offered in the save
// dialog. Free of React.
import type { ResourceRow } from "../live/types";
import type { ColumnDef } from "./columns";
import { ageText, metricKey, type MetricsMap } from "./format";

// One cell as a spreadsheet reads it safely: a text a spreadsheet would take
// for a formula gets a leading apostrophe; a text with a quote, a comma or a
// line break is quoted, its quotes doubled.
export function escapeCell(text: string): string {
  let out = /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
  if (/["\r\n,]/.test(out)) out = `"${out.replace(/"/g, '""')}"`;
  return out;
}

export interface CsvInput {
  // The table's columns; status and actions are left out of the export.
  columns: readonly ColumnDef[];
  // The shown rows in the shown order.
  rows: readonly ResourceRow[];
  kind: string;
  metrics?: MetricsMap | null;
  // The moment whose ages are written (the ages as displayed).
  nowMs: number;
  // Translates a heading key.
  t: (key: string) => string;
}

function cellText(col: ColumnDef, row: ResourceRow, input: CsvInput): string {
  switch (col.builtin) {
    case "name":
      return row.name;
    case "namespace":
      return row.namespace ?? "";
    case "age":
      return ageText(row.createdAt, input.nowMs);
    case "cpu":
    case "memory": {
      const sample = input.metrics?.[metricKey(input.kind, row)];
      if (!sample) return "";
      return String(col.builtin === "cpu" ? sample.cpuMillis : sample.memoryBytes);
    }
    case "reason":
      return row.reason ?? "";
    default:
      return row.columns[col.key] ?? "";
  }
}

// The whole export: the header line, then one line per shown row; lines are
// joined with CRLF, with no line break after the last and no byte-order mark.
export function csvText(input: CsvInput): string {
  const cols = input.columns.filter((c) => c.builtin !== "status" && c.builtin !== "actions");
  const header = [input.t("common.status"), ...cols.map((c) => (c.label ? input.t(c.label) : c.key))];
  const lines = [header.map(escapeCell).join(",")];
  for (const row of input.rows) {
    const status = row.reason ? `${row.status} — ${row.reason}` : row.status;
    const cells = [status, ...cols.map((c) => cellText(c, row, input))];
    lines.push(cells.map(escapeCell).join(","));
  }
  return lines.join("\r\n");
}

const two = (n: number) => String(n).padStart(2, "0");
const safe = (text: string) => text.replace(/[^\p{L}\p{Nd}_.-]+/gu, "-");

// Kind-context-YYYYMMDD-HHMM.csv in local time; every run of characters other
// than letters, digits, "_", "." and "-" in kind and context becomes one "-".
export function csvFileName(kind: string, context: string, now: Date): string {
  const date = `${String(now.getFullYear()).padStart(4, "0")}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}`;
  return `${safe(kind)}-${safe(context)}-${date}-${time}.csv`;
}
