// The real resource table fed by the real subscription hook: row batches go
// in as the back end's channel frames through the page's bridge (over a
// scripted transport), and window.tableBench measures what the page does
// with them.
import { createRoot } from "react-dom/client";
import "./page.css";
import { I18nProvider } from "../../../web/src/i18n";
import { LiveDepsProvider } from "../../../web/src/live/deps";
import { useSubscription } from "../../../web/src/live/use-subscription";
import { ResourceTable } from "../../../web/src/table/ResourceTable";
import { scriptedBridge } from "../../../web/src/testing/scripted-bridge";
import type { ResourceRow, Target } from "../../../web/src/live/types";

const bridge = scriptedBridge();
const TARGET: Target = { context: "bench", gvk: { group: "", version: "v1", kind: "Pod" }, scope: { kind: "allNamespaces" } };
const NAMESPACES = ["default", "kube-system", "shop", "payments", "monitoring", "ingress", "batch", "data"];
const STATUSES = ["ok", "ok", "ok", "ok", "ok", "warning", "error", "unknown"] as const;
const REASONS = ["CrashLoopBackOff", "ImagePullBackOff", "OOMKilled", "Pending"];

let seed = 12345;
const rnd = () => {
  seed = (seed * 1664525 + 1013904223) >>> 0;
  return seed / 2 ** 32;
};
const pick = <T,>(xs: readonly T[]) => xs[Math.floor(rnd() * xs.length)];

function makeRow(i: number, generation: number): ResourceRow {
  const status = pick(STATUSES);
  const ns = NAMESPACES[i % NAMESPACES.length];
  return {
    key: `0b5e${i.toString(16).padStart(8, "0")}-uid`,
    name: `${pick(["web", "api", "worker", "db", "cache", "job"])}-${(i * 2654435761 % 1e9).toString(36)}-${i}`,
    namespace: ns,
    createdAt: new Date(Date.UTC(2026, 0, 1) + ((i * 7919) % 8_000_000) * 1000).toISOString().replace(".000Z", "Z"),
    status,
    reason: status === "ok" ? null : pick(REASONS),
    columns: {
      ready: `${status === "ok" ? 1 : 0}/1`,
      restarts: String((i + generation) % 13),
      oom: String(generation % 3),
      qos: pick(["Burstable", "BestEffort", "Guaranteed"]),
      node: `node-${i % 40}`,
      cpuRequest: "100",
      cpuLimit: "1000",
      memRequest: String(128 * 1024 * 1024),
      memLimit: String(512 * 1024 * 1024),
    },
  };
}

const metrics: Record<string, { cpuMillis: number; memoryBytes: number }> = {};

function Scene() {
  const { rows, status, error } = useSubscription(TARGET);
  return (
    <I18nProvider lang="de">
      <div style={{ height: "100vh", width: "100%" }}>
        <ResourceTable
          rows={rows}
          kind="Pod"
          gvk={TARGET.gvk}
          context="bench"
          status={status}
          error={error}
          metrics={metrics}
          onSelect={() => {}}
          onEdit={() => {}}
          onCommand={() => {}}
        />
      </div>
    </I18nProvider>
  );
}

// After the next frame has been painted.
const painted = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

// The work a change causes, without the wait for the display's next frame:
// React renders an update of the hook or of the table in one task of its
// scheduler (a blocking lane is never sliced), which it queues from a
// microtask of the update; the message posted here waits for the microtasks
// queued before it, so it comes after that task. After it, style and layout
// are forced. So the time covers applying the batch, filtering, sorting,
// rendering, committing and layout.
async function settled(): Promise<void> {
  await Promise.resolve();
  await new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      void document.body.offsetHeight;
      resolve();
    };
    channel.port2.postMessage(0);
  });
}
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const longTasks: number[] = [];
// Every long task since the page started, for the measurements that pick
// theirs by start time.
const allLongTasks: { start: number; duration: number }[] = [];
let observing = false;
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    allLongTasks.push({ start: e.startTime, duration: e.duration });
    if (observing) longTasks.push(e.duration);
  }
}).observe({ type: "longtask", buffered: false });

let size = 0;
let channel: unknown = null;
const generation = new Map<number, number>();

function rowsShown() {
  return document.querySelectorAll('[role="row"][data-key]').length;
}
function visibleRows() {
  const body = document.querySelector('[data-slot="table-body"]') as HTMLElement;
  return Math.ceil(body.clientHeight / 28);
}

Object.defineProperty(window, "tableBench", {
  value: {
    // Subscribes with n rows as the first snapshot; resolves once they show.
    async load(n: number) {
      size = n;
      const rows: ResourceRow[] = [];
      for (let i = 0; i < n; i++) {
        rows.push(makeRow(i, 0));
        metrics[`pod/${rows[i].namespace}/${rows[i].name}`] = { cpuMillis: Math.floor(rnd() * 1200), memoryBytes: Math.floor(rnd() * 600 * 1024 * 1024) };
      }
      while (bridge.calls("subscribe").length === 0) await sleep(5);
      const call = bridge.calls("subscribe")[0];
      channel = call.args.channel;
      const t0 = performance.now();
      bridge.answer(call, { lease: 1, snapshot: rows, status: { state: "ready" } });
      while (rowsShown() === 0) await sleep(5);
      return performance.now() - t0;
    },
    // `seconds` of row batches, `perSecond` changes a second in batches every
    // 100 ms, as the back end publishes them. Each batch: some rows changed,
    // a few deleted and added. Answers the time each batch's work takes from
    // the frame's arrival.
    async churn(seconds: number, perSecond: number) {
      const perBatch = Math.round(perSecond / 10);
      const times: number[] = [];
      const applies: number[] = [];
      const rendered: number[] = [];
      const start = performance.now();
      for (let b = 0; b < seconds * 10; b++) {
        const events: unknown[] = [];
        for (let k = 0; k < perBatch; k++) {
          const i = Math.floor(rnd() * size);
          const g = (generation.get(i) ?? 0) + 1;
          generation.set(i, g);
          if (k % 50 === 49) {
            events.push({ type: "deleted", key: makeRow(i, g).key });
            const fresh = size++;
            events.push({ type: "applied", row: makeRow(fresh, 0) });
          } else events.push({ type: "applied", row: makeRow(i, g) });
        }
        const t0 = performance.now();
        bridge.push(channel, { kind: "rows", events });
        // The hook applies the batch to its rows at once, before React renders.
        applies.push(performance.now() - t0);
        await settled();
        times.push(performance.now() - t0);
        await painted();
        rendered.push(rowsShown());
        const next = start + (b + 1) * 100;
        const wait = next - performance.now();
        if (wait > 0) await sleep(wait);
      }
      return { times, applies, maxRendered: Math.max(...rendered), visible: visibleRows() };
    },
    // The batch that ends a re-list: a reset and every row, as one message,
    // each row in a new generation. Answers the time the page's work takes
    // (parsing the frame, applying it, filtering, sorting, rendering).
    async relist() {
      const events: unknown[] = [{ type: "reset" }];
      for (let i = 0; i < size; i++) {
        const g = (generation.get(i) ?? 0) + 1;
        generation.set(i, g);
        events.push({ type: "applied", row: makeRow(i, g) });
      }
      // Written as text in a task of its own: the page's work starts with
      // the frame's arrival, as from the back end.
      const text = JSON.stringify({ kind: "rows", events });
      await sleep(0);
      const t0 = performance.now();
      bridge.pushText(channel, text);
      await settled();
      const ms = performance.now() - t0;
      await painted();
      // Long tasks are reported after they ended.
      await sleep(100);
      const long = allLongTasks.filter((t) => t.start >= t0).map((t) => t.duration);
      return { ms, long, rows: size, count: document.querySelector('[data-slot="table-count"]')?.textContent };
    },
    // Types into the filter field and answers the time its work takes.
    async filter(text: string) {
      const input = document.querySelector('[data-slot="table-filter"]') as HTMLInputElement;
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      const t0 = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await settled();
      const ms = performance.now() - t0;
      await painted();
      return ms;
    },
    // Clicks a column heading and answers the time its work takes.
    async sort(col: string) {
      const heading = document.querySelector(`[data-slot="table-heading"] [data-col="${col}"]`) as HTMLElement;
      const t0 = performance.now();
      heading.click();
      await settled();
      const ms = performance.now() - t0;
      await painted();
      return ms;
    },
    observe(on: boolean) {
      observing = on;
      if (on) longTasks.length = 0;
    },
    longTasks: () => longTasks.slice(),
    rendered: () => ({ rendered: rowsShown(), visible: visibleRows() }),
    count: () => document.querySelector('[data-slot="table-count"]')?.textContent,
  },
});

createRoot(document.getElementById("root")!).render(
  <LiveDepsProvider value={{ commands: bridge.commands, newChannel: bridge.newChannel }}>
    <Scene />
  </LiveDepsProvider>,
);
