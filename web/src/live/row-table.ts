// The rows of a subscription as a series of read-only maps, one per message,
// without copying 50,000 entries for every message. Copying a map of that
// size takes tens of milliseconds and leaves megabytes for the collector ten
// times a second; instead the newest map of a series reads a shared map that
// the next message changes in place, and a map that is no longer the newest
// rebuilds its own contents, once, when it is read again: from the rows at
// the last checkpoint and the messages applied after it. A checkpoint (the
// rows as two plain lists) is taken when the messages since the last one
// hold more events than a quarter of the rows, so a rebuild replays little,
// and only maps still referenced keep their checkpoint alive. Every map of
// the series reads exactly as a copy made at its message would; only an
// iterator of the newest map, held across the next message, would see that
// message (every caller reads its rows at once). Free of React.
import type { ResourceRow, RowEvent } from "./types";

// The rows at a checkpoint and the batches applied since, in order.
interface Segment {
  keys: readonly string[];
  rows: readonly ResourceRow[];
  batches: (readonly RowEvent[])[];
  events: number;
}

// The map the newest table reads, and which table that is.
interface Shared {
  map: Map<string, ResourceRow>;
  newest: RowTable;
  segment: Segment;
}

// Fewer events than this never take a checkpoint.
const MIN_EVENTS = 64;

function applyTo(map: Map<string, ResourceRow>, events: readonly RowEvent[]): void {
  for (const e of events) {
    if (e.type === "reset") map.clear();
    else if (e.type === "applied") map.set(e.row.key, e.row);
    else if (e.type === "deleted") map.delete(e.key);
  }
}

function checkpoint(map: ReadonlyMap<string, ResourceRow>): Segment {
  return { keys: [...map.keys()], rows: [...map.values()], batches: [], events: 0 };
}

export class RowTable implements ReadonlyMap<string, ResourceRow> {
  #shared: Shared | null;
  #segment: Segment;
  // How many batches of the segment this table holds.
  #count: number;
  // The own contents, once this table is no longer the newest and was read.
  #own: Map<string, ResourceRow> | null = null;

  private constructor(shared: Shared, segment: Segment, count: number) {
    this.#shared = shared;
    this.#segment = segment;
    this.#count = count;
    shared.newest = this;
  }

  // A table of the given rows, a later row taking the place of an earlier
  // one with the same key.
  static of(rows: readonly ResourceRow[]): RowTable {
    const map = new Map<string, ResourceRow>();
    for (const r of rows) map.set(r.key, r);
    return RowTable.#start(map);
  }

  static #start(map: Map<string, ResourceRow>): RowTable {
    const segment = checkpoint(map);
    const shared = { map, segment } as Shared;
    return new RowTable(shared, segment, 0);
  }

  // The table after one batch; this table keeps reading as before.
  static apply(rows: ReadonlyMap<string, ResourceRow>, events: readonly RowEvent[]): RowTable {
    let shared: Shared;
    if (rows instanceof RowTable && rows.#shared !== null && rows.#shared.newest === rows) shared = rows.#shared;
    else {
      // Not the newest of its series (or a plain map): a series of its own.
      const start = RowTable.#start(new Map(rows));
      shared = start.#shared!;
    }
    applyTo(shared.map, events);
    let segment = shared.segment;
    if (segment.events + events.length > Math.max(MIN_EVENTS, shared.map.size / 4)) {
      segment = checkpoint(shared.map);
      shared.segment = segment;
    } else {
      segment.batches.push(events);
      segment.events += events.length;
    }
    return new RowTable(shared, segment, segment.batches.length);
  }

  #map(): Map<string, ResourceRow> {
    if (this.#own !== null) return this.#own;
    const shared = this.#shared!;
    if (shared.newest === this) return shared.map;
    const segment = this.#segment;
    const own = new Map<string, ResourceRow>();
    for (let i = 0; i < segment.keys.length; i++) own.set(segment.keys[i], segment.rows[i]);
    for (let b = 0; b < this.#count; b++) applyTo(own, segment.batches[b]);
    this.#own = own;
    this.#shared = null;
    return own;
  }

  get size(): number {
    return this.#map().size;
  }
  get(key: string): ResourceRow | undefined {
    return this.#map().get(key);
  }
  has(key: string): boolean {
    return this.#map().has(key);
  }
  forEach(fn: (row: ResourceRow, key: string, map: ReadonlyMap<string, ResourceRow>) => void, thisArg?: unknown): void {
    this.#map().forEach((row, key) => fn.call(thisArg, row, key, this));
  }
  // The iterators read the contents as they are while iterated: callers read
  // them at once, before the next message.
  keys() {
    return this.#map().keys();
  }
  values() {
    return this.#map().values();
  }
  entries() {
    return this.#map().entries();
  }
  [Symbol.iterator]() {
    return this.#map()[Symbol.iterator]();
  }
}
