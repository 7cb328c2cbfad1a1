import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scriptedBridge, settle } from "../testing/scripted-bridge";
import {
  applyRowEvents,
  HEARTBEAT_INTERVAL_MS,
  LiveSubscription,
  rowMap,
  subscriptionIdentity,
  type SubscriptionView,
} from "./subscription";
import type { ResourceRow, RowEvent, SubMessage, Target } from "./types";

const row = (key: string, extra: Partial<ResourceRow> = {}): ResourceRow => ({
  key,
  name: key,
  namespace: "default",
  createdAt: null,
  status: "ok",
  reason: null,
  columns: {},
  ...extra,
});

const pods: Target = { context: "c1", gvk: { group: "", version: "v1", kind: "Pod" }, scope: { kind: "allNamespaces" } };

describe("subscription identity", () => {
  const inNs = (ns: string): Target => ({ ...pods, scope: { kind: "namespace", namespace: ns } });
  const cases: Array<[string, Target, Target, boolean]> = [
    ["an equal target in a new object", pods, structuredClone(pods), true],
    ["another namespace", inNs("a"), inNs("b"), false],
    ["one namespace against all", inNs("a"), pods, false],
    ["another context", pods, { ...pods, context: "c2" }, false],
    ["another kind", pods, { ...pods, gvk: { group: "", version: "v1", kind: "Service" } }, false],
    ["another group", pods, { ...pods, gvk: { group: "x.io", version: "v1", kind: "Pod" } }, false],
    ["another version", pods, { ...pods, gvk: { group: "", version: "v2", kind: "Pod" } }, false],
  ];
  it.each(cases)("%s", (_, a, b, same) => {
    expect(subscriptionIdentity(a) === subscriptionIdentity(b)).toBe(same);
  });

  it("reads context|group/version/kind|scope JSON", () => {
    expect(subscriptionIdentity({ ...pods, gvk: { group: "apps", version: "v1", kind: "Deployment" } })).toBe(
      'c1|apps/v1/Deployment|{"kind":"allNamespaces"}',
    );
  });
});

describe("row events", () => {
  const start = rowMap([row("a"), row("b"), row("c")]);
  const cases: Array<[string, RowEvent[], string[], Record<string, string>?]> = [
    ["reset then two applied leaves exactly those", [{ type: "reset" }, { type: "applied", row: row("a") }, { type: "applied", row: row("b") }], ["a", "b"]],
    ["a delete of an unknown key changes nothing", [{ type: "deleted", key: "zz" }], ["a", "b", "c"]],
    ["a replaced row keeps its place", [{ type: "applied", row: row("b", { name: "b2" }) }], ["a", "b", "c"], { b: "b2" }],
    ["a new row goes to the end", [{ type: "applied", row: row("d") }], ["a", "b", "c", "d"]],
    ["a deleted and re-applied row goes to the end", [{ type: "deleted", key: "a" }, { type: "applied", row: row("a") }], ["b", "c", "a"]],
    ["events apply in order", [{ type: "applied", row: row("d") }, { type: "reset" }], []],
  ];
  it.each(cases)("%s", (_, events, keys, names) => {
    const next = applyRowEvents(start, events);
    expect([...next.keys()]).toEqual(keys);
    for (const [k, n] of Object.entries(names ?? {})) expect(next.get(k)?.name).toBe(n);
    // The map it started from is untouched.
    expect([...start.keys()]).toEqual(["a", "b", "c"]);
  });
});

describe("row maps across many messages", () => {
  // Plain copies per message are the reference: every map must read as its
  // copy does, whenever it is read, also after later messages, after maps
  // branched off older ones, and across checkpoints of the shared rows.
  function plain(rows: Map<string, ResourceRow>, events: readonly RowEvent[]): Map<string, ResourceRow> {
    const next = new Map(rows);
    for (const e of events) {
      if (e.type === "reset") next.clear();
      else if (e.type === "applied") next.set(e.row.key, e.row);
      else next.delete(e.key);
    }
    return next;
  }
  const entries = (m: ReadonlyMap<string, ResourceRow>) => [...m].map(([k, r]) => `${k}=${r.name}`);

  it.each([1, 2, 3])("every map reads as its own copy (seed %i)", (seed) => {
    let s = seed;
    const rnd = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
    const initial = Array.from({ length: 40 }, (_, i) => row(`k${i}`));
    const copies: Map<string, ResourceRow>[] = [plain(new Map(), initial.map((r) => ({ type: "applied", row: r })))];
    const maps = [rowMap(initial)];
    let generation = 0;
    for (let step = 0; step < 400; step++) {
      // Mostly the newest map goes on, as a subscription does; sometimes an
      // older one.
      const from = rnd() < 0.9 ? maps.length - 1 : Math.floor(rnd() * maps.length);
      const events: RowEvent[] = [];
      const n = 1 + Math.floor(rnd() * 12);
      for (let j = 0; j < n; j++) {
        const k = `k${Math.floor(rnd() * 60)}`;
        const op = rnd();
        if (op < 0.7) events.push({ type: "applied", row: row(k, { name: `${k}-g${++generation}` }) });
        else if (op < 0.995) events.push({ type: "deleted", key: k });
        else events.push({ type: "reset" });
      }
      copies.push(plain(copies[from], events));
      maps.push(applyRowEvents(maps[from], events));
      // An older map read now, some for the first time.
      const old = Math.floor(rnd() * maps.length);
      expect(entries(maps[old]), `seed ${seed} step ${step} map ${old}`).toEqual(entries(copies[old]));
    }
    for (let i = maps.length - 1; i >= 0; i--) {
      expect(entries(maps[i]), `map ${i}`).toEqual(entries(copies[i]));
      expect(maps[i].size).toBe(copies[i].size);
      expect(maps[i].get("k3")).toBe(copies[i].get("k3"));
    }
  });
});

describe("LiveSubscription", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(active = true) {
    const b = scriptedBridge();
    const views: SubscriptionView[] = [];
    const sub = new LiveSubscription(
      pods,
      {
        cluster: b.commands.cluster,
        newChannel: () => b.newChannel<SubMessage>(),
        leaseGoneText: () => "lease gone",
      },
      (v) => views.push(v),
      active,
    );
    sub.start();
    const subscribe = b.calls("subscribe")[0];
    const channel = subscribe.args.channel;
    const last = () => views[views.length - 1];
    const keys = () => [...last().rows.keys()];
    return { b, sub, subscribe, channel, views, last, keys };
  }

  it("starts empty and loading, subscribes with the target and a channel, then shows the answer", async () => {
    const { b, subscribe, last, keys } = setup();
    expect(last()).toEqual({ rows: new Map(), status: { state: "loading" }, error: null, lease: "pending" });
    expect(subscribe.args.target).toEqual(pods);
    expect(subscribe.args.channel).toMatch(/^__CHANNEL__:\d+$/);
    b.answer(subscribe, { lease: 7, snapshot: [row("x"), row("y")], status: { state: "ready" } });
    await settle();
    expect(keys()).toEqual(["x", "y"]);
    expect(last().status).toEqual({ state: "ready" });
  });

  it("overwrites messages that came before the answer with the answer's snapshot and status", async () => {
    const { b, subscribe, channel, last, keys } = setup();
    b.push(channel, { kind: "rows", events: [{ type: "applied", row: row("early") }] });
    b.push(channel, { kind: "status", status: { state: "degraded", message: "m" } });
    expect(keys()).toEqual(["early"]);
    b.answer(subscribe, { lease: 1, snapshot: [row("s")], status: { state: "ready" } });
    await settle();
    expect(keys()).toEqual(["s"]);
    expect(last().status).toEqual({ state: "ready" });
  });

  it("applies each channel message with exactly one published update", async () => {
    const { b, subscribe, channel, views, keys, last } = setup();
    b.answer(subscribe, { lease: 1, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    const cases: Array<[SubMessage, string[]]> = [
      [{ kind: "rows", events: [{ type: "applied", row: row("b") }, { type: "applied", row: row("c") }, { type: "deleted", key: "a" }] }, ["b", "c"]],
      [{ kind: "resync", rows: [row("z"), row("b")] }, ["z", "b"]],
      [{ kind: "status", status: { state: "forbidden", message: "no" } }, ["z", "b"]],
    ];
    for (const [message, expected] of cases) {
      const before = views.length;
      b.push(channel, message);
      expect(views.length - before).toBe(1);
      expect(keys()).toEqual(expected);
    }
    expect(last().status).toEqual({ state: "forbidden", message: "no" });
  });

  it("a failed subscribe shows the back end's text and keeps rows and status", async () => {
    const { b, subscribe, channel, last, keys } = setup();
    b.push(channel, { kind: "rows", events: [{ type: "applied", row: row("kept") }] });
    b.fail(subscribe, "verbindung abgelehnt");
    await settle();
    expect(last().error).toBe("verbindung abgelehnt");
    expect(keys()).toEqual(["kept"]);
    expect(last().status).toEqual({ state: "loading" });
  });

  it("hidden while rows change, shown again: exactly one snapshot, whose answer replaces the rows", async () => {
    const { b, sub, subscribe, channel, keys } = setup();
    b.answer(subscribe, { lease: 3, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    sub.setActive(false);
    b.push(channel, { kind: "rows", events: [{ type: "applied", row: row("b") }] });
    b.push(channel, { kind: "resync", rows: [row("c")] });
    expect(keys()).toEqual(["a"]);
    sub.setActive(true);
    sub.setActive(true);
    const snapshots = b.calls("snapshot");
    expect(snapshots).toHaveLength(1);
    expect(snapshots[0].args).toEqual({ target: pods });
    b.answer(snapshots[0], [row("c"), row("b")]);
    await settle();
    expect(keys()).toEqual(["c", "b"]);
    // Caught up: hiding and showing without missed rows asks nothing.
    sub.setActive(false);
    sub.setActive(true);
    expect(b.calls("snapshot")).toHaveLength(1);
  });

  it("hidden while only the status changes: the new status shows and nothing is called", async () => {
    const { b, sub, subscribe, channel, last } = setup();
    b.answer(subscribe, { lease: 3, snapshot: [], status: { state: "ready" } });
    await settle();
    sub.setActive(false);
    b.push(channel, { kind: "status", status: { state: "degraded", message: "cut off" } });
    expect(last().status).toEqual({ state: "degraded", message: "cut off" });
    sub.setActive(true);
    expect(b.calls("snapshot")).toHaveLength(0);
  });

  it("a subscription started hidden drops rows and catches up when shown", async () => {
    const { b, sub, subscribe, channel, keys } = setup(false);
    b.answer(subscribe, { lease: 2, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    expect(keys()).toEqual(["a"]);
    b.push(channel, { kind: "rows", events: [{ type: "deleted", key: "a" }] });
    expect(keys()).toEqual(["a"]);
    sub.setActive(true);
    expect(b.calls("snapshot")).toHaveLength(1);
  });

  it("a failed catch-up snapshot shows its text and keeps the rows", async () => {
    const { b, sub, subscribe, channel, keys, last } = setup();
    b.answer(subscribe, { lease: 3, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    sub.setActive(false);
    b.push(channel, { kind: "rows", events: [{ type: "applied", row: row("b") }] });
    sub.setActive(true);
    b.fail(b.calls("snapshot")[0], "unbekannter Context: c1");
    await settle();
    expect(last().error).toBe("unbekannter Context: c1");
    expect(keys()).toEqual(["a"]);
  });

  it("closed before the answer arrives: exactly one unsubscribe, with that answer's lease", async () => {
    const { b, sub, subscribe, views } = setup();
    sub.end();
    expect(b.calls("unsubscribe")).toHaveLength(0);
    const published = views.length;
    b.answer(subscribe, { lease: 42, snapshot: [row("late")], status: { state: "ready" } });
    await settle();
    const un = b.calls("unsubscribe");
    expect(un.map((c) => c.args)).toEqual([{ context: "c1", lease: 42 }]);
    expect(views.length).toBe(published);
    sub.end();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS * 3);
    expect(b.calls("unsubscribe")).toHaveLength(1);
    expect(b.calls("heartbeat")).toHaveLength(0);
  });

  it("ending gives the lease back once, stops the heartbeat and ignores later messages", async () => {
    const { b, sub, subscribe, channel, views } = setup();
    b.answer(subscribe, { lease: 9, snapshot: [], status: { state: "ready" } });
    await settle();
    sub.end();
    sub.end();
    expect(b.calls("unsubscribe").map((c) => c.args)).toEqual([{ context: "c1", lease: 9 }]);
    const published = views.length;
    b.push(channel, { kind: "rows", events: [{ type: "applied", row: row("after") }] });
    b.push(channel, { kind: "status", status: { state: "degraded", message: "x" } });
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS * 2);
    expect(views.length).toBe(published);
    expect(b.calls("heartbeat")).toHaveLength(0);
  });

  it("renews its lease every 20 s; an answer naming it shows the lost-lease text and never resubscribes", async () => {
    const { b, subscribe, last, keys } = setup();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS);
    // No lease known yet: nothing to renew.
    expect(b.calls("heartbeat")).toHaveLength(0);
    b.answer(subscribe, { lease: 5, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS - 1);
    expect(b.calls("heartbeat")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const [first] = b.calls("heartbeat");
    expect(first.args).toEqual({ context: "c1", leases: [5] });
    b.answer(first, []);
    await settle();
    expect(last().error).toBeNull();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS);
    const second = b.calls("heartbeat")[1];
    b.answer(second, [5]);
    await settle();
    expect(last().error).toBe("lease gone");
    expect(last().lease).toBe("gone");
    expect(keys()).toEqual(["a"]);
    expect(last().status).toEqual({ state: "ready" });
    expect(b.calls("subscribe")).toHaveLength(1);
  });

  it("the lease is pending until the answer with the first snapshot is applied, even after a ready status", async () => {
    const { b, subscribe, channel, last, keys } = setup();
    b.push(channel, { kind: "status", status: { state: "ready" } });
    expect(last().status).toEqual({ state: "ready" });
    expect(last().lease).toBe("pending");
    b.answer(subscribe, { lease: 4, snapshot: [row("a")], status: { state: "ready" } });
    await settle();
    expect(last().lease).toBe("held");
    expect(keys()).toEqual(["a"]);
  });

  it("a failed heartbeat changes nothing", async () => {
    const { b, subscribe, views } = setup();
    b.answer(subscribe, { lease: 5, snapshot: [], status: { state: "ready" } });
    await settle();
    const published = views.length;
    await vi.advanceTimersByTimeAsync(HEARTBEAT_INTERVAL_MS);
    b.fail(b.calls("heartbeat")[0], "weg");
    await settle();
    expect(views.length).toBe(published);
  });
});
