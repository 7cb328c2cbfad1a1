// The command palette in headless Chromium against the real program in
// --serve: a kubeconfig with two contexts of the local test cluster (the
// second marked production) and a second program without any context. Kinds,
// clusters, settings and objects are picked by typing; the object search runs
// against the watch of an open Pods list, and the frames the page sends are
// read from the bridge.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { recordFrames, settleBridge, tempDir, until, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `palette-e2e-${RUN}`;
// Names only this run's pods carry.
const POD_PREFIX = `pw${Date.now().toString(36)}`;
const PODS = [0, 1].map((i) => `${POD_PREFIX}-${i}`);

const field = (page) => page.locator('[data-slot="command-input"]');
const dialog = (page) => page.getByRole("dialog", { name: /^(Commands|Befehle)$/ });
const framesOf = (sent, cmd) => sent.filter((f) => f.cmd === cmd);

// The shown groups in document order, each with its entries' ids.
const layoutOf = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("[cmdk-group]:not([hidden])")].map((g) => [
      g.getAttribute("data-group"),
      [...g.querySelectorAll("[cmdk-item]")].map((e) => e.getAttribute("data-entry")),
    ]),
  );
const groupsOf = async (page) => (await layoutOf(page)).map(([g]) => g);
const entriesOf = async (page, group) => (await layoutOf(page)).find(([g]) => g === group)?.[1] ?? null;
const highlighted = (page) =>
  page.evaluate(() => document.querySelector('[cmdk-item][data-selected="true"]')?.getAttribute("data-entry") ?? null);

// Waits until `read` gives `want` (compared as JSON), naming what it waited
// for and what it saw last.
async function settles(read, want, what, timeoutMs = 15_000) {
  let last;
  await until(async () => {
    last = await read();
    return JSON.stringify(last) === JSON.stringify(want);
  }, what, timeoutMs).catch((e) => assert.fail(`${e.message}: last ${JSON.stringify(last)}`));
}

// The fixed order of the groups: built-in kinds, custom kinds, clusters,
// actions, objects, the question.
const BUILT_IN = ["res.cluster", "res.workloads", "res.config", "res.network", "res.access", "res.storage"].map((k) => `catalog:${k}`);
function rank(group) {
  const i = BUILT_IN.indexOf(group);
  if (i >= 0) return i;
  if (group.startsWith("custom:")) return 10;
  return 20 + ["clusters", "actions", "objects", "ask"].indexOf(group);
}
function assertFixedOrder(groups) {
  const ranks = groups.map(rank);
  assert.ok(ranks.every((r, i) => r >= 0 && (i === 0 || r >= ranks[i - 1])), `groups out of order: ${groups.join(", ")}`);
}

async function openPalette(page) {
  await page.keyboard.press("Control+p");
  await dialog(page).waitFor();
}
// The whole query in one input, so that no search for a part of it starts.
async function typeQuery(page, text) {
  await field(page).fill(text);
  await settles(() => field(page).inputValue(), text, `the field to read ${JSON.stringify(text)}`);
}
// Every search the palette could have started for the current query has
// been sent and recorded: a timer of the page's own with the palette's delay,
// set after the palette's, fires after it.
async function searchWindowPassed(page, sent) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 120)));
  await settleBridge(page, sent);
}

describe("command palette against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  let kube;
  let srv;
  let empty;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    browser = await launchBrowser();
    kubectl(["apply", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } }));
    for (const name of PODS)
      kubectl(
        ["apply", "-f", "-"],
        JSON.stringify({ apiVersion: "v1", kind: "Pod", metadata: { name, namespace: NS }, spec: { containers: [{ name: "main", image: "palette-e2e" }] } }),
      );
    dir = tempDir("orvu-e2e-palette-");
    kube = writeKubeconfig(dir.dir, ["alpha", "beta"]);
    const emptyConfig = join(dir.dir, "empty-kubeconfig");
    writeFileSync(emptyConfig, "apiVersion: v1\nkind: Config\n");
    [srv, empty] = await Promise.all([
      startServe([], {
        env: { KUBECONFIG: kube.path },
        prepare: (home) =>
          writeConfig(home, {
            settings: { language: "en", setupCompleted: true, assistant: false },
            contexts: { [kube.ids.beta]: { isProduction: true } },
          }),
      }),
      startServe([], {
        env: { KUBECONFIG: emptyConfig },
        prepare: (home) => writeConfig(home, { settings: { language: "de", setupCompleted: true } }),
      }),
    ]);
  });
  after(async () => {
    await browser?.close();
    for (const s of [srv, empty]) if (s) assert.equal(await s.stop(), 0);
    dir?.remove();
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // The program's page with the frames it sends recorded; ready once the
  // root drew the status bar (and, with contexts, selected the first).
  async function open(server, { withContext = true } = {}) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 800 } });
    const page = await context.newPage();
    const sent = recordFrames(page);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(() => localStorage.removeItem("orvu.layout"));
    await loadServe(page, server.url);
    await page.locator('[data-slot="status-bar"]').waitFor();
    if (withContext) await page.locator('[data-slot="status-bar"] [data-slot="context-name"]', { hasText: "alpha" }).waitFor();
    return { page, sent, errors, close: () => context.close() };
  }

  test("apps and set order the workloads and hide the rest; no group moves ahead; Enter opens the first kind in place", async () => {
    const { page, errors, close } = await open(srv);
    try {
      await openPalette(page);
      assert.equal(await field(page).getAttribute("placeholder"), "Resource, cluster or question…");
      await typeQuery(page, "apps");
      await settles(
        () => entriesOf(page, "catalog:res.workloads"),
        ["res:apps/v1/DaemonSet", "res:apps/v1/Deployment", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"],
        "the workloads for apps",
      );
      assertFixedOrder(await groupsOf(page));
      await settles(() => highlighted(page), "res:apps/v1/DaemonSet", "DaemonSets highlighted");

      await typeQuery(page, "set");
      await settles(
        () => entriesOf(page, "catalog:res.workloads"),
        ["res:apps/v1/DaemonSet", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"],
        "the workloads for set",
      );
      // The settings action outscores every workload and still comes after.
      const groups = await groupsOf(page);
      assert.ok(groups.includes("actions"), groups.join(", "));
      assertFixedOrder(groups);

      // Enter runs the highlighted kind: a Pods list, then Deployments in its place.
      await typeQuery(page, "pods");
      await settles(() => highlighted(page), "res:/v1/Pod", "Pods highlighted");
      await page.keyboard.press("Enter");
      await dialog(page).waitFor({ state: "detached" });
      await page.locator('[data-slot="workspace-tab"]', { hasText: "Pods" }).waitFor();
      await openPalette(page);
      assert.equal(await field(page).inputValue(), "", "running an entry clears the query");
      await typeQuery(page, "deploy");
      await settles(() => highlighted(page), "res:apps/v1/Deployment", "Deployments highlighted");
      await page.keyboard.press("Enter");
      await page.locator('[data-slot="workspace-tab"]', { hasText: "Deployments" }).waitFor();
      const titles = await page.locator('[data-slot="workspace-tab"]').allInnerTexts();
      assert.equal(titles.length, 1, `the list in front is replaced: ${titles.join(", ")}`);
      assert.match(titles[0], /^Deployments\b/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("one character sends no search and shows no object group; blanks hide nothing and ask nothing; no assistant; settings opens the settings", async () => {
    const { page, sent, errors, close } = await open(srv);
    try {
      await openPalette(page);
      // Custom groups come and go with the cluster's kinds (other tests add
      // some meanwhile): the comparisons leave them out.
      const fixed = async () => (await layoutOf(page)).filter(([g]) => !g.startsWith("custom:"));
      const full = await fixed();
      assert.deepEqual(full.map(([g]) => g), [...BUILT_IN, "clusters", "actions"]);
      assert.deepEqual(await entriesOf(page, "actions"), ["action:alerts", "action:settings", "action:addKubeconfig"]);

      await typeQuery(page, "p");
      await searchWindowPassed(page, sent);
      assert.deepEqual(framesOf(sent, "search_objects"), []);
      const groups = await groupsOf(page);
      assert.ok(groups.length > 0 && !groups.includes("objects"), groups.join(", "));

      await typeQuery(page, "   ");
      await searchWindowPassed(page, sent);
      assert.deepEqual(await fixed(), full, "blanks hide and reorder nothing");
      assert.deepEqual(framesOf(sent, "search_objects"), []);

      // A query nothing matches: the hint, which is never highlighted, and
      // no question to the assistant.
      await typeQuery(page, "zzqx");
      await settles(() => layoutOf(page), [["objects", ["hint"]]], "the hint alone");
      await until(() => framesOf(sent, "search_objects").length === 1, "the search for zzqx");
      assert.deepEqual(framesOf(sent, "search_objects")[0].args, { context: kube.ids.alpha, query: "zzqx", limit: 20 });
      await settleBridge(page, sent);
      assert.deepEqual(await layoutOf(page), [["objects", ["hint"]]]);
      for (const key of ["ArrowDown", "ArrowUp", "End"]) {
        await page.keyboard.press(key);
        assert.equal(await highlighted(page), null, key);
      }

      // In English, settings finds the settings entry, which opens the dialog.
      await typeQuery(page, "settings");
      await settles(() => entriesOf(page, "actions"), ["action:settings"], "the settings entry");
      await settles(() => highlighted(page), "action:settings", "the settings entry highlighted");
      await page.keyboard.press("Enter");
      await page.locator('[data-slot="settings-dialog"]').waitFor();
      assert.equal(await dialog(page).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("Escape keeps the query; the production context carries its badge; choosing the other context selects it", async () => {
    const { page, errors, close } = await open(srv);
    try {
      await openPalette(page);
      await typeQuery(page, "bet");
      await settles(() => entriesOf(page, "clusters"), [`ctx:${kube.ids.beta}`], "beta found");
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      await openPalette(page);
      assert.equal(await field(page).inputValue(), "bet");
      const entry = page.locator(`[data-entry="ctx:${kube.ids.beta}"]`);
      assert.equal(await entry.locator('[data-slot="production"]').innerText(), "Production");
      // The badge wears the warning colour.
      const [badge, warn] = await entry.locator('[data-slot="production"]').evaluate((el) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--color-status-warn)";
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return [getComputedStyle(el).color, c];
      });
      assert.equal(badge, warn);
      await entry.click();
      await dialog(page).waitFor({ state: "detached" });
      await page.locator('[data-slot="status-bar"] [data-slot="context-name"]', { hasText: "beta" }).waitFor();
      await page.locator('[data-slot="status-bar"] [data-slot="production"]', { hasText: "Production" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("an object found by search opens its list with its row selected", async () => {
    const { page, sent, errors, close } = await open(srv);
    try {
      // A Pods list keeps a watch running for the search.
      await openPalette(page);
      await typeQuery(page, "pods");
      await settles(() => highlighted(page), "res:/v1/Pod", "Pods highlighted");
      await page.keyboard.press("Enter");
      const table = page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [data-slot="resource-table"]');
      await until(async () => (await table.locator('[data-slot="table-indicator"]').getAttribute("data-state").catch(() => null)) === "ready", "the Pods list", 30_000);

      await openPalette(page);
      await typeQuery(page, POD_PREFIX);
      const ids = PODS.map((name) => `obj:Pod/${NS}/${name}`);
      await settles(() => entriesOf(page, "objects"), ids, "the two pods found");
      assert.deepEqual(framesOf(sent, "search_objects").at(-1).args, { context: kube.ids.alpha, query: POD_PREFIX, limit: 20 });
      assert.equal(
        (await page.locator(`[data-entry="${ids[1]}"] [data-slot="palette-kind"]`).innerText()).trim(),
        `Pod · ${NS}`,
      );
      await page.keyboard.press("ArrowDown");
      await settles(() => highlighted(page), ids[1], "the second pod highlighted");
      await page.keyboard.press("Enter");
      await dialog(page).waitFor({ state: "detached" });
      await page.locator(`[data-slot="detail-pane"][data-name="${PODS[1]}"][data-namespace="${NS}"]`).waitFor({ timeout: 30_000 });
      // The table draws only the rows in view: narrowed to the test's pods,
      // the chosen one is drawn selected.
      await table.locator('[data-slot="table-filter"]').fill(POD_PREFIX);
      const row = table.locator(`[role="row"][data-row-name="${PODS[1]}"]`);
      await until(async () => (await row.getAttribute("aria-selected").catch(() => null)) === "true", "the pod's row selected");
      assert.equal(await page.locator('[data-slot="workspace-tab"]').count(), 1, "the list was opened in place");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("without contexts only actions show and no search runs; einst finds the settings, which open; a kubeconfig is added", async () => {
    const { page, sent, errors, close } = await open(empty, { withContext: false });
    try {
      await openPalette(page);
      assert.deepEqual(await layoutOf(page), [["actions", ["action:settings", "action:addKubeconfig"]]]);
      await typeQuery(page, "einst");
      await searchWindowPassed(page, sent);
      assert.deepEqual(framesOf(sent, "search_objects"), []);
      assert.deepEqual(await layoutOf(page), [["actions", ["action:settings"]]]);
      await settles(() => highlighted(page), "action:settings", "the settings entry highlighted");
      await page.keyboard.press("Enter");
      await page.locator('[data-slot="settings-dialog"]').waitFor();
      assert.equal(await dialog(page).count(), 0);
      await page.keyboard.press("Escape");
      await page.locator('[data-slot="settings-dialog"]').waitFor({ state: "detached" });

      // Adding a kubeconfig: the native dialog's answer goes to add_kubeconfig,
      // and its context is offered next time.
      const added = writeKubeconfig(dir.dir, ["gamma"]);
      await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), added.path);
      await openPalette(page);
      await typeQuery(page, "kubeconfig");
      await settles(() => highlighted(page), "action:addKubeconfig", "add kubeconfig highlighted");
      await page.keyboard.press("Enter");
      await until(() => framesOf(sent, "add_kubeconfig").length === 1, "add_kubeconfig");
      assert.deepEqual(framesOf(sent, "add_kubeconfig")[0].args, { path: added.path });
      await page.locator('[data-slot="status-bar"] [data-slot="context-name"]', { hasText: "gamma" }).waitFor();

      // A file that is no kubeconfig: the back end's text in an error toast.
      const bad = join(dir.dir, "missing.yaml");
      await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), bad);
      await openPalette(page);
      await typeQuery(page, "kubeconfig");
      await settles(() => highlighted(page), "action:addKubeconfig", "add kubeconfig highlighted again");
      await page.keyboard.press("Enter");
      await page.locator("[data-sonner-toast][data-type=error]").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
