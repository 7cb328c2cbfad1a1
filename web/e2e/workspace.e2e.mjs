// The workspace of tabs against the real program in --serve and the local
// test cluster: lists opened from the resource tree focus, replace or add
// tabs; pins, the tab menu and the tab shortcuts reorder and close them; the
// layout survives a reload and an unreadable stored layout is dropped.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { recordFrames, recordReceived, settleBridge, until } from "./root-fixtures.mjs";


const NS = `e2e-ws-${process.pid}-${Date.now().toString(36)}`;

const titles = (page) => page.locator('[data-slot="workspace-tab"]').allInnerTexts().then((l) => l.map((s) => s.trim()));
const activeTitle = (page) => page.locator(".dv-tab.dv-active-tab [data-slot=workspace-tab]").innerText().then((s) => s.trim());
const entry = (page, key) => page.locator(`[data-entry="${key}"]`);
const tab = (page, title) => page.locator('[data-slot="workspace-tab"]', { hasText: title });
// The table renders only the rows in view: narrow the visible list to the
// test's namespace so that its rows are among them.
const narrowTo = (page, text) => page.locator('[data-slot="tab-view"]:visible [data-slot="table-filter"]').fill(text);

const untilTitles = (page, want) =>
  until(async () => JSON.stringify(await titles(page)) === JSON.stringify(want), `titles ${JSON.stringify(want)}`).catch(async (e) => {
    assert.deepEqual(await titles(page), want, e.message);
  });

async function menu(page, title) {
  await tab(page, title).click({ button: "right" });
  const m = page.getByRole("menu");
  await m.waitFor();
  return m;
}

// Drags one tab by the pointer onto the left edge of another.
async function dragTab(page, fromTitle, toTitle) {
  const from = await tab(page, fromTitle).boundingBox();
  const to = await tab(page, toTitle).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + ((to.x + 5 - from.x) * i) / 10, to.y + to.height / 2);
  await page.mouse.up();
}

describe("workspace of tabs against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  const servers = {};
  const ids = {};
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    browser = await launchBrowser();
    kubectl(["apply", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } }));
    kubectl(
      ["apply", "-f", "-"],
      JSON.stringify({ apiVersion: "v1", kind: "Pod", metadata: { name: "ws-one", namespace: NS }, spec: { containers: [{ name: "main", image: "e2e-ws" }] } }),
    );
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-ws-"));
    const one = join(dir, "one.kubeconfig");
    writeFileSync(one, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]), { mode: 0o600 });
    const both = join(dir, "both.kubeconfig");
    writeFileSync(both, kubectl(["config", "view", "--raw", "--flatten"]), { mode: 0o600 });
    servers.one = await startServe([], { env: { KUBECONFIG: one } });
    servers.both = await startServe([], { env: { KUBECONFIG: both } });
  });
  after(async () => {
    await browser?.close();
    for (const srv of Object.values(servers)) assert.equal(await srv.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // A page in English with every context connected and an empty workspace.
  async function open(name) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 800 } });
    const { page, errors } = await openPage(context, servers[name].url);
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    const list = await page.evaluate(async () => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      for (const c of s.contexts) await window.orvuIpc.commands.cluster.connect(c.id).catch(() => {});
      localStorage.removeItem("orvu.layout");
      return s.contexts.map((c) => [c.contextName, c.id]);
    });
    for (const [n, id] of list) ids[n] = id;
    await loadServe(page, servers[name].url);
    await entry(page, "/v1/Pod").waitFor();
    // A reload goes to the program's address with its token again.
    const reload = () => loadServe(page, servers[name].url);
    return { page, errors, warnings, reload, close: () => context.close() };
  }

  test("the tree focuses, replaces or adds list tabs; a list shows the cluster's rows", async () => {
    const { page, errors, close } = await open("one");
    try {
      await entry(page, "/v1/Pod").click();
      await untilTitles(page, ["Pods"]);
      await entry(page, "/v1/Pod").click();
      await untilTitles(page, ["Pods"]);
      await narrowTo(page, NS);
      await page.locator("[data-row-name=ws-one]").first().waitFor();
      // A plain click on another kind turns the unpinned list into it.
      await entry(page, "apps/v1/Deployment").click();
      await untilTitles(page, ["Deployments"]);
      // Ctrl asks for a new tab.
      await entry(page, "/v1/Pod").click({ modifiers: ["Control"] });
      await untilTitles(page, ["Deployments", "Pods"]);
      // With the active list pinned a plain click adds a tab.
      await (await menu(page, "Pods")).getByRole("menuitem", { name: "Pin to the left" }).click();
      await untilTitles(page, ["Pods", "Deployments"]);
      await tab(page, "Pods").click();
      await entry(page, "/v1/Service").click();
      await untilTitles(page, ["Pods", "Deployments", "Services"]);
      assert.equal(await activeTitle(page), "Services");
      // The pinned tab shows its pin and no close button.
      assert.equal(await tab(page, "Pods").getByRole("img", { name: "pinned" }).count(), 1);
      assert.equal(await tab(page, "Pods").getByRole("button", { name: "Close" }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("pins move tabs, the tab menu closes around pinned tabs, the shortcuts act on the tab list", async () => {
    const { page, errors, close } = await open("one");
    try {
      for (const key of ["/v1/Pod", "apps/v1/Deployment", "/v1/Service", "/v1/ConfigMap"])
        await entry(page, key).click({ modifiers: ["Control"] });
      await untilTitles(page, ["Pods", "Deployments", "Services", "ConfigMaps"]);
      await (await menu(page, "Pods")).getByRole("menuitem", { name: "Pin to the left" }).click();
      await (await menu(page, "Services")).getByRole("menuitem", { name: "Pin to the left" }).click();
      await untilTitles(page, ["Pods", "Services", "Deployments", "ConfigMaps"]);
      // Unpinning puts the tab at the start of the unpinned ones.
      await (await menu(page, "Pods")).getByRole("menuitem", { name: "Unpin" }).click();
      await untilTitles(page, ["Services", "Pods", "Deployments", "ConfigMaps"]);

      // On the last tab nothing is to its right.
      const last = await menu(page, "ConfigMaps");
      const right = last.getByRole("menuitem", { name: "Close all to the right (0)" });
      assert.equal(await right.getAttribute("aria-disabled"), "true");
      assert.equal(await last.getByRole("menuitem", { name: "Close all others (2)" }).count(), 1);
      await page.keyboard.press("Escape");
      // Close others keeps the pinned tab.
      await (await menu(page, "Deployments")).getByRole("menuitem", { name: "Close all others (2)" }).click();
      await untilTitles(page, ["Services", "Deployments"]);

      await entry(page, "/v1/Pod").click({ modifiers: ["Control"] });
      await entry(page, "/v1/ConfigMap").click({ modifiers: ["Control"] });
      await untilTitles(page, ["Services", "Deployments", "Pods", "ConfigMaps"]);
      await tab(page, "Services").click();
      // The shortcut acts on the active tab: let the click's activation land
      // first (on a loaded machine it can trail the next key press).
      await until(async () => (await activeTitle(page)) === "Services", "the click activates Services");
      await page.keyboard.press("Control+9");
      await until(async () => (await activeTitle(page)) === "ConfigMaps", "Ctrl+9 activates the last tab");
      await page.keyboard.press("Control+Shift+Tab");
      await until(async () => (await activeTitle(page)) === "Pods", "Ctrl+Shift+Tab goes back one");
      await page.keyboard.press("Control+1");
      await until(async () => (await activeTitle(page)) === "Services", "Ctrl+1 activates the first tab");
      await page.keyboard.press("Control+Shift+Tab");
      await until(async () => (await activeTitle(page)) === "ConfigMaps", "Ctrl+Shift+Tab wraps around");
      // Ctrl+W closes the active tab, a pinned one too.
      await page.keyboard.press("Control+1");
      await page.keyboard.press("Control+w");
      await untilTitles(page, ["Deployments", "Pods", "ConfigMaps"]);

      // The overflow menu lists the group's tabs; choosing one activates it.
      await page.getByRole("button", { name: "All tabs" }).click();
      const items = page.getByRole("menuitem");
      assert.deepEqual((await items.allInnerTexts()).map((s) => s.trim()), ["Deployments", "Pods", "ConfigMaps"]);
      await items.filter({ hasText: "Deployments" }).click();
      await until(async () => (await activeTitle(page)) === "Deployments", "the overflow menu activates");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("after a drag the pinned tabs of a group come first again", async () => {
    const { page, errors, close } = await open("one");
    try {
      for (const key of ["/v1/Pod", "apps/v1/Deployment", "/v1/Service"]) await entry(page, key).click({ modifiers: ["Control"] });
      await untilTitles(page, ["Pods", "Deployments", "Services"]);
      // Without a pin the drag puts the tab first.
      await dragTab(page, "Services", "Pods");
      await untilTitles(page, ["Services", "Pods", "Deployments"]);
      await (await menu(page, "Pods")).getByRole("menuitem", { name: "Pin to the left" }).click();
      await untilTitles(page, ["Pods", "Services", "Deployments"]);
      await dragTab(page, "Deployments", "Pods");
      await untilTitles(page, ["Pods", "Deployments", "Services"]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a reload restores the layout with every tab marked restored; an unreadable layout is dropped", async () => {
    const { page, errors, warnings, reload, close } = await open("one");
    try {
      await entry(page, "/v1/Pod").click();
      await entry(page, "apps/v1/Deployment").click({ modifiers: ["Control"] });
      await (await menu(page, "Pods")).getByRole("menuitem", { name: "Pin to the left" }).click();
      await untilTitles(page, ["Pods", "Deployments"]);
      await reload();
      await untilTitles(page, ["Pods", "Deployments"]);
      assert.equal(await tab(page, "Pods").getByRole("img", { name: "pinned" }).count(), 1);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("orvu.layout")));
      const panels = Object.values(stored.panels);
      assert.deepEqual(panels.map((p) => [p.id, p.contentComponent ?? p.component, p.params.restored, p.params.pinned === true]).sort(), [
        ["panel-1", "resourceList", true, true],
        ["panel-2", "resourceList", true, false],
      ]);

      // A tab of a context that is gone stays, shows the back end's error and
      // no context suffix.
      await page.evaluate(() => {
        const layout = JSON.parse(localStorage.getItem("orvu.layout"));
        layout.panels["panel-2"].params.tab.context = "vanished-context";
        localStorage.setItem("orvu.layout", JSON.stringify(layout));
      });
      await reload();
      await untilTitles(page, ["Pods", "Deployments"]);
      await tab(page, "Deployments").click();
      const alert = page.locator('[data-slot="tab-view"][data-kind="resourceList"] [role="alert"]');
      await alert.waitFor();
      assert.notEqual((await alert.innerText()).trim(), "");

      await page.evaluate(() => localStorage.setItem("orvu.layout", "{not json"));
      await reload();
      await entry(page, "/v1/Pod").waitFor();
      await until(async () => (await page.evaluate(() => localStorage.getItem("orvu.layout"))) !== "{not json", "the bad layout is removed");
      assert.deepEqual(await titles(page), []);
      assert.ok(warnings.some((w) => w.startsWith("layout not restorable")), warnings.join("\n"));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a hidden list catches up with one snapshot when shown after its rows changed, and asks nothing otherwise", async () => {
    const { page, errors, reload, close } = await open("one");
    const sent = recordFrames(page);
    const received = recordReceived(page);
    const snapshots = () => sent.filter((f) => f.cmd === "snapshot").map((f) => f.args.target);
    const podName = `ws-late-${Date.now().toString(36)}`;
    try {
      // The page was opened before the recorders: reload so its socket is seen.
      await reload();
      await entry(page, "/v1/Pod").waitFor();
      await entry(page, "/v1/Pod").click();
      await narrowTo(page, NS);
      await page.locator('[data-row-name="ws-one"]').waitFor();
      await entry(page, "apps/v1/Deployment").click({ modifiers: ["Control"] });
      await untilTitles(page, ["Pods", "Deployments"]);
      // Hidden and nothing changed: showing it asks nothing.
      await tab(page, "Pods").click();
      await page.locator('[data-row-name="ws-one"]').waitFor();
      await settleBridge(page, sent);
      assert.deepEqual(snapshots(), []);
      // Hidden while a pod appears: one snapshot on show, and the row is there.
      await tab(page, "Deployments").click();
      await until(async () => (await activeTitle(page)) === "Deployments", "the Deployments tab to be active");
      await settleBridge(page, sent);
      kubectl(
        ["apply", "-f", "-"],
        JSON.stringify({ apiVersion: "v1", kind: "Pod", metadata: { name: podName, namespace: NS }, spec: { containers: [{ name: "main", image: "e2e-ws" }] } }),
      );
      // The program sent the hidden list the new row, and the page had it.
      await until(() => received.some((t) => t.includes(podName)), `the row of ${podName} sent to the page`, 30_000);
      await settleBridge(page, sent);
      assert.equal(await page.locator(`[data-row-name="${podName}"]`).count(), 0, "a hidden list applies no row change");
      assert.equal(await page.locator('[data-row-name="ws-one"]').count(), 1, "a hidden list stays mounted");
      assert.deepEqual(snapshots(), []);
      await tab(page, "Pods").click();
      await page.locator(`[data-row-name="${podName}"]`).waitFor({ state: "attached" });
      await until(async () => snapshots().length > 0, "a snapshot");
      await settleBridge(page, sent);
      assert.equal(snapshots().length, 1, JSON.stringify(snapshots()));
      assert.equal(snapshots()[0].gvk.kind, "Pod");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("with two contexts every title names its context", async () => {
    const { page, errors, close } = await open("both");
    try {
      await entry(page, "/v1/Pod").click();
      const [t] = await until(async () => {
        const l = await titles(page);
        return l.length === 1 && l;
      }, "a tab");
      const names = Object.keys(ids);
      assert.ok(names.length >= 2, names.join());
      assert.ok(names.some((n) => t === `Pods · ${n}`), `${t} names one of ${names.join(", ")}`);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
