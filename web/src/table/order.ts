// Which rows a table shows and in which order: the filter, the comparison of
// each column, the plain stable sort, and an index that keeps the same order
// across row batches without sorting everything again. Free of React.
import type { ResourceRow } from "../live/types";
import type { ColumnDef } from "./columns";
import { metricKey, type MetricsMap } from "./format";
import { compareText, nameCodes, packText, stampCodes, type KeyCodes } from "./collation";

export interface SortState {
  key: string;
  desc: boolean;
}

export const INITIAL_SORT: SortState = Object.freeze({ key: "status", desc: false });

// The filter text as it is matched: trimmed and lower-cased.
export function normaliseFilter(text: string): string {
  return text.trim().toLowerCase();
}

// What the filter searches in a row: name, namespace and reason.
export function filterHaystack(row: ResourceRow): string {
  // The line breaks keep a needle from matching across two parts (a filter
  // field holds no line breaks), and lower-casing the whole is lower-casing
  // each part, since a line break is no letter; the result is one flat
  // string, quick to search.
  return `${row.name}\n${row.namespace ?? ""}\n${row.reason ?? ""}`.toLowerCase();
}

export function rowMatches(row: ResourceRow, needle: string): boolean {
  return !needle || filterHaystack(row).includes(needle);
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
function metricValue(
  metrics: MetricsMap | null | undefined,
  kind: string,
  row: ResourceRow,
  field: "cpuMillis" | "memoryBytes",
  key = metricKey(kind, row),
) {
  const sample = metrics?.[key];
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
  // A single key that orders rows as primary and secondary together do
  // (see collation.ts): a number, or a text of the characters `codes` knows,
  // optionally followed by a separator and a second text (`second`), and
  // led by a small whole number (`lead`).
  number?(row: ResourceRow): number;
  // A usage figure: the row's sample is found under its metric key, which
  // the entry keeps.
  metric?: "cpuMillis" | "memoryBytes";
  first?(row: ResourceRow): string;
  second?(row: ResourceRow): string;
  lead?(row: ResourceRow): number;
  codes: KeyCodes | null;
}

// 2^48: p1 holds eight six-bit characters below it.
const LEAD = 2 ** 48;
const packed = new Float64Array(4);

function keyFns(sortKey: string, ctx: SortContext): KeyFns {
  const names = nameCodes();
  const numeric = (primary: (r: ResourceRow) => number): KeyFns => ({ primary, text: false, number: primary, codes: null });
  const name = (r: ResourceRow) => r.name;
  switch (sortKey) {
    case "status":
      // The severity stands above the name's first eight characters in p1.
      return { primary: severity, secondary: name, text: false, first: name, lead: severity, codes: names };
    case "name":
      return { primary: name, text: true, first: name, codes: names };
    case "namespace": {
      const ns = (r: ResourceRow) => r.namespace ?? "";
      // The separator sorts below every name character, so the namespace
      // decides unless it is equal.
      return { primary: ns, secondary: name, text: true, first: ns, second: name, codes: names };
    }
    case "age": {
      const at = (r: ResourceRow) => r.createdAt ?? "";
      return { primary: at, text: true, reversed: true, first: at, codes: stampCodes() };
    }
    case "cpu":
      return { ...numeric((r) => metricValue(ctx.metrics, ctx.kind, r, "cpuMillis")), metric: "cpuMillis" };
    case "memory":
      return { ...numeric((r) => metricValue(ctx.metrics, ctx.kind, r, "memoryBytes")), metric: "memoryBytes" };
    case "__reason": {
      const reason = (r: ResourceRow) => r.reason ?? "";
      return { primary: reason, text: true, first: reason, codes: names };
    }
    default: {
      if (ctx.columns.some((c) => c.key === sortKey && c.numeric && !c.builtin)) return numeric((r) => numericCell(r.columns[sortKey]));
      const text = (r: ResourceRow) => r.columns[sortKey] ?? "";
      return { primary: text, text: true, first: text, codes: names };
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
  // The row has a single key under the current column (see KeyFns.fast):
  // a number in p1, or a text whose first 32 characters are packed into
  // p1 to p4. Rows equal in all four compare in full.
  fast: boolean;
  p1: number;
  p2: number;
  p3: number;
  p4: number;
  hay: string;
  // The row's metric key, once a usage column needed it.
  mkey?: string;
  // Taken out by the batch being applied.
  dead: boolean;
}

const HALF = 2 ** 24;

function split(piece: number, high: Int32Array, low: Int32Array, i: number): void {
  const h = Math.floor(piece / HALF);
  high[i] = h;
  low[i] = piece - h * HALF;
}

// One stable counting pass over a digit of `half` (the bits at `shift`
// under `mask`), the digits turned over when descending.
function digitPass(order: Int32Array, half: Int32Array, shift: number, mask: number, reversed: boolean): Int32Array {
  const n = order.length;
  const key = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const d = (half[i] >>> shift) & mask;
    key[i] = reversed ? mask - d : d;
  }
  return countingPass(order, key, mask + 1);
}

interface Ranks {
  // By entry position: 0 for the lowest value (the highest when reversed).
  rank: Int32Array;
  // How many distinct values there are.
  count: number;
}

function numberRanks(values: Float64Array, reversed: boolean): Ranks {
  const n = values.length;
  const sorted = values.slice().sort();
  let count = 0;
  for (let i = 0; i < n; i++) if (count === 0 || sorted[i] !== sorted[count - 1]) sorted[count++] = sorted[i];
  const rank = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const v = values[i];
    let lo = 0;
    let hi = count - 1;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (sorted[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    rank[i] = reversed ? count - 1 - lo : lo;
  }
  return { rank, count };
}

// Whole numbers in a range not much wider than their count (usage figures,
// counts) rank as their distance from the lowest, which needs no sort; null
// for other numbers. Ranks may skip values nobody has: only their order
// counts.
function wholeNumberRanks(values: Float64Array, reversed: boolean): Ranks | null {
  const n = values.length;
  let low = Infinity;
  let high = -Infinity;
  for (let i = 0; i < n; i++) {
    const v = values[i];
    if (!Number.isInteger(v)) return null;
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const count = high - low + 1;
  if (count > 4 * n + 1024) return null;
  const rank = new Int32Array(n);
  for (let i = 0; i < n; i++) rank[i] = reversed ? high - values[i] : values[i] - low;
  return { rank, count };
}

// Texts the collator finds equal share a rank.
function textRanks(entries: readonly Entry[], text: (e: Entry) => string, reversed: boolean): Ranks {
  const byText = new Map<string, number>();
  for (const e of entries) byText.set(text(e), 0);
  const texts = [...byText.keys()].sort(compareText);
  let r = 0;
  for (let i = 0; i < texts.length; i++) {
    if (i > 0 && compareText(texts[i - 1], texts[i]) !== 0) r++;
    byText.set(texts[i], r);
  }
  const rank = new Int32Array(entries.length);
  for (let i = 0; i < entries.length; i++) {
    const v = byText.get(text(entries[i]))!;
    rank[i] = reversed ? r - v : v;
  }
  return { rank, count: r + 1 };
}

// One stable pass: `order` (entry positions) sorted by each entry's key
// (below `size`), ties keeping their place in `order`.
function countingPass(order: Int32Array, key: Int32Array, size: number): Int32Array {
  const n = order.length;
  const start = new Int32Array(size + 1);
  for (let i = 0; i < n; i++) start[key[order[i]] + 1]++;
  // All in one bucket: nothing moves.
  if (start[key[order[0]] + 1] === n) return order;
  for (let k = 1; k <= size; k++) start[k] += start[k - 1];
  const out = new Int32Array(n);
  for (let i = 0; i < n; i++) out[start[key[order[i]]]++] = order[i];
  return out;
}

// More changed rows than this share of all rows: one sort is cheaper than
// merging them in.
const MERGE_SHARE = 0.25;

// Keeps the rows of a table sorted across updates. A subscription's rows keep
// their place when replaced, and new rows come last; so the index walks the
// new rows beside the ones it knows, takes the changed and deleted ones out
// and merges the new ones in, sorted among themselves, in one pass, instead
// of sorting all rows again. The tie-breaker is each row's place in the
// input, so the order is exactly that of the stable sort of the input; rows
// that are out of the known order (a resync, a row deleted and added again)
// count as deleted and added at the end, which keeps that true.
export class RowIndex {
  private rows: readonly ResourceRow[] = [];
  // The entry of each row of `rows`, by position.
  private entries: Entry[] = [];
  private sortKey = "";
  private desc = false;
  private ctx: SortContext | null = null;
  private needle = "";
  private fns: KeyFns | null = null;
  private sorted: Entry[] = [];
  private shown: Entry[] = [];
  private nextSeq = 0;
  // The kind the entries' metric keys were made for.
  private entriesKind = "";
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
      const before = this.needle;
      this.needle = needle;
      this.refilter(before);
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

  private entry(row: ResourceRow, seq: number, hay?: string): Entry {
    const e: Entry = { row, seq, a: 0, b: 0, fast: false, p1: 0, p2: 0, p3: 0, p4: 0, hay: hay ?? filterHaystack(row), dead: false };
    this.keyEntry(e);
    return e;
  }

  // The sort values of an entry under the current column.
  private keyEntry(e: Entry): void {
    const fns = this.fns!;
    if (fns.number) {
      let v: number;
      if (fns.metric) {
        const ctx = this.ctx!;
        e.mkey ??= metricKey(ctx.kind, e.row);
        v = metricValue(ctx.metrics, ctx.kind, e.row, fns.metric, e.mkey);
      } else v = fns.number(e.row);
      e.a = v;
      e.fast = true;
      e.p1 = v;
      e.p2 = e.p3 = e.p4 = 0;
      return;
    }
    e.a = fns.primary(e.row);
    if (fns.secondary) e.b = fns.secondary(e.row);
    if (fns.first && fns.codes) {
      e.fast = packText(fns.first(e.row), fns.second ? fns.second(e.row) : null, fns.codes, packed);
      if (e.fast) {
        e.p1 = (fns.lead ? fns.lead(e.row) * LEAD : 0) + packed[0];
        e.p2 = packed[1];
        e.p3 = packed[2];
        e.p4 = packed[3];
      }
    } else e.fast = false;
  }

  // The column's comparison, then the place in the input. Two rows with
  // single keys compare by them alone; they order exactly as the full
  // comparison does.
  private cmp = (x: Entry, y: Entry): number => {
    const k = this.fns!;
    let c: number;
    if (x.fast && y.fast) {
      c = x.p1 - y.p1 || x.p2 - y.p2 || x.p3 - y.p3 || x.p4 - y.p4;
      if (c !== 0) return k.reversed ? -c : c;
      if (x.a === y.a && x.b === y.b) return x.seq - y.seq;
    }
    c = k.text ? compareText(x.a as string, y.a as string) : (x.a as number) - (y.a as number);
    if (k.reversed) c = -c;
    if (c !== 0) return c;
    if (k.secondary) {
      c = compareText(x.b as string, y.b as string);
      if (c !== 0) return c;
    }
    return x.seq - y.seq;
  };

  private rebuild(rows: readonly ResourceRow[]): void {
    let entries: Entry[];
    if (rows === this.rows && this.entries.length === rows.length) {
      // Another column over the same rows: the entries stay, with new keys
      // (and new metric keys for another kind).
      entries = this.entries;
      const otherKind = this.entriesKind !== this.ctx!.kind;
      for (const e of entries) {
        e.dead = false;
        if (otherKind) e.mkey = undefined;
        this.keyEntry(e);
      }
    } else {
      this.nextSeq = rows.length;
      entries = new Array(rows.length);
      for (let i = 0; i < rows.length; i++) entries[i] = this.entry(rows[i], i);
    }
    this.rows = rows;
    this.entries = entries;
    this.entriesKind = this.ctx!.kind;
    this.sorted = this.sortAll(entries);
    this.refilter();
  }

  // The entries sorted by cmp, without a comparison function for the
  // engine's sort to call a million times at 50,000 rows. The entries are in
  // input order (seq rises with the position), so a stable sort gives ties
  // their input order; it is done as a series of stable counting passes,
  // least significant digit first. Rows with single keys pass by the digits
  // of their packed pieces (whole numbers below 2^52); runs that tie in all
  // four pieces (texts alike in their first 32 characters) are then put in
  // order by cmp. Numbers pass by their rank among the distinct numbers.
  // Otherwise the passes go by the secondary and then the primary value,
  // each text ranked by the collator among the distinct texts.
  private sortAll(entries: Entry[]): Entry[] {
    const n = entries.length;
    if (n < 2) return entries.slice();
    const fns = this.fns!;
    const reversed = fns.reversed === true;
    let allFast = true;
    for (let i = 0; i < n && allFast; i++) allFast = entries[i].fast;
    let order: Int32Array = new Int32Array(n);
    for (let i = 0; i < n; i++) order[i] = i;
    const take = (o: Int32Array) => {
      const out: Entry[] = new Array(n);
      for (let i = 0; i < n; i++) out[i] = entries[o[i]];
      return out;
    };
    if (allFast && fns.number !== undefined) {
      const values = new Float64Array(n);
      for (let i = 0; i < n; i++) values[i] = entries[i].p1;
      const ranks = wholeNumberRanks(values, reversed) ?? numberRanks(values, reversed);
      return take(countingPass(order, ranks.rank, ranks.count));
    }
    if (allFast) {
      // Each piece as two whole numbers of 24 bits (the first piece's high
      // half also holds the lead), taken in digits of 12 bits.
      const halves: Int32Array[] = [];
      for (let k = 0; k < 8; k++) halves.push(new Int32Array(n));
      for (let i = 0; i < n; i++) {
        const e = entries[i];
        split(e.p1, halves[0], halves[1], i);
        split(e.p2, halves[2], halves[3], i);
        split(e.p3, halves[4], halves[5], i);
        split(e.p4, halves[6], halves[7], i);
      }
      for (let k = 7; k >= 0; k--) {
        const half = halves[k];
        let constant = true;
        for (let i = 1; i < n && constant; i++) constant = half[i] === half[0];
        if (constant) continue;
        order = digitPass(order, half, 0, 0xfff, reversed);
        order = digitPass(order, half, 12, k === 0 ? 0x3fff : 0xfff, reversed);
      }
      const out = take(order);
      this.settleRuns(out);
      return out;
    }
    if (fns.secondary) {
      const ranks = textRanks(entries, (e) => e.b as string, false);
      order = countingPass(order, ranks.rank, ranks.count);
    }
    const primary = fns.text
      ? textRanks(entries, (e) => e.a as string, reversed)
      : numberRanks(Float64Array.from(entries, (e) => e.a as number), reversed);
    return take(countingPass(order, primary.rank, primary.count));
  }

  // Puts runs of sorted entries that tie in all four key pieces in order by
  // the full comparison.
  private settleRuns(out: Entry[]): void {
    const same = (x: Entry, y: Entry) => x.p1 === y.p1 && x.p2 === y.p2 && x.p3 === y.p3 && x.p4 === y.p4;
    let start = 0;
    for (let i = 1; i <= out.length; i++) {
      if (i < out.length && same(out[i], out[start])) continue;
      if (i - start > 1) {
        const run = out.slice(start, i).sort(this.cmp);
        for (let k = 0; k < run.length; k++) out[start + k] = run[k];
      }
      start = i;
    }
  }

  // `before`: the needle `shown` was filtered with, when it still holds the
  // rows of `sorted` that contain it. A needle that contains it matches only
  // among those, so a typed-on filter searches the last result, not every row.
  private refilter(before?: string): void {
    const needle = this.needle;
    if (!needle) this.shown = this.sorted;
    else {
      const from = before !== undefined && needle.includes(before) ? this.shown : this.sorted;
      this.shown = from.filter((e) => e.hay.includes(needle));
    }
  }

  // Applies the difference between the known rows and `rows`; false when so
  // much changed that sorting anew is cheaper.
  private applyBatch(rows: readonly ResourceRow[]): boolean {
    const old = this.rows;
    const oldEntries = this.entries;
    const limit = Math.max(64, Math.floor(rows.length * MERGE_SHARE));
    const entries: Entry[] = new Array(rows.length);
    const removed: Entry[] = [];
    const added: Entry[] = [];
    let i = 0;
    let j = 0;
    // Rows in the known order keep their place in the input (and their seq);
    // a replaced row gets a new entry with the same seq.
    while (i < rows.length && j < old.length) {
      const row = rows[i];
      if (row === old[j]) {
        entries[i++] = oldEntries[j++];
      } else if (row.key === old[j].key) {
        const e = this.entry(row, oldEntries[j].seq);
        removed.push(oldEntries[j++]);
        added.push(e);
        entries[i++] = e;
      } else {
        // Not in the known order here: the known row is gone from this place.
        removed.push(oldEntries[j++]);
      }
      if (added.length + removed.length > 2 * limit) return false;
    }
    while (j < old.length) removed.push(oldEntries[j++]);
    // What is left is new, or moved: it comes after every known row.
    while (i < rows.length) {
      const e = this.entry(rows[i], this.nextSeq++);
      added.push(e);
      entries[i++] = e;
      if (added.length > limit) return false;
    }
    if (removed.length + added.length > 2 * limit) return false;
    this.rows = rows;
    this.entries = entries;
    if (removed.length === 0 && added.length === 0) return true;
    for (const e of removed) e.dead = true;
    added.sort(this.cmp);
    const separate = this.shown !== this.sorted;
    this.sorted = this.merge(this.sorted, added, "", removed);
    if (separate) this.shown = this.merge(this.shown, added, this.needle, removed);
    else this.refilter();
    return true;
  }

  // The live entries of `list` with the (sorted) `added` entries that match
  // the needle merged in. Each added entry finds its place by binary search,
  // since dead entries still hold their keys in order; the rest is copying.
  private merge(list: Entry[], added: Entry[], needle: string, removed: Entry[]): Entry[] {
    // The result is allocated at its size at once: at 50,000 rows a growing
    // array would leave several copies behind for the collector every batch.
    let size = list.length;
    for (const e of removed) if (!needle || e.hay.includes(needle)) size--;
    for (const e of added) if (!needle || e.hay.includes(needle)) size++;
    const out: Entry[] = new Array(size);
    let n = 0;
    let from = 0;
    for (const e of added) {
      if (needle && !e.hay.includes(needle)) continue;
      const at = this.lowerBound(list, e, from);
      for (let k = from; k < at; k++) if (!list[k].dead) out[n++] = list[k];
      out[n++] = e;
      from = at;
    }
    for (let k = from; k < list.length; k++) if (!list[k].dead) out[n++] = list[k];
    out.length = n;
    return out;
  }

  // The first position at or after `from` whose entry is not before `e`.
  private lowerBound(list: Entry[], e: Entry, from: number): number {
    let lo = from;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.cmp(list[mid], e) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}
