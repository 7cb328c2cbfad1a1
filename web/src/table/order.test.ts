import { describe, expect, it } from "vitest";
import type { ResourceRow, RowStatus } from "../live/types";
import { tableLayout } from "./columns";
import { compareRows, RowIndex, visibleRows, type SortContext, type SortState } from "./order";

const row = (name: string, extra: Partial<ResourceRow> = {}): ResourceRow => ({
  key: extra.key ?? `uid-${name}-${extra.namespace ?? ""}`,
  name,
  namespace: null,
  createdAt: null,
  status: "ok",
  reason: null,
  columns: {},
  ...extra,
});

const podCtx = (metrics: SortContext["metrics"] = null): SortContext => ({
  kind: "Pod",
  metrics,
  columns: tableLayout({ kind: "Pod", showNamespace: true, metrics: metrics != null, actions: false }).columns,
});

const names = (rows: ResourceRow[]) => rows.map((r) => r.name);

describe("visible rows", () => {
  it("filters on name, namespace or reason, trimmed and case-blind", () => {
    const rows = [
      row("coredns-1", { namespace: "kube-system" }),
      row("web", { namespace: "shop" }),
      row("db", { namespace: "shop", reason: "CrashLoopBackOff" }),
      row("Kube-proxy-x", { namespace: "default" }),
    ];
    const shown = (f: string) => names(visibleRows(rows, f, { key: "name", desc: false }, podCtx()));
    expect(shown("  KUBE ")).toEqual(["coredns-1", "Kube-proxy-x"]);
    expect(shown("crashloop")).toEqual(["db"]);
    expect(shown("   ")).toEqual(["coredns-1", "db", "Kube-proxy-x", "web"]);
  });

  const cases: Array<[string, SortState, ResourceRow[], string[]]> = [
    [
      "status: error, warning, unknown, ok, then name",
      { key: "status", desc: false },
      [
        row("b-ok"),
        row("z-err", { status: "error" }),
        row("a-unknown", { status: "unknown" }),
        row("a-ok"),
        row("warn", { status: "warning" }),
        row("a-err", { status: "error" }),
      ],
      ["a-err", "z-err", "warn", "a-unknown", "a-ok", "b-ok"],
    ],
    [
      "age ascending is youngest first, a missing time last",
      { key: "age", desc: false },
      [
        row("old", { createdAt: "2020-01-01T00:00:00Z" }),
        row("none"),
        row("young", { createdAt: "2026-05-01T10:00:00Z" }),
        row("mid", { createdAt: "2024-03-01T00:00:00Z" }),
      ],
      ["young", "mid", "old", "none"],
    ],
    [
      "age descending is the whole list reversed",
      { key: "age", desc: true },
      [row("old", { createdAt: "2020-01-01T00:00:00Z" }), row("none"), row("young", { createdAt: "2026-05-01T10:00:00Z" })],
      ["none", "old", "young"],
    ],
    [
      "a numeric column takes \u201c—\u201d and missing as 0",
      { key: "restarts", desc: false },
      [
        row("three", { columns: { restarts: "3" } }),
        row("dash", { columns: { restarts: "—" } }),
        row("ten", { columns: { restarts: "10" } }),
        row("missing"),
        row("minus", { columns: { restarts: "-1" } }),
      ],
      ["minus", "dash", "missing", "three", "ten"],
    ],
    [
      "a text column compares as text (\u201c10\u201d before \u201c9\u201d)",
      { key: "ready", desc: false },
      [row("a", { columns: { ready: "9/9" } }), row("b", { columns: { ready: "10/10" } }), row("c")],
      ["c", "b", "a"],
    ],
    [
      "namespace then name; none counts as empty",
      { key: "namespace", desc: false },
      [row("b", { namespace: "x" }), row("a", { namespace: "x" }), row("c"), row("a", { namespace: "b" })],
      ["c", "a", "a", "b"],
    ],
    [
      "ties keep input order ascending and reverse descending",
      { key: "__reason", desc: true },
      [row("first", { reason: "Same" }), row("second", { reason: "Same" }), row("third")],
      ["second", "first", "third"],
    ],
    [
      "names compare locale-aware, not by code unit",
      { key: "name", desc: false },
      [row("b"), row("B"), row("a"), row("Ä")],
      ["a", "Ä", "b", "B"],
    ],
  ];
  it.each(cases)("%s", (_label, sort, rows, expected) => {
    expect(names(visibleRows(rows, "", sort, podCtx()))).toEqual(expected);
  });

  it("sorts cpu and memory by the metric value, -1 without a sample", () => {
    const rows = [row("big", { namespace: "a" }), row("none", { namespace: "a" }), row("small", { namespace: "a" })];
    const metrics = { "pod/a/big": { cpuMillis: 900, memoryBytes: 1 }, "pod/a/small": { cpuMillis: 0, memoryBytes: 5 } };
    expect(names(visibleRows(rows, "", { key: "cpu", desc: false }, podCtx(metrics)))).toEqual(["none", "small", "big"]);
    expect(names(visibleRows(rows, "", { key: "memory", desc: true }, podCtx(metrics)))).toEqual(["small", "big", "none"]);
  });

  it("reads Node metrics by node name", () => {
    const ctx: SortContext = { kind: "Node", metrics: { "node/n1": { cpuMillis: 5, memoryBytes: 0 } }, columns: [] };
    const cmp = compareRows("cpu", ctx);
    expect(cmp(row("n1"), row("n2"))).toBeGreaterThan(0);
  });
});

// Rows as a subscription holds them: a map in insertion order, a replaced
// row keeping its place.
class Store {
  map = new Map<string, ResourceRow>();
  rows(): ResourceRow[] {
    return [...this.map.values()];
  }
}

function makeRandom(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("row index", () => {
  const STATUSES: RowStatus[] = ["ok", "warning", "error", "unknown"];
  const SORT_KEYS = ["status", "name", "namespace", "age", "cpu", "memory", "__reason", "restarts", "ready", "oom"];
  const FILTERS = ["", "a", "  NS-1 ", "oops", "zz"];

  // Texts with characters outside the packed keys, and texts of key
  // characters only (sorted by their packed digits), some alike in their
  // first 32 characters.
  const LONG = "deployment-with-a-rather-long-name-";
  const FLAVOURS = {
    mixed: { names: ["a", "b", "Ab", "ä", "c-1", "c-10"], reasons: [null, "Oops", "Back-off"] },
    keyed: { names: ["a", "b", "c-1", "c-10", "a.b", `${LONG}1`, `${LONG}10`, `${LONG}2`, LONG], reasons: [null, "oops", "back-off"] },
  };

  it.each(Object.entries(FLAVOURS))("keeps the order of the plain stable sort through random batches, sorts and filters (%s texts)", (_flavour, texts) => {
    for (let seed = 1; seed <= 40; seed++) {
      const rnd = makeRandom(seed);
      const pick = <T,>(xs: readonly T[]) => xs[Math.floor(rnd() * xs.length)];
      // Few distinct values, so ties are common.
      const randomRow = (key: string): ResourceRow =>
        row(pick(texts.names), {
          key,
          namespace: pick([null, "ns-1", "ns-2"]),
          status: pick(STATUSES),
          reason: pick(texts.reasons),
          createdAt: pick([null, "2024-01-01T00:00:00Z", "2025-06-01T00:00:00Z", "2025-06-01T00:00:00.5Z"]),
          columns: rnd() < 0.2 ? {} : { restarts: pick(["0", "2", "—", "12", "1.5", "-3", "1e12"]), ready: pick(["1/1", "0/1", "10/10"]) },
        });
      const store = new Store();
      let nextKey = 0;
      for (let i = 0; i < 30; i++) store.map.set(`k${nextKey}`, randomRow(`k${nextKey++}`));
      let metrics: SortContext["metrics"] = {};
      const index = new RowIndex();
      let sort: SortState = { key: "status", desc: false };
      let filter = "";
      let ctx = podCtx(metrics);
      for (let step = 0; step < 60; step++) {
        const r = rnd();
        if (r < 0.6) {
          // A batch: replacements, additions, deletions.
          const n = 1 + Math.floor(rnd() * 6);
          for (let j = 0; j < n; j++) {
            const keys = [...store.map.keys()];
            const op = rnd();
            if (op < 0.5 && keys.length) {
              const k = pick(keys);
              store.map.set(k, randomRow(k));
            } else if (op < 0.75 || !keys.length) {
              store.map.set(`k${nextKey}`, randomRow(`k${nextKey++}`));
            } else {
              store.map.delete(pick(keys));
            }
          }
        } else if (r < 0.65) {
          // A resync with another order.
          const all = store.rows().reverse();
          store.map = new Map(all.map((x) => [x.key, x]));
        } else if (r < 0.7) {
          // Deleted and added again in one batch: the row moves to the end.
          const keys = [...store.map.keys()];
          if (keys.length) {
            const k = pick(keys);
            const old = store.map.get(k)!;
            store.map.delete(k);
            store.map.set(k, { ...old });
          }
        } else if (r < 0.8) {
          sort = rnd() < 0.5 ? { ...sort, desc: !sort.desc } : { key: pick(SORT_KEYS), desc: rnd() < 0.5 };
        } else if (r < 0.85) {
          filter = pick(FILTERS);
        } else if (r < 0.9) {
          // Typed on or taken back by a character.
          filter = rnd() < 0.6 ? filter + pick(["a", "-", "1", "n", "s", "o"]) : filter.slice(0, -1);
        } else {
          const next: Record<string, { cpuMillis: number; memoryBytes: number }> = {};
          metrics = next;
          for (const x of store.rows()) if (rnd() < 0.7) next[`pod/${x.namespace ?? ""}/${x.name}`] = { cpuMillis: Math.floor(rnd() * 4), memoryBytes: Math.floor(rnd() * 4) };
          ctx = podCtx(metrics);
        }
        const rows = store.rows();
        const expected = visibleRows(rows, filter, sort, ctx).map((x) => x.key);
        const got = index.update(rows, filter, sort, ctx).toArray().map((x) => x.key);
        expect(got, `seed ${seed} step ${step}`).toEqual(expected);
      }
    }
  });

  it("applies a small batch without sorting everything again", () => {
    const store = new Store();
    for (let i = 0; i < 200; i++) store.map.set(`k${i}`, row(`n${i % 17}`, { key: `k${i}` }));
    const index = new RowIndex();
    const sort = { key: "name", desc: false };
    const ctx = podCtx();
    index.update(store.rows(), "", sort, ctx);
    expect(index.lastUpdate).toBe("full");
    store.map.set("k5", row("n0", { key: "k5" }));
    store.map.delete("k9");
    store.map.set("new", row("n3", { key: "new" }));
    const shown = index.update(store.rows(), "", sort, ctx);
    expect(index.lastUpdate).toBe("batch");
    expect(shown.toArray().map((r) => r.key)).toEqual(visibleRows(store.rows(), "", sort, ctx).map((r) => r.key));
    // The window reads rows by position in either direction.
    const desc = index.update(store.rows(), "", { key: "name", desc: true }, ctx);
    expect(desc.at(0)).toBe(shown.at(shown.length - 1));
  });
});

describe("row index filter", () => {
  it("searches the last result for a typed-on filter and all rows for a shorter one, across changed rows", () => {
    const store = new Store();
    for (const [i, name] of ["web-1", "db", "web-2", "api", "webhook"].entries()) store.map.set(`k${i}`, row(name, { key: `k${i}` }));
    const index = new RowIndex();
    const sort = { key: "name", desc: false };
    const ctx = podCtx();
    // The same list until a batch changes it, as the subscription hook hands it.
    let rows = store.rows();
    const step = (filter: string, lastUpdate: RowIndex["lastUpdate"]) => {
      const got = names(index.update(rows, filter, sort, ctx).toArray());
      expect(index.lastUpdate, filter).toBe(lastUpdate);
      expect(got, filter).toEqual(names(visibleRows(rows, filter, sort, ctx)));
      return got;
    };
    step("", "full");
    expect(step("we", "filter")).toEqual(["web-1", "web-2", "webhook"]);
    // Rows replaced between keystrokes: one comes to match, one stops.
    store.map.set("k1", row("web-db", { key: "k1" }));
    store.map.set("k2", row("api-2", { key: "k2" }));
    rows = store.rows();
    expect(step("we", "batch")).toEqual(["web-1", "web-db", "webhook"]);
    expect(step("web-", "filter")).toEqual(["web-1", "web-db"]);
    expect(step("web-d", "filter")).toEqual(["web-db"]);
    // Taken back: rows the narrower filter dropped come back.
    expect(step("web", "filter")).toEqual(["web-1", "web-db", "webhook"]);
    expect(step("i", "filter")).toEqual(["api", "api-2"]);
    expect(step("", "filter")).toEqual(["api", "api-2", "web-1", "web-db", "webhook"]);
  });
});

describe("row index keys", () => {
  it("orders long and mixed texts exactly as the collator does", () => {
    const rnd = makeRandom(7);
    const chars = "-./0123456789abcdefghijklmnopqrstuvwxyz";
    const pick = <T,>(xs: readonly T[]) => xs[Math.floor(rnd() * xs.length)];
    const text = (n: number) => Array.from({ length: n }, () => chars[Math.floor(rnd() * chars.length)]).join("");
    // Shared 32- and 40-character prefixes, so the packed keys tie and the
    // full comparison decides; some texts outside the key characters.
    const prefix = text(40);
    const names = Array.from({ length: 300 }, () => {
      const r = rnd();
      if (r < 0.3) return prefix.slice(0, 32 + Math.floor(rnd() * 9)) + text(Math.floor(rnd() * 3));
      if (r < 0.4) return text(3).toUpperCase() + text(2);
      if (r < 0.45) return `é${text(4)}`;
      // A control character the collator ignores (the separator of
      // two-part keys), among texts that share its prefix.
      if (r < 0.5) return pick(["ab\u0001cd", "ab-x", "abz", "ab", "abc", "ab\u0001"]);
      return text(1 + Math.floor(rnd() * 12));
    });
    const stamps = ["2026-01-01T00:00:00Z", "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00.55Z", "2026-01-01T00:00:01Z", "yesterday", "", "2025-12-31T23:59:59Z"];
    const rows = names.map((name, i) =>
      row(name, {
        key: `k${i}`,
        namespace: rnd() < 0.2 ? null : rnd() < 0.5 ? prefix.slice(0, 20) : text(2),
        status: (["ok", "error", "warning", "unknown"] as const)[i % 4],
        createdAt: stamps[i % stamps.length] || null,
        reason: rnd() < 0.5 ? null : text(5),
        columns: { ready: rnd() < 0.5 ? "1/1" : "0/1" },
      }),
    );
    const ctx = podCtx();
    for (const key of ["status", "name", "namespace", "age", "__reason", "ready"]) {
      for (const desc of [false, true]) {
        const index = new RowIndex();
        const got = index.update(rows, "", { key, desc }, ctx).toArray().map((r) => r.key);
        expect(got, `${key} ${desc ? "desc" : "asc"}`).toEqual(visibleRows(rows, "", { key, desc }, ctx).map((r) => r.key));
      }
    }
  });
});

describe("row index across kinds", () => {
  it("reads the metrics of the new kind when the same rows are shown as another kind", () => {
    const rows = [row("a", { namespace: "x" }), row("b", { namespace: "x" }), row("c", { namespace: "x" })];
    const metrics = {
      "pod/x/a": { cpuMillis: 3, memoryBytes: 0 },
      "pod/x/b": { cpuMillis: 1, memoryBytes: 0 },
      "node/c": { cpuMillis: 9, memoryBytes: 0 },
      "node/a": { cpuMillis: 0, memoryBytes: 0 },
    };
    const index = new RowIndex();
    const sort = { key: "cpu", desc: false };
    const pod: SortContext = { kind: "Pod", metrics, columns: [] };
    const node: SortContext = { kind: "Node", metrics, columns: [] };
    expect(names(index.update(rows, "", sort, pod).toArray())).toEqual(["c", "b", "a"]);
    expect(names(index.update(rows, "", sort, node).toArray())).toEqual(names(visibleRows(rows, "", sort, node)));
    expect(names(index.update(rows, "", sort, node).toArray())).toEqual(["b", "a", "c"]);
  });
});
