// The usage figures of a list tab against the real program in --serve and the
// local test cluster: the back end's metrics poller reads the cluster's
// metrics.k8s.io stand-in (values scripted through tests/cluster/metrics-values),
// and the Pods table's CPU and memory cells show the summed figures of the
// pod's containers; a pod without scripted values shows the stand-in's.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { until as waitFor } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `metrics-e2e-${RUN}`;
const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "../../tests/cluster/metrics-values");
const VALUES = {
  pods: {
    [`${NS}/busy`]: { a: { cpu: "123m", memory: "77Mi" }, b: { cpu: "100m", memory: "23Mi" } },
  },
};

const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const metricsValues = (op) => execFileSync(SCRIPT, [process.env.ORVU_TEST_CLUSTER, op, JSON.stringify(VALUES)], { stdio: "pipe" });

const entry = (page, key) => page.locator(`[data-entry="${key}"]`);
const table = (page) => page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [data-slot="resource-table"]');
const rowOf = (page, name) => table(page).locator(`[role="row"][data-row-name="${name}"]`);
const headings = (page) => table(page).locator('[data-slot="table-heading"] [role="columnheader"][data-col]');

async function cellText(page, name, col) {
  const cols = await headings(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-col")));
  const at = cols.indexOf(col);
  if (at < 0) return null;
  return (await rowOf(page, name).locator(":scope > *").nth(at).innerText()).trim();
}

describe("usage figures of a list tab against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  let server;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    metricsValues("merge");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    for (const [name, containers] of [
      ["busy", ["a", "b"]],
      ["idle", ["main"]],
    ])
      apply({
        apiVersion: "v1",
        kind: "Pod",
        metadata: { name, namespace: NS },
        spec: { nodeName: "node-0", containers: containers.map((c) => ({ name: c, image: "metrics-e2e" })) },
      });
    kubectl(["wait", "-n", NS, "pod", "--all", "--for=jsonpath={.status.phase}=Running", "--timeout=60s"]);
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-metrics-"));
    const file = join(dir, "admin.kubeconfig");
    writeFileSync(file, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]), { mode: 0o600 });
    server = await startServe([], { env: { KUBECONFIG: file } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (server) assert.equal(await server.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) {
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
      metricsValues("remove");
    }
  });

  test("the Pods table shows each pod's summed CPU and memory from the metrics poller", async () => {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1500, height: 800 } });
    const { page, errors } = await openPage(context, server.url);
    try {
      const id = await page.evaluate(async (ns) => {
        const s = await window.orvuIpc.commands.contexts.listContexts();
        const c = s.contexts[0];
        await window.orvuIpc.commands.cluster.connect(c.id);
        localStorage.removeItem("orvu.layout");
        localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
        return c.id;
      }, NS);
      // The poller's first fetch right after the connect: the table's first
      // poll (at once when it opens) then finds the figures.
      await until(
        () =>
          page.evaluate(
            async ([ctx, key]) => {
              const snap = await window.orvuIpc.commands.cluster.metricsSnapshot(ctx);
              return snap !== null && key in snap;
            },
            [id, `pod/${NS}/busy`],
          ),
        "the metrics snapshot holding the scripted pod",
      );
      await loadServe(page, server.url);
      await entry(page, "/v1/Pod").click();
      await rowOf(page, "busy").waitFor();
      await rowOf(page, "idle").waitFor();
      const cols = await headings(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-col")));
      assert.ok(cols.includes("cpu") && cols.includes("memory"), `columns: ${cols.join(", ")}`);
      // 123m + 100m, 77 MiB + 23 MiB; the stand-in's default for one container.
      await until(async () => (await cellText(page, "busy", "cpu")) === "223m", "the busy pod's CPU cell");
      assert.equal(await cellText(page, "busy", "memory"), "100 MiB");
      await until(async () => (await cellText(page, "idle", "cpu")) === "5m", "the idle pod's CPU cell");
      assert.equal(await cellText(page, "idle", "memory"), "20 MiB");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
