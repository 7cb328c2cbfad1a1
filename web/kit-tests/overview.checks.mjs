// Browser checks of the cluster overview on the harness page overview.html:
// subscriptions, cluster_metrics and node_allocation are answered through the
// scripted transport; the page's clock is stopped where the 15 s interval
// matters.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

export const page = "overview.html";
export const ready = "#ready";
export const readyState = "attached";

const calls = (page, cmd) => page.evaluate((c) => window.overviewHarness.calls(c), cmd);
const setProps = (page, p) => page.evaluate((x) => window.overviewHarness.setProps(x), p);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.overviewHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.overviewHarness.fail(i, e), [id, err]);
const opened = (page) => page.evaluate(() => window.overviewHarness.opened.map((e) => [...e]));

async function waitCall(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.overviewHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return (await calls(page, cmd))[n - 1];
}

const row = (name, status = "ok", columns = {}, namespace = null) => ({
  key: namespace ? `${namespace}/${name}` : name,
  name,
  namespace,
  createdAt: null,
  status,
  reason: null,
  columns,
});

// Answers every subscribe call so far with the rows given per kind (none for
// kinds not named).
async function serveRows(page, byKind) {
  for (const c of await calls(page, "subscribe"))
    await answer(page, c.id, { lease: c.id, snapshot: byKind[c.args.target.gvk.kind] ?? [], status: { state: "ready" } });
}

const view = (page) => page.locator('[data-slot="tab-view"][data-kind="clusterOverview"]');
const MIB = 1024 * 1024;

export const tests = [
  {
    name: "overview: subscribes to nodes, namespaces and the four tile kinds over all namespaces",
    async run(page) {
      await setProps(page, { context: "c1" });
      await page.waitForFunction(() => window.overviewHarness.calls("subscribe").length >= 6);
      const targets = new Set((await calls(page, "subscribe")).map((c) => JSON.stringify(c.args.target)));
      const want = [
        ["", "v1", "Node"],
        ["", "v1", "Namespace"],
        ["", "v1", "Pod"],
        ["apps", "v1", "Deployment"],
        ["apps", "v1", "StatefulSet"],
        ["apps", "v1", "DaemonSet"],
      ].map(([group, version, kind]) => JSON.stringify({ context: "c1", gvk: { group, version, kind }, scope: { kind: "allNamespaces" } }));
      assert.deepEqual([...targets].sort(), want.sort());
    },
  },
  {
    name: "overview: charts of the summed usage with the newest figures; asked every 15 s while active; a failure keeps the list",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, { context: "c1" });
      const first = await waitCall(page, "cluster_metrics");
      assert.deepEqual(first.args, { context: "c1" });
      await view(page).locator('[data-slot="overview-no-metrics"]').waitFor();
      assert.match(await view(page).locator('[data-slot="overview-no-metrics"]').innerText(), /^Noch keine Messwerte\./);
      const t0 = 1_700_000_000_000;
      await answer(page, first.id, [
        { at: t0, cpuMillis: 250, memoryBytes: 512 * MIB, netRxBytes: null, netTxBytes: null, fsUsedBytes: null },
        { at: t0 + 15_000, cpuMillis: 1500, memoryBytes: 2048 * MIB, netRxBytes: 3, netTxBytes: null, fsUsedBytes: null },
      ]);
      const cpu = view(page).locator('[data-slot="overview-cpu"] [data-slot="usage-latest"]');
      const memory = view(page).locator('[data-slot="overview-memory"] [data-slot="usage-latest"]');
      await cpu.waitFor();
      assert.equal(await cpu.innerText(), "1.5 Kerne");
      assert.equal(await memory.innerText(), "2.0 GiB");
      assert.equal(await view(page).locator('[data-slot="overview-memory"]').getByText("Speicher").count(), 1);
      assert.equal(await view(page).locator('[data-slot="overview-no-metrics"]').count(), 0);

      assert.equal((await calls(page, "cluster_metrics")).length, 1);
      await page.clock.runFor(15_000);
      await fail(page, (await waitCall(page, "cluster_metrics", 2)).id, "kaputt");
      await page.clock.runFor(1);
      assert.equal(await cpu.innerText(), "1.5 Kerne", "a failed call dropped the list");

      await setProps(page, { active: false });
      await page.clock.runFor(45_000);
      assert.equal((await calls(page, "cluster_metrics")).length, 2, "asked while not active");
      await setProps(page, { active: true });
      const third = await waitCall(page, "cluster_metrics", 3);
      await answer(page, third.id, [{ at: t0 + 30_000, cpuMillis: 250, memoryBytes: 512 * MIB }]);
      await page.waitForFunction(() => document.querySelector('[data-slot="overview-cpu"] [data-slot="usage-latest"]')?.textContent === "250m");
      assert.equal(await memory.innerText(), "512 MiB");
      await page.clock.runFor(15_000);
      await answer(page, (await waitCall(page, "cluster_metrics", 4)).id, []);
      await view(page).locator('[data-slot="overview-no-metrics"]').waitFor();
    },
  },
  {
    name: "overview: tiles with plural, count and unhealthy rows; a click opens the kind over all namespaces",
    async run(page) {
      await setProps(page, { context: "c1" });
      await page.waitForFunction(() => window.overviewHarness.calls("subscribe").length >= 6);
      await serveRows(page, {
        Pod: [row("a", "ok", {}, "x"), row("b", "error", {}, "x"), row("c", "unknown", {}, "y")],
        Deployment: [row("d", "warning", {}, "x"), row("e", "error", {}, "x")],
        StatefulSet: [row("s", "ok", {}, "x")],
      });
      const tiles = view(page).locator('[data-slot="overview-tile"]');
      await page.waitForFunction(() => document.querySelector('[data-slot="overview-tile"][data-kind="Pod"] [data-slot="tile-count"]')?.textContent === "3");
      const seen = await tiles.evaluateAll((els) =>
        els.map((el) => [
          el.querySelector("span").textContent,
          el.querySelector('[data-slot="tile-count"]').textContent,
          el.querySelector('[data-slot="tile-disturbed"]')?.textContent ?? null,
        ]),
      );
      assert.deepEqual(seen, [
        ["Pods", "3", "1 auffällig"],
        ["Deployments", "2", "2 auffällig"],
        ["StatefulSets", "1", null],
        ["DaemonSets", "0", null],
      ]);
      const colour = await tiles.first().locator('[data-slot="tile-disturbed"]').evaluate((e) => e.className);
      assert.match(colour, /text-status-error/);
      // Two columns, four on a wide window.
      const tops = async () => tiles.evaluateAll((els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().top))).size);
      assert.equal(await tops(), 1);
      await page.setViewportSize({ width: 700, height: 800 });
      await page.waitForFunction(() => new Set([...document.querySelectorAll('[data-slot="overview-tile"]')].map((e) => Math.round(e.getBoundingClientRect().top))).size === 2);
      await tiles.nth(3).click();
      assert.deepEqual(await opened(page), [
        [{ kind: "resourceList", context: "c1", gvk: { group: "apps", version: "v1", kind: "DaemonSet" }, scope: { kind: "allNamespaces" } }, false],
      ]);
      await setProps(page, { lang: "en" });
      assert.equal(await tiles.first().locator('[data-slot="tile-disturbed"]').innerText(), "1 unhealthy");
    },
  },
  {
    name: "overview: nodes troubled first, then cordoned, 12 rows with their cells, the rest behind a line to the Node list",
    async run(page) {
      await setProps(page, { context: "c1" });
      await page.waitForFunction(() => window.overviewHarness.calls("subscribe").length >= 6);
      const nodes = [
        row("n-a", "ok", { roles: "worker", cpuAllocatable: "4000", podCapacity: "110" }),
        row("n-z", "error", { roles: "control-plane" }),
        row("n-c", "ok", { scheduling: "cordoned" }),
        row("n-b", "warning", { scheduling: "cordoned" }),
        ...Array.from({ length: 10 }, (_, i) => row(`w-${String(i).padStart(2, "0")}`)),
      ];
      await serveRows(page, { Node: nodes, Namespace: [row("default"), row("kube-system")] });
      for (const c of await calls(page, "node_allocation")) await answer(page, c.id, { "n-a": { cpuMillis: 1500, pods: 7 } });
      await page.waitForFunction(() => document.querySelectorAll('[data-slot="overview-node"]').length === 12);
      await page.waitForFunction(() => document.querySelector('[data-row-name="n-a"] [data-col="cpuRequested"]')?.textContent === "1.5/4.0");
      const table = await view(page).evaluate((el) => ({
        heading: el.querySelector('[data-slot="overview-nodes"] h3').textContent,
        count: el.querySelector('[data-slot="overview-node-count"]').textContent,
        headers: [...el.querySelectorAll("th")].map((h) => h.textContent),
        rows: [...el.querySelectorAll('[data-slot="overview-node"]')].map((r) => [...r.querySelectorAll("td")].map((d) => d.textContent)),
        more: el.querySelector('[data-slot="overview-more-nodes"]').textContent,
      }));
      assert.equal(table.heading, "Knoten");
      assert.equal(table.count, "14 Knoten · 2 Namespaces");
      assert.deepEqual(table.headers, ["Name", "Rollen", "CPU angefordert", "Pods", "Einplanung"]);
      assert.deepEqual(table.rows.slice(0, 5), [
        ["n-b", "—", "—", "—", "cordoned"],
        ["n-z", "control-plane", "—", "—", "—"],
        ["n-c", "—", "—", "—", "cordoned"],
        ["n-a", "worker", "1.5/4.0", "7/110", "—"],
        ["w-00", "—", "—", "—", "—"],
      ]);
      assert.deepEqual(table.rows.at(-1)[0], "w-07");
      assert.equal(table.more, "… und 2 weitere — alle anzeigen");
      const cordoned = view(page).locator('[data-row-name="n-c"] [data-col="scheduling"]');
      assert.match(await cordoned.getAttribute("class"), /text-status-warn/);
      await view(page).locator('[data-slot="overview-more-nodes"]').click();
      assert.deepEqual(await opened(page), [
        [{ kind: "resourceList", context: "c1", gvk: { group: "", version: "v1", kind: "Node" }, scope: { kind: "allNamespaces" } }, false],
      ]);
    },
  },
  {
    name: "overview: without node rows the missing permission is named, and no more-nodes line",
    async run(page) {
      await setProps(page, { context: "c1", lang: "en" });
      await page.waitForFunction(() => window.overviewHarness.calls("subscribe").length >= 6);
      await serveRows(page, { Namespace: [row("default")] });
      await page.waitForFunction(() => document.querySelector('[data-slot="overview-node-count"]')?.textContent === "0 nodes · 1 namespaces");
      assert.equal(await view(page).locator('[data-slot="overview-no-nodes"]').innerText(), "No nodes visible — the permission to read them is probably missing.");
      assert.equal(await view(page).locator('[data-slot="overview-more-nodes"]').count(), 0);
    },
  },
];
