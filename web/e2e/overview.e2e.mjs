// The cluster overview tab against the real program in --serve and the local
// test cluster: Node objects of the test's own (kwok keeps them Ready), the
// metrics.k8s.io stand-in's node figures summed in the CPU chart, a failing
// pod counted in the Pods tile, and the node table cut at 12 rows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { until as waitFor, writeConfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `overview-e2e-${RUN}`;
const NODES = Array.from({ length: 13 }, (_, i) => `ov-${RUN}-${String(i).padStart(2, "0")}`);
const CORDONED = NODES[12];
const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "../../tests/cluster/metrics-values");
const VALUES = { nodes: Object.fromEntries(NODES.map((n, i) => [n, { cpu: `${100 + i}m`, memory: "1Gi" }])) };

const until = (fn, what, timeoutMs = 90_000) => waitFor(fn, what, timeoutMs, 200);
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const metricsValues = (op) => execFileSync(SCRIPT, [process.env.ORVU_TEST_CLUSTER, op, JSON.stringify(VALUES)], { stdio: "pipe" });

// A CPU quantity of the metrics API in millicores.
function millis(q) {
  const m = /^([0-9.]+)([numk]?)$/.exec(q);
  if (!m) throw new Error(`unreadable CPU quantity ${q}`);
  const scale = { n: 1e-6, u: 1e-3, m: 1, "": 1000, k: 1e6 }[m[2]];
  return Number(m[1]) * scale;
}

// What the stand-in serves for all nodes now, summed and written as the
// chart writes CPU: whole millicores below one core, else cores with one
// decimal and "Kerne".
function standInCpu() {
  const list = JSON.parse(kubectl(["get", "--raw", "/apis/metrics.k8s.io/v1beta1/nodes"]));
  const sum = list.items.reduce((s, n) => s + millis(n.usage.cpu), 0);
  return sum < 1000 ? `${Math.round(sum)}m` : `${(sum / 1000).toFixed(1)} Kerne`;
}

const view = (page) => page.locator('[data-slot="tab-view"][data-kind="clusterOverview"]');
const disturbed = async (page) => {
  const el = view(page).locator('[data-slot="overview-tile"][data-kind="Pod"] [data-slot="tile-disturbed"]');
  if ((await el.count()) === 0) return 0;
  const m = /^(\d+) auffällig$/.exec(await el.innerText());
  assert.ok(m, `unhealthy text: ${await el.innerText()}`);
  return Number(m[1]);
};

describe("cluster overview against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  let server;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    metricsValues("merge");
    for (const name of NODES)
      apply({
        apiVersion: "v1",
        kind: "Node",
        metadata: { name, labels: { type: "kwok", "kubernetes.io/hostname": name } },
        spec: name === CORDONED ? { unschedulable: true } : {},
      });
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-overview-"));
    const file = join(dir, "admin.kubeconfig");
    writeFileSync(file, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]), { mode: 0o600 });
    server = await startServe([], {
      env: { KUBECONFIG: file },
      prepare: (home) => writeConfig(home, { settings: { language: "de", languageChosen: true, setupCompleted: true } }),
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (server) assert.equal(await server.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) {
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "node", ...NODES, "--wait=false", "--ignore-not-found"]);
      metricsValues("remove");
    }
  });

  test("usage of the stand-in, a failing pod in its tile, 12 node rows and the rest behind the Node list", async () => {
    const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1500, height: 1000 } });
    const { page, errors } = await openPage(context, server.url);
    try {
      await page.evaluate(async () => {
        const s = await window.orvuIpc.commands.contexts.listContexts();
        await window.orvuIpc.commands.cluster.connect(s.contexts[0].id);
        localStorage.removeItem("orvu.layout");
      });
      await loadServe(page, server.url);
      await page.locator('[data-entry="overview"]').click();
      await view(page).waitFor();

      // The CPU chart's newest figure is the stand-in's node figures summed.
      await until(async () => {
        const shown = view(page).locator('[data-slot="overview-cpu"] [data-slot="usage-latest"]');
        return (await shown.count()) > 0 && (await shown.innerText()) === standInCpu();
      }, "the CPU chart's newest figure equal to the stand-in's node sum");
      assert.equal(await view(page).locator('[data-slot="overview-cpu"] canvas').count() > 0, true);
      assert.match(await view(page).locator('[data-slot="overview-memory"] [data-slot="usage-latest"]').innerText(), /^\d+(\.\d)? (MiB|GiB)$/);

      // Nodes: our 13 and the cluster's own; 12 rows, the rest behind the list.
      await until(
        async () => (await view(page).locator('[data-slot="overview-node"]').count()) === 12,
        "twelve node rows",
      );
      const table = await view(page).evaluate((el) => ({
        count: el.querySelector('[data-slot="overview-node-count"]').textContent,
        rows: [...el.querySelectorAll('[data-slot="overview-node"]')].map((r) => r.dataset.rowName),
        more: el.querySelector('[data-slot="overview-more-nodes"]')?.textContent ?? null,
        headers: [...el.querySelectorAll('[data-slot="overview-node-table"] th')].map((h) => h.textContent),
      }));
      const total = Number(/^(\d+) Knoten · \d+ Namespaces$/.exec(table.count)?.[1]);
      assert.ok(total >= 13, `node count text: ${table.count}`);
      assert.equal(table.more, `… und ${total - 12} weitere — alle anzeigen`);
      assert.deepEqual(table.headers, ["Name", "Rollen", "CPU angefordert", "Pods", "Einplanung"]);
      // The cordoned node is sorted before the healthy ones, "cordoned" in the warning colour.
      assert.ok(table.rows.includes(CORDONED), `rows: ${table.rows.join(", ")}`);
      const cell = view(page).locator(`[data-slot="overview-node"][data-row-name="${CORDONED}"] [data-col="scheduling"]`);
      assert.equal(await cell.innerText(), "cordoned");
      assert.match(await cell.getAttribute("class"), /text-status-warn/);

      // A failing pod counts in the Pods tile.
      await view(page).locator('[data-slot="overview-tile"][data-kind="Pod"] [data-slot="tile-count"]').waitFor();
      const before = await disturbed(page);
      const pod = `apiVersion: v1
kind: Pod
metadata: {name: failing, namespace: ${NS}}
spec:
  schedulingGates: [{name: orvu.test/hold}]
  containers: [{name: c, image: busybox}]
`;
      kubectl(["create", "-f", "-"], pod);
      kubectl(
        ["replace", "--subresource=status", "-f", "-"],
        pod +
          "status: {phase: Running, containerStatuses: [{name: c, image: busybox, imageID: '', ready: false, restartCount: 4, state: {waiting: {reason: CrashLoopBackOff}}}]}\n",
      );
      await until(async () => (await disturbed(page)) === before + 1, `the Pods tile at ${before + 1} auffällig`);

      // The more-nodes line opens the Node list over all namespaces.
      await view(page).locator('[data-slot="overview-more-nodes"]').click();
      const list = page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible');
      await list.locator(`[role="row"][data-row-name="${NODES[0]}"]`).waitFor({ timeout: 30_000 });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
