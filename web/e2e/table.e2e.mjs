// A list tab against the real program in --serve and the local test cluster:
// the table's filter, its CSV export through the save dialog, the forbidden
// body and the create right of a restricted identity, the columns of a custom
// kind, the node rows with the figures of "node_allocation", and the table and
// detail split that keeps its sizes across a reload.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { recordFrames, settleBridge, until as waitFor } from "./root-fixtures.mjs";


const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `listtab-e2e-${RUN}`;
const CRD_GROUP = `listtab-${RUN}.orvu.test`;
const CRD_NAME = `widgets.${CRD_GROUP}`;
const NODE = `listtab-node-${RUN}`;
const SERVICES = [...[1, 2, 3].map((i) => `svc-alpha-${i}`), ...[1, 2, 3, 4, 5, 6, 7].map((i) => `svc-beta-${i}`)];

const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));

// This file's waits are longer than the shared default, and poll less often.
const until = (fn, what, timeoutMs = 15_000) => waitFor(fn, what, timeoutMs, 100);

const entry = (page, key) => page.locator(`[data-entry="${key}"]`);
const tabTitle = (page, title) => page.locator('[data-slot="workspace-tab"]', { hasText: title });
// The visible list tab's table.
const table = (page) => page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [data-slot="resource-table"]');
const rowOf = (page, name) => table(page).locator(`[role="row"][data-row-name="${name}"]`);
const headings = (page) => table(page).locator('[data-slot="table-heading"] [role="columnheader"][data-col]');

// The text of one column of a row, found by the column's place in the heading.
async function cellText(page, name, col) {
  const cols = await headings(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-col")));
  const at = cols.indexOf(col);
  assert.ok(at >= 0, `no column ${col} among ${cols.join(", ")}`);
  return (await rowOf(page, name).locator(":scope > *").nth(at).innerText()).trim();
}

// Names, namespaces of the rendered rows.
const shownRows = (page) =>
  table(page)
    .locator('[role="row"][data-row-name]')
    .evaluateAll((els) => els.map((e) => e.getAttribute("data-row-name")));

async function typeFilter(page, text) {
  const field = table(page).locator('[data-slot="table-filter"]');
  await field.fill(text);
}

describe("list tab against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  const servers = {};
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    browser = await launchBrowser();
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    for (const name of SERVICES)
      apply({ apiVersion: "v1", kind: "Service", metadata: { name, namespace: NS }, spec: { ports: [{ port: 80 }] } });
    // A node of the test's own with a known allocatable CPU and pod capacity
    // (a node may be created with its status), and two pods bound to it with
    // known requests.
    apply({
      apiVersion: "v1",
      kind: "Node",
      metadata: { name: NODE, labels: { type: "kwok", "kubernetes.io/hostname": NODE } },
      status: { capacity: { cpu: "4", pods: "110", memory: "8Gi" }, allocatable: { cpu: "3500m", pods: "110", memory: "8Gi" } },
    });
    for (const [name, cpu] of [
      ["alloc-a", "250m"],
      ["alloc-b", "500m"],
    ])
      apply({
        apiVersion: "v1",
        kind: "Pod",
        metadata: { name, namespace: NS },
        spec: { nodeName: NODE, containers: [{ name: "main", image: "listtab", resources: { requests: { cpu } } }] },
      });
    apply({
      apiVersion: "apiextensions.k8s.io/v1",
      kind: "CustomResourceDefinition",
      metadata: { name: CRD_NAME },
      spec: {
        group: CRD_GROUP,
        names: { kind: "Widget", plural: "widgets", singular: "widget", listKind: "WidgetList" },
        scope: "Namespaced",
        versions: [{ name: "v1", served: true, storage: true, schema: { openAPIV3Schema: { type: "object", "x-kubernetes-preserve-unknown-fields": true } } }],
      },
    });
    kubectl(["wait", "--for=condition=Established", "--timeout=60s", `crd/${CRD_NAME}`]);
    apply({ apiVersion: `${CRD_GROUP}/v1`, kind: "Widget", metadata: { name: "widget-one", namespace: NS }, spec: { size: 3 } });

    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-table-"));
    for (const name of ["admin", "limited"]) {
      const file = join(dir, `${name}.kubeconfig`);
      writeFileSync(file, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", name]), { mode: 0o600 });
      servers[name] = await startServe([], { env: { KUBECONFIG: file } });
    }
  });
  after(async () => {
    await browser?.close();
    for (const srv of Object.values(servers)) assert.equal(await srv.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) {
      kubectl(["delete", "crd", CRD_NAME, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "node", NODE, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
    }
  });

  // A page in English with its context connected, an empty workspace and,
  // when given, a namespace filter for the context.
  async function open(name, { namespaces = null } = {}) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 800 } });
    const { page, errors } = await openPage(context, servers[name].url);
    const { id, connectError } = await page.evaluate(async (ns) => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      const c = s.contexts[0];
      // A failed connect is retried by the first list; kept for a failure's message.
      const failed = await window.orvuIpc.commands.cluster.connect(c.id).then(
        () => null,
        (e) => String(e?.message ?? e),
      );
      localStorage.removeItem("orvu.layout");
      localStorage.removeItem("react-resizable-panels:orvu.detail");
      localStorage.setItem("orvu.namespaceFilters", JSON.stringify(ns ? { [c.id]: ns } : {}));
      return { id: c.id, connectError: failed };
    }, namespaces);
    const reload = async () => {
      await loadServe(page, servers[name].url);
      await entry(page, "/v1/Pod").waitFor();
    };
    await reload();
    return { page, errors, id, connectError, reload, close: () => context.close() };
  }

  test("the filter kube keeps rows whose namespace is kube-system even when their name lacks it", async () => {
    const { page, errors, close } = await open("admin");
    try {
      await entry(page, "/v1/ServiceAccount").click();
      await rowOf(page, "default").first().waitFor();
      await typeFilter(page, "kube");
      const kubeSystemDefault = table(page).locator('[role="row"][data-row-name="default"]', { hasText: "kube-system" });
      await kubeSystemDefault.waitFor();
      // Every row left names kube in its name or its namespace; the default
      // account of the test's own namespace is gone.
      const texts = await table(page).locator('[role="row"][data-row-name]').allInnerTexts();
      assert.ok(texts.length > 0);
      for (const t of texts) assert.match(t.toLowerCase(), /kube/);
      assert.equal(await table(page).locator('[role="row"]', { hasText: NS }).count(), 0);
      assert.match(await table(page).locator('[data-slot="table-count"]').innerText(), /^\d+ of \d+$/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("exporting 3 of 10 filtered rows writes a header and 3 lines and says so", async () => {
    const { page, errors, close } = await open("admin", { namespaces: [NS] });
    const out = join(dir, "services.csv");
    try {
      await entry(page, "/v1/Service").click();
      const count = table(page).locator('[data-slot="table-count"]');
      await until(async () => (await count.innerText()) === "10 objects", "the ten services of the namespace");
      await typeFilter(page, "alpha");
      await until(async () => (await count.innerText()) === "3 of 10", "three of ten shown");
      await page.evaluate((path) => window.orvuIpc.invoke("test_queue_dialog", { kind: "save", answer: path }), out);
      await table(page).getByRole("button", { name: "Actions for this table" }).click();
      await page.locator('[data-slot="table-menu"] [data-action="export"]').click();
      await page.locator("[data-sonner-toast]", { hasText: "3 rows exported." }).waitFor();
      const text = readFileSync(out, "utf8");
      const lines = text.split("\r\n");
      assert.equal(lines.length, 4, text);
      assert.match(lines[0], /^Status,Name,Namespace,/);
      assert.deepEqual(
        lines.slice(1).map((l) => l.split(",").slice(1, 3)),
        ["svc-alpha-1", "svc-alpha-2", "svc-alpha-3"].map((n) => [n, NS]),
      );
      assert.ok(!text.endsWith("\n"));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a restricted identity sees the forbidden body naming list ingresses, and no right to create pods", async () => {
    const { page, errors, connectError, close } = await open("limited", { namespaces: ["team-a"] });
    try {
      await entry(page, "networking.k8s.io/v1/Ingress").click();
      const empty = table(page).locator('[data-slot="table-empty"]');
      // The first list of this identity connects its context and discovers the
      // cluster first: on a loaded machine that takes more than a few seconds.
      const indicator = table(page).locator('[data-slot="table-indicator"]');
      // In a full run the other suites keep the API server busy as well.
      await until(async () => (await indicator.getAttribute("data-state")) === "forbidden", "the forbidden state", 90_000).catch(async (e) => {
        const log = servers.limited.errLines.slice(-60).join("\n");
        throw new Error(
          `${e.message}; the indicator says ${await indicator.getAttribute("data-state")}: ${await indicator.getAttribute("title")}` +
            `; the connect before: ${connectError ?? "succeeded"}\nthe program's last log lines:\n${log}`,
        );
      });
      assert.match(await empty.innerText(), /You may not list Ingress here\./);
      assert.match(await empty.innerText(), /“list ingresses”/);

      // The same identity may list pods in team-a but create none there.
      await entry(page, "/v1/Pod").click();
      await until(async () => (await table(page).getAttribute("data-kind")) === "Pod", "the Pods table");
      await table(page).getByRole("button", { name: "Actions for this table" }).click();
      const create = page.locator('[data-slot="table-menu"] [data-action="create"]');
      assert.equal(await create.innerText(), "New Pod…");
      await until(async () => (await create.getAttribute("data-disabled")) !== null, "the create entry disabled");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a custom kind shows ready as its only kind column", async () => {
    const { page, errors, close } = await open("admin");
    try {
      const group = page.locator(`[data-group="${CRD_GROUP}"]`);
      await group.locator("[data-group-toggle]").click({ timeout: 20_000 });
      await group.locator(`[data-entry="${CRD_GROUP}/v1/Widget"]`).click();
      await rowOf(page, "widget-one").waitFor();
      const cols = await headings(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-col")));
      assert.deepEqual(cols, ["status", "name", "namespace", "ready", "age", "__reason"]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("node rows carry the requested CPU and the pods of node_allocation while the Nodes tab is visible", async () => {
    const { page, errors, reload, close } = await open("admin");
    const sent = recordFrames(page);
    const asked = () => sent.filter((f) => f.cmd === "node_allocation").length;
    try {
      // The sums come from a running all-namespaces Pod watch.
      await reload();
      await entry(page, "/v1/Pod").click();
      await until(async () => (await table(page).locator('[data-slot="table-indicator"]').getAttribute("data-state")) === "ready", "the pods");
      await entry(page, "/v1/Node").click({ modifiers: ["Control"] });
      await rowOf(page, NODE).waitFor();
      // The test's two pods request 250m and 500m of the node's 3.5 cores; a
      // daemon set of the cluster may add its own pod there, so the expected
      // figures are those of every live pod bound to the node.
      const millis = (q) => (q.endsWith("m") ? Number(q.slice(0, -1)) : Number(q) * 1000);
      const expected = () => {
        const bound = JSON.parse(kubectl(["get", "pods", "-A", "--field-selector", `spec.nodeName=${NODE}`, "-o", "json"])).items.filter(
          (p) => p.status?.phase !== "Succeeded" && p.status?.phase !== "Failed",
        );
        assert.deepEqual(bound.filter((p) => p.metadata.namespace === NS).map((p) => p.metadata.name).sort(), ["alloc-a", "alloc-b"]);
        const cpu = bound.reduce((sum, p) => sum + p.spec.containers.reduce((s, c) => s + millis(c.resources?.requests?.cpu ?? "0"), 0), 0);
        return [`${(cpu / 1000).toFixed(1)}/3.5`, `${bound.length}/110`];
      };
      let want;
      await until(async () => {
        want = expected();
        return (await cellText(page, NODE, "cpuRequested")) === want[0] && (await cellText(page, NODE, "podsUsed")) === want[1];
      }, "the allocation in the node row").catch(async (e) => assert.fail(`${e.message}: ${want} against ${await rowOf(page, NODE).innerText()}`));
      assert.ok(asked() >= 1);
      // Asked again every 10 s while visible, and no more once hidden.
      const before = asked();
      await until(async () => asked() > before, "another node_allocation call", 30_000);
      await tabTitle(page, "Pods").click();
      await page.locator(".dv-tab.dv-active-tab [data-slot=workspace-tab]", { hasText: "Pods" }).waitFor();
      // A call sent just before the Nodes tab hid is counted before the quiet spell.
      await settleBridge(page, sent);
      const hidden = asked();
      await new Promise((r) => setTimeout(r, 11_000));
      assert.equal(asked(), hidden, "a hidden Nodes tab does not ask");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("selecting a row opens the detail pane; its size survives a reload; a second click closes it", async () => {
    const { page, errors, reload, close } = await open("admin", { namespaces: [NS] });
    const detail = page.locator('[data-slot="detail-pane"]');
    const width = async () => (await detail.boundingBox()).width;
    try {
      await entry(page, "/v1/Service").click();
      await rowOf(page, "svc-beta-2").click();
      await page.locator(`[data-slot="detail-pane"][data-name="svc-beta-2"][data-namespace="${NS}"]`).waitFor();
      assert.equal(await rowOf(page, "svc-beta-2").getAttribute("aria-selected"), "true");
      assert.ok(Math.abs((await width()) - 400) <= 2, `the detail pane starts at 400 px, not ${await width()}`);
      // Drag the handle 150 px to the left.
      const handle = await page.locator('[data-slot="tab-view"] [data-slot="resizable-handle"]').boundingBox();
      const x = handle.x + handle.width / 2;
      const y = handle.y + handle.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 1; i <= 10; i++) await page.mouse.move(x - 15 * i, y);
      await page.mouse.up();
      const dragged = await width();
      assert.ok(Math.abs(dragged - 550) <= 3, `dragged to ${dragged}`);
      // The library stores the layout in percent of the split, a moment later.
      const split = (await page.locator('[data-slot="tab-view"] [data-panel-group]').boundingBox()).width;
      await until(async () => {
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("react-resizable-panels:orvu.detail") ?? "{}")["detail,table"]);
        return stored && Math.abs((stored.layout[1] * split) / 100 - dragged) <= 3;
      }, "the stored split");

      await reload();
      await rowOf(page, "svc-beta-2").click();
      await detail.waitFor();
      assert.ok(Math.abs((await width()) - dragged) <= 3, `after the reload ${await width()}, before ${dragged}`);
      await rowOf(page, "svc-beta-2").click();
      await detail.waitFor({ state: "detached" });
      assert.equal(await rowOf(page, "svc-beta-2").getAttribute("aria-selected"), "false");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
