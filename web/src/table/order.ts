// Which rows a table shows and in which order: the filter, the comparison of
// each column, the plain stable sort, and an index that keeps the same order
// across row batches without sorting everything again. Free of React.
import type { ResourceRow } from "../live/types";
import type { ColumnDef } from "./columns";
import { metricKey, type MetricsMap } from "./format";

export interface SortState {
  key: string;
  desc: boolean;
}

export const INITIAL_SORT: SortState = Object.freeze({ key: "status", desc: false });

// The page's locale-aware text comparison (the same order as
// String.prototype.localeCompare without arguments), made once.
const collator = new Intl.Collator();
export const compareText: (a: string, b: string) => number = collator.compare;

// The filter text as it is matched: trimmed and lower-cased.
export function normaliseFilter(text: string): string {
  return text.trim().toLowerCase();
}

// What the filter searches in a row: name, namespace and reason.
export function filterHaystack(row: ResourceRow): string {
  // Each part lower-cased on its own, exactly as rowMatches does; the line
  // breaks keep a needle from matching across two parts (a filter field holds
  // no line breaks).
  return `${row.name.toLowerCase()}\n${(row.namespace ?? "").toLowerCase()}\n${(row.reason ?? "").toLowerCase()}`;
}

export function rowMatches(row: ResourceRow, needle: string): boolean {
  if (!needle) return true;
  return (
    row.name.toLowerCase().includes(needle) ||
    (row.namespace ?? "").toLowerCase().includes(needle) ||
    (row.reason ?? "").toLowerCase().includes(needle)
  );
}

const SEVERITY: Record<string, number> = { error: 0, warning: 1, unknown: 2, ok: 3 };
const severity = (row: ResourceRow) => SEVERITY[row.status] ?? 2;

// A kind column's text as a number: 0 when it is missing or no number.
export function numericCell(text: string | undefined): number {
  if (text === undefined) return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

// A row's metric value; -1 without a sample.
function metricValue(metrics: MetricsMap | null | undefined, kind: string, row: ResourceRow, field: "cpuMillis" | "memoryBytes") {
  const sample = metrics?.[metricKey(kind, row)];
  if (!sample) return -1;
  const v = Number(sample[field]);
  return Number.isFinite(v) ? v : -1;
}

export interface SortContext {
  kind: string;
  metrics?: MetricsMap | null;
  // The kind columns of the table (to know which of them are numeric).
  columns: readonly ColumnDef[];
}

// The precomputed value a row sorts by under one column: numbers, texts, or
// (for status) a severity and the name.
type SortValue = number | string;

export interface Keyed {
  row: ResourceRow;
  // The row's place in the input: ties keep this order.
  seq: number;
  a: SortValue;
  b: SortValue;
}

interface KeyFns {
  primary(row: ResourceRow): SortValue;
  secondary?(row: ResourceRow): SortValue;
  text: boolean;
  // Reverse the primary value (age: younger first).
  reversed?: boolean;
}

function keyFns(sortKey: string, ctx: SortContext): KeyFns {
  switch (sortKey) {
    case "status":
      return { primary: severity, secondary: (r) => r.name, text: false };
    case "name":
      return { primary: (r) => r.name, text: true };
    case "namespace":
      return { primary: (r) => r.namespace ?? "", secondary: (r) => r.name, text: true };
    case "age":
      return { primary: (r) => r.createdAt ?? "", text: true, reversed: true };
    case "cpu":
      return { primary: (r) => metricValue(ctx.metrics, ctx.kind, r, "cpuMillis"), text: false };
    case "memory":
      return { primary: (r) => metricValue(ctx.metrics, ctx.kind, r, "memoryBytes"), text: false };
    case "__reason":
      return { primary: (r) => r.reason ?? "", text: true };
    default: {
      const numeric = ctx.columns.some((c) => c.key === sortKey && c.numeric && !c.builtin);
      return numeric
        ? { primary: (r) => numericCell(r.columns[sortKey]), text: false }
        : { primary: (r) => r.columns[sortKey] ?? "", text: true };
    }
  }
}

// The comparison of a column, as the table defines it: status by severity
// (error, warning, unknown, ok) then name; namespace then name; age by the
// creation time in reverse; cpu and memory by the metric value; numeric
// kind columns as numbers; every other column as text.
export function compareRows(sortKey: string, ctx: SortContext): (x: ResourceRow, y: ResourceRow) => number {
  const k = keyFns(sortKey, ctx);
  return (x, y) => comparePrimary(k, k.primary(x), k.primary(y)) || compareSecondary(k, x, y);
}

function comparePrimary(k: KeyFns, a: SortValue, b: SortValue): number {
  let c: number;
  if (k.text) c = compareText(a as string, b as string);
  else c = (a as number) - (b as number);
  return k.reversed ? -c : c;
}

function compareSecondary(k: KeyFns, x: ResourceRow, y: ResourceRow): number {
  return k.secondary ? compareText(k.secondary(x) as string, k.secondary(y) as string) : 0;
}

// The visible rows by the book: filter, a stable sort of a copy, and the whole
// list reversed when descending. The index below must give the same order.
export function visibleRows(
  rows: readonly ResourceRow[],
  filter: string,
  sort: SortState,
  ctx: SortContext,
): ResourceRow[] {
  const needle = normaliseFilter(filter);
  const kept = needle ? rows.filter((r) => rowMatches(r, needle)) : rows.slice();
  kept.sort(compareRows(sort.key, ctx));
  if (sort.desc) kept.reverse();
  return kept;
}

// A read-only window on the shown rows in their shown order.
export interface ShownRows {
  readonly length: number;
  at(index: number): ResourceRow;
  // The rows in shown order (a copy).
  toArray(): ResourceRow[];
}

interface Entry extends Keyed {
  hay: string;
  // The batch that last saw the row in the input.
  gen: number;
}

// Keeps the rows of a table sorted across updates. Rows of a subscription
// keep their place when replaced and new rows come last, so a batch of
// changes is applied by taking the changed rows out of the sorted list and
// putting them back at their place by binary search, instead of sorting all
// rows again. The tie-breaker is each row's place in the input, so the order
// is exactly that of the stable sort; whenever the input's order is not the
// one the index knows (a resync, a row deleted and added again), it starts
// over with a full sort.
export class RowIndex {
  private rows: readonly ResourceRow[] | null = null;
  private sortKey = "";
  private desc = false;
  private ctx: SortContext | null = null;
  private needle = "";
  private fns: KeyFns | null = null;
  private byKey = new Map<string, Entry>();
  private sorted: Entry[] = [];
  private shown: Entry[] = [];
  private gen = 0;
  private nextSeq = 0;
  // How the last update was carried out, for tests and the benchmark.
  lastUpdate: "none" | "full" | "batch" | "filter" = "none";

  update(rows: readonly ResourceRow[], filter: string, sort: SortState, ctx: SortContext): ShownRows {
    const needle = normaliseFilter(filter);
    const sortChanged =
      this.fns === null ||
      sort.key !== this.sortKey ||
      ctx.kind !== this.ctx?.kind ||
      ctx.columns !== this.ctx?.columns ||
      (ctx.metrics !== this.ctx?.metrics && (sort.key === "cpu" || sort.key === "memory"));
    this.desc = sort.desc;
    this.lastUpdate = "none";
    if (sortChanged) {
      this.sortKey = sort.key;
      this.ctx = ctx;
      this.fns = keyFns(sort.key, ctx);
      this.needle = needle;
      this.rebuild(rows);
      this.lastUpdate = "full";
      return this.view();
    }
    this.ctx = ctx;
    if (rows !== this.rows) {
      if (this.applyBatch(rows)) this.lastUpdate = "batch";
      else {
        this.needle = needle;
        this.rebuild(rows);
        this.lastUpdate = "full";
      }
    }
    if (needle !== this.needle) {
      this.needle = needle;
      this.refilter();
      if (this.lastUpdate === "none") this.lastUpdate = "filter";
    }
    return this.view();
  }

  private view(): ShownRows {
    const shown = this.shown;
    const desc = this.desc;
    const n = shown.length;
    return {
      length: n,
      at: (i) => shown[desc ? n - 1 - i : i].row,
      toArray: () => {
        const out = shown.map((e) => e.row);
        return desc ? out.reverse() : out;
      },
    };
  }

  private entry(row: ResourceRow, seq: number): Entry {
    const fns = this.fns!;
    return {
      row,
      seq,
      a: fns.primary(row),
      b: fns.secondary ? fns.secondary(row) : 0,
      hay: filterHaystack(row),
      gen: this.gen,
    };
  }

  private cmp = (x: Entry, y: Entry): number => {
    const k = this.fns!;
    let c = k.text ? compareText(x.a as string, y.a as string) : (x.a as number) - (y.a as number);
    if (k.reversed) c = -c;
    if (c !== 0) return c;
    if (k.secondary) {
      c = compareText(x.b as string, y.b as string);
      if (c !== 0) return c;
    }
    return x.seq - y.seq;
  };

  private rebuild(rows: readonly ResourceRow[]): void {
    this.rows = rows;
    this.nextSeq = rows.length;
    this.byKey = new Map();
    const all: Entry[] = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) {
      const e = this.entry(rows[i], i);
      all[i] = e;
      this.byKey.set(rows[i].key, e);
    }
    all.sort(this.cmp);
    this.sorted = all;
    this.refilter();
  }

  private refilter(): void {
    const needle = this.needle;
    this.shown = needle ? this.sorted.filter((e) => e.hay.includes(needle)) : this.sorted;
  }

  // Applies the difference between the known rows and `rows`; false when the
  // input's order is no longer the known one (the caller then sorts anew).
  private applyBatch(rows: readonly ResourceRow[]): boolean {
    const gen = ++this.gen;
    let nextSeq = this.nextSeq;
    let lastSeq = -1;
    let added = 0;
    const changed: { old: Entry | undefined; row: ResourceRow; seq: number }[] = [];
    for (let i = 0; i < rows.length; i++) {
      const row = rows[i];
      const old = this.byKey.get(row.key);
      let seq: number;
      if (old) {
        seq = old.seq;
        old.gen = gen;
        if (old.row !== row) changed.push({ old, row, seq });
      } else {
        seq = nextSeq++;
        added++;
        changed.push({ old: undefined, row, seq });
      }
      if (seq <= lastSeq) return false;
      lastSeq = seq;
    }
    // Most rows changed: one sort is cheaper than as many insertions.
    if (changed.length > 1024 && changed.length * 4 > rows.length) return false;
    const removed: Entry[] = [];
    if (this.byKey.size + added !== rows.length) {
      for (const e of this.byKey.values()) if (e.gen !== gen) removed.push(e);
    }
    this.rows = rows;
    this.nextSeq = nextSeq;
    const separate = this.shown !== this.sorted;
    const needle = this.needle;
    for (const e of removed) {
      this.byKey.delete(e.row.key);
      this.remove(this.sorted, e);
      if (separate && e.hay.includes(needle)) this.remove(this.shown, e);
    }
    for (const { old, row, seq } of changed) {
      if (old) {
        this.remove(this.sorted, old);
        if (separate && old.hay.includes(needle)) this.remove(this.shown, old);
      }
      const e = this.entry(row, seq);
      e.gen = gen;
      this.byKey.set(row.key, e);
      this.insert(this.sorted, e);
      if (separate && e.hay.includes(needle)) this.insert(this.shown, e);
    }
    return true;
  }

  // The first position whose entry is not before `e`.
  private lowerBound(list: Entry[], e: Entry): number {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.cmp(list[mid], e) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  private insert(list: Entry[], e: Entry): void {
    list.splice(this.lowerBound(list, e), 0, e);
  }

  private remove(list: Entry[], e: Entry): void {
    const i = this.lowerBound(list, e);
    if (list[i] === e) list.splice(i, 1);
    else {
      // The entry's keys are those it was inserted with, so the search finds
      // it; this path only guards against a comparison that is not a total
      // order (a collator quirk), at the cost of a scan.
      const j = list.indexOf(e);
      if (j >= 0) list.splice(j, 1);
    }
  }
}
