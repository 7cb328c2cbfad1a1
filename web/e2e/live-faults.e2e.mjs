// Live tables across faults, against the real program in --serve and the
// local test cluster: a re-list forced by a cut connection and a compacted
// history while objects come and go keeps the table's rows (no empty table
// while the new list arrives) and ends equal to the cluster's; a lease the
// back end no longer knows turns the indicator to the expired state.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, openPage, startServe } from "./serve.mjs";
import { until as waitFor } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `faults-e2e-${RUN}`;
// More than one list page (500), so a re-list that streamed its pages would
// show a partial table as well as an empty one.
const LISTED = 620;

// This file's waits are longer than the shared default, and poll less often.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);

// A loopback relay to the API server whose connections the test cuts: every
// open one is closed, and new ones are refused until it resumes.
function startRelay(targetPort) {
  const open = new Set();
  let refusing = false;
  const server = createServer((client) => {
    if (refusing) return client.destroy();
    const upstream = createConnection({ host: "127.0.0.1", port: targetPort });
    const pair = [client, upstream];
    open.add(pair);
    const close = () => {
      open.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on("error", close).on("close", close);
    upstream.on("error", close).on("close", close);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        cut() {
          refusing = true;
          for (const [a, b] of [...open]) {
            a.destroy();
            b.destroy();
          }
          open.clear();
        },
        resume() {
          refusing = false;
        },
        close: () => new Promise((r) => server.close(r)),
      }),
    ),
  );
}

// kubectl as admin without waiting for it: the churn runs beside the test.
function kubectlAsync(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(cluster.CLUSTER_KUBECTL, ["--kubeconfig", cluster.CLUSTER_KUBECONFIG, "--context", "admin", "--request-timeout=30s", ...args]);
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`kubectl ${args.join(" ")}: ${err}`))));
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

const podTemplate = (name) => ({
  apiVersion: "v1",
  kind: "PodTemplate",
  metadata: { name, namespace: NS },
  template: { spec: { containers: [{ name: "c", image: "faults" }] } },
});

const table = (page) => page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [data-slot="resource-table"]');
const indicator = (page) => table(page).locator('[data-slot="table-indicator"]');
const countText = (page) => table(page).locator('[data-slot="table-count"]').innerText();

describe("live tables across faults on the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  let relay;
  let srv;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    // PodTemplates: the kind whose watch cache is off, so a watch from a
    // compacted version ends with 410 Gone and the watch lists anew.
    assert.equal(cluster.CLUSTER_UNCACHED_KIND, "podtemplates");
    browser = await launchBrowser();
    kubectl(["apply", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } }));
    kubectl(
      ["apply", "-f", "-"],
      JSON.stringify({ apiVersion: "v1", kind: "List", items: Array.from({ length: LISTED }, (_, i) => podTemplate(`listed-${i}`)) }),
    );
    relay = await startRelay(Number(cluster.CLUSTER_API_PORT));
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-faults-"));
    const file = join(dir, "admin.kubeconfig");
    const config = kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]);
    const relayed = config.replace(/server: https:\/\/127\.0\.0\.1:\d+/, `server: https://127.0.0.1:${relay.port}`);
    assert.notEqual(relayed, config, "the kubeconfig names the API server on 127.0.0.1");
    writeFileSync(file, relayed, { mode: 0o600 });
    srv = await startServe([], { env: { KUBECONFIG: file } });
  });
  after(async () => {
    await browser?.close();
    if (srv) assert.equal(await srv.stop(), 0);
    await relay?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // A page in English with the context connected, the namespace filter on
  // the test's namespace and one list tab of `gvk`, loaded by a reload.
  async function openList(gvk) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 800 } });
    const { page, errors } = await openPage(context, srv.url);
    const id = await page.evaluate(async (ns) => {
      const c = (await window.orvuIpc.commands.contexts.listContexts()).contexts[0];
      await window.orvuIpc.commands.cluster.connect(c.id);
      localStorage.removeItem("orvu.layout");
      localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
      return c.id;
    }, NS);
    await page.reload();
    // The tree offers Pods; the tab it opens is turned into one of `gvk` in
    // the stored layout, which the reload restores.
    await page.locator('[data-slot="resource-tree"]:not([aria-disabled]) [data-entry="/v1/Pod"]').click();
    await until(() => page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem("orvu.layout") ?? "{}").panels ?? {}).length === 1), "the stored layout");
    await page.evaluate((g) => {
      const layout = JSON.parse(localStorage.getItem("orvu.layout"));
      for (const p of Object.values(layout.panels)) p.params.tab.gvk = g;
      localStorage.setItem("orvu.layout", JSON.stringify(layout));
    }, gvk);
    await page.reload();
    await until(async () => (await table(page).count()) === 1 && (await table(page).getAttribute("data-kind")) === gvk.kind, `the ${gvk.kind} table`);
    return { page, errors, id, close: () => context.close() };
  }

  test("a re-list after a cut and a compaction under churn keeps the rows, then equals the cluster by uid", async () => {
    const { page, errors, id, close } = await openList({ group: "", version: "v1", kind: "PodTemplate" });
    let churning = true;
    let churn;
    try {
      const count = async () => Number((await countText(page)).match(/^(\d+) objects?$/)?.[1] ?? NaN);
      await until(async () => (await indicator(page).getAttribute("data-state")) === "ready" && (await count()) === LISTED, `${LISTED} listed objects`, 60_000);

      // Every count the table shows from now on, and every status of a probe
      // subscription of the table's own target, so of the same watch (it
      // tells the re-list happened).
      await page.evaluate(
        ({ context }) => {
          window.faultCounts = [];
          const el = document.querySelector('[data-slot="tab-view"][data-kind="resourceList"] [data-slot="table-count"]');
          const record = () => window.faultCounts.push(el.textContent);
          record();
          new MutationObserver(record).observe(el, { childList: true, characterData: true, subtree: true });
          window.faultStates = [];
          window.faultProbe = window.orvuLive.subscribe(
            { context, gvk: { group: "", version: "v1", kind: "PodTemplate" }, scope: { kind: "allNamespaces" } },
            (view) => {
              if (window.faultStates.at(-1) !== view.status.state) window.faultStates.push(view.status.state);
            },
          );
        },
        { context: id },
      );
      await until(() => page.evaluate(() => window.faultStates.includes("ready")), "the probe's first list");

      // Churn: one object comes and one listed object goes about every 200 ms.
      let deleted = 0;
      churn = (async () => {
        for (let i = 0; churning; i++) {
          await kubectlAsync(["create", "-f", "-"], JSON.stringify(podTemplate(`churn-${i}`)));
          await kubectlAsync(["delete", "podtemplate", "-n", NS, `listed-${i}`, "--wait=false"]);
          deleted++;
          await new Promise((r) => setTimeout(r, 200));
        }
      })();
      await until(() => deleted >= 3, "the churn under way");

      // Cut the program's connections, compact the history while it cannot
      // watch, and let it back: the watch cannot resume and lists anew.
      relay.cut();
      await until(async () => (await indicator(page).getAttribute("data-state")) === "degraded", "the cut noticed");
      // Changes the watch misses, so its last version is older than the
      // compaction.
      const missed = deleted + 1;
      await until(() => deleted >= missed, "a change during the cut");
      await new Promise((resolve, reject) =>
        spawn(fileURLToPath(new URL("../../tests/cluster/compact", import.meta.url)), [process.env.ORVU_TEST_CLUSTER], { stdio: "ignore" }).on(
          "exit",
          (code) => (code === 0 ? resolve() : reject(new Error(`compact exited with ${code}`))),
        ),
      );
      relay.resume();
      await until(
        () => page.evaluate(() => window.faultStates.lastIndexOf("loading") > window.faultStates.indexOf("ready") && window.faultStates.at(-1) === "ready"),
        "a re-list to complete",
        60_000,
      );
      churning = false;
      await churn;

      // Settled: the table shows what the cluster holds, object by object.
      const cluster_ = () => JSON.parse(kubectl(["get", "podtemplates", "-n", NS, "-o", "json"])).items.map((o) => o.metadata.uid).sort();
      let uids;
      await until(async () => {
        uids = cluster_();
        const probe = await page.evaluate((ns) => window.faultProbe.view().rows.filter((r) => r.namespace === ns).map((r) => r.key).sort(), NS);
        return (await count()) === uids.length && JSON.stringify(probe) === JSON.stringify(uids);
      }, "the table to equal the cluster");

      const shown = await page.evaluate(() => window.faultCounts);
      const counts = shown.map((t) => Number(t.match(/^(\d+) objects?$/)?.[1] ?? NaN));
      assert.ok(counts.every((n) => Number.isFinite(n)), shown.join(" | "));
      // Only deletions take objects away: the table never shows fewer than
      // were there before, less what was really deleted meanwhile.
      const floor = LISTED - deleted;
      assert.ok(Math.min(...counts) >= floor, `the table showed ${Math.min(...counts)} objects, below ${floor} (${LISTED} listed, ${deleted} deleted): ${counts.join(" ")}`);
      assert.ok(deleted > 0);
      assert.deepEqual(errors, []);
    } finally {
      churning = false;
      await churn?.catch(() => {});
      await close();
    }
  });

  test("a lease the back end no longer knows shows the expired state at the next heartbeat, not live", async () => {
    const { page, errors, id, close } = await openList({ group: "", version: "v1", kind: "Pod" });
    try {
      await until(async () => (await indicator(page).getAttribute("data-state")) === "ready", "the Pods table live", 60_000).catch(async (e) => {
        throw new Error(`${e.message}; the indicator says ${await indicator(page).getAttribute("data-state")}: ${await indicator(page).getAttribute("title")}`);
      });
      // The back end drops every lease of the context, as its watchdog does
      // for a page that slept past the lease time: a lease is held when a
      // renewal does not name it, and then given back.
      const released = await page.evaluate(async (context) => {
        const gone = [];
        for (let lease = 1; lease <= 64; lease++) {
          const unknown = await window.orvuIpc.commands.cluster.heartbeat(context, [lease]);
          if (unknown.length === 0) {
            await window.orvuIpc.commands.cluster.unsubscribe(context, lease);
            gone.push(lease);
          }
        }
        return gone;
      }, id);
      assert.ok(released.length > 0, "no lease was held");
      // The hook renews every 20 s; the answer names its lease.
      await until(async () => (await indicator(page).getAttribute("data-state")) === "expired", "the expired state", 45_000);
      assert.equal(await indicator(page).innerText(), "● Subscription expired — reopen the tab");
      assert.equal(await table(page).locator('[data-slot="table-error"]').innerText(), "Subscription expired — reopen the tab");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
