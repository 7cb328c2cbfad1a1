// The change road from the resource table against the real program in
// --serve and the local test cluster: the row menus of the application and
// the rights of a read-only identity.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { entry, rowOf, shown, slot, toastWith } from "./page-parts.mjs";
import { recordFrames, tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `change-e2e-${RUN}`;
const NODE = `change-node-${RUN}`;
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const jsonpath = (args, path) => kubectl(["get", ...args, "-o", `jsonpath=${path}`]);

// Connecting, discovering and the dry runs take long on a loaded machine.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);

const dialog = (page) => slot(page, "command-preview");

// The open row menu as [label, disabled, missing-right text, look] and "---".
async function menuEntries(page) {
  const menu = slot(page, "row-menu");
  await shown(menu, "the row menu");
  return menu.evaluate((el) =>
    [...el.querySelectorAll('[role="menuitem"], [role="separator"]')].map((i) =>
      i.getAttribute("role") === "separator"
        ? "---"
        : [i.textContent, i.hasAttribute("data-disabled"), i.closest('[data-slot="disabled-hint"]')?.getAttribute("title") ?? null, i.getAttribute("data-variant")],
    ),
  );
}

// Picks an entry of a row's drop-down.
async function choose(page, name, action) {
  await rowOf(page, name).locator('[data-slot="row-actions"]').click();
  await slot(page, "row-menu").locator(`[data-action="${action}"]`).click();
}

// Waits for the preview dialog to show a preview and answers its id.
async function previewShown(page, what) {
  await until(async () => (await dialog(page).getAttribute("data-state-preview")) === "shown", what).catch(async (e) => {
    const err = await slot(page, "preview-error").allInnerTexts();
    throw new Error(`${e.message}; errors: ${JSON.stringify(err)}`);
  });
  return Number(await dialog(page).getAttribute("data-preview-id"));
}

async function execute(page) {
  await until(async () => !(await slot(page, "preview-execute").isDisabled()), "Execute to be enabled");
  await slot(page, "preview-execute").click();
}

describe("changes from the resource table", { skip: needCluster }, () => {
  let browser;
  let dir;
  let kube;
  let srv;
  let readOnly;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    const labels = (app) => ({ selector: { matchLabels: { app } }, template: { metadata: { labels: { app } }, spec: { containers: [{ name: "main", image: "change-e2e" }] } } });
    for (const name of ["web", "api"])
      apply({ apiVersion: "apps/v1", kind: "Deployment", metadata: { name, namespace: NS }, spec: { replicas: 2, ...labels(name) } });
    apply({ apiVersion: "apps/v1", kind: "DaemonSet", metadata: { name: "agent", namespace: NS }, spec: labels("agent") });
    apply({ apiVersion: "v1", kind: "ConfigMap", metadata: { name: "settings", namespace: NS }, data: { mode: "a" } });
    apply({ apiVersion: "v1", kind: "Pod", metadata: { name: "solo", namespace: NS }, spec: { containers: [{ name: "main", image: "change-e2e" }] } });
    apply({ apiVersion: "v1", kind: "Node", metadata: { name: NODE, labels: { type: "kwok", "kubernetes.io/hostname": NODE } } });

    dir = tempDir("orvu-e2e-change-");
    // Two contexts of the same cluster and identity; the second is marked
    // production before anything connects (the flag is read at connect).
    kube = writeKubeconfig(dir.dir, ["work", "prod"]);
    srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) =>
        writeConfig(home, {
          settings: { language: "de", setupCompleted: true },
          contexts: { [kube.ids.work]: { pinned: true }, [kube.ids.prod]: { pinned: true, isProduction: true } },
        }),
    });
    const noExec = join(dir.dir, "no-exec.kubeconfig");
    writeFileSync(noExec, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "no-exec"]), { mode: 0o600 });
    readOnly = await startServe([], {
      env: { KUBECONFIG: noExec },
      prepare: (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true } }),
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const s of [srv, readOnly]) if (s) assert.equal(await s.stop(), 0);
    dir?.remove();
    if (cluster) {
      kubectl(["delete", "node", NODE, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
    }
  });

  // A page of `server` with the namespace filter on the test's namespace, an
  // empty workspace, the context named `name` (else the first) selected and
  // connected, and the list of `kind` open.
  async function open(server, kindKey, { contextName = null, locale = "de-DE" } = {}) {
    const context = await browser.newContext({ locale, viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const sent = recordFrames(page);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    const id = await page.evaluate(
      async ([ns, name]) => {
        const s = await window.orvuIpc.commands.contexts.listContexts();
        const c = name ? s.contexts.find((x) => x.contextName === name) : s.contexts[0];
        localStorage.removeItem("orvu.layout");
        localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
        return c.id;
      },
      [NS, contextName],
    );
    await loadServe(page, server.url);
    await shown(slot(page, "status-bar"), "the status bar");
    if (contextName) await page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`).click();
    await shown(entry(page, kindKey), `the sidebar entry ${kindKey}`);
    await entry(page, kindKey).click();
    return { page, sent, errors, id, close: () => context.close() };
  }

  test("a Deployment row offers Explain, Edit, Scale…, Restart rollout and Delete… as context menu and drop-down; clicks inside select nothing", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      const expected = [
        ["Erklären", false, null, "default"],
        "---",
        ["Bearbeiten", false, null, "default"],
        ["Skalieren…", false, null, "default"],
        ["Rollout neu starten", false, null, "default"],
        "---",
        ["Löschen…", false, null, "destructive"],
      ];
      await rowOf(page, "web").click({ button: "right" });
      assert.deepEqual(await menuEntries(page), expected);
      await page.keyboard.press("Escape");
      await shown(slot(page, "row-menu"), "the context menu to close", "detached");
      const button = rowOf(page, "web").locator('[data-slot="row-actions"]');
      assert.equal(await button.getAttribute("aria-label"), "Aktionen für web");
      await button.click();
      assert.deepEqual(await menuEntries(page), expected);
      await page.keyboard.press("Escape");
      await shown(slot(page, "row-menu"), "the drop-down to close", "detached");
      // Neither the button nor its menu selected the row: no detail pane.
      assert.equal(await slot(page, "detail-pane").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the read-only identity sees Scale, Restart and Delete disabled with the missing right in the row's namespace, and no forward for a Pod", async () => {
    const { page, errors, close } = await open(readOnly, "apps/v1/Deployment", { locale: "en-US" });
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      await rowOf(page, "web").locator('[data-slot="row-actions"]').click();
      const patch = `You lack the right to “patch deployments” in ${NS}.`;
      await until(async () => (await menuEntries(page)).some((e) => e[0] === "Delete…" && e[1]), "the access answer to disable Delete");
      assert.deepEqual(await menuEntries(page), [
        ["Explain", false, null, "default"],
        "---",
        ["Edit", false, null, "default"],
        ["Scale…", true, patch, "default"],
        ["Restart rollout", true, patch, "default"],
        "---",
        ["Delete…", true, `You lack the right to “delete deployments” in ${NS}.`, "default"],
      ]);
      await page.keyboard.press("Escape");

      await entry(page, "/v1/Pod").click();
      await shown(rowOf(page, "solo"), "the Pod row");
      await rowOf(page, "solo").locator('[data-slot="row-actions"]').click();
      await until(async () => (await menuEntries(page)).some((e) => e[0] === "Forward port…" && e[1]), "the access answer to disable the forward");
      const forward = (await menuEntries(page)).find((e) => e[0] === "Forward port…");
      assert.deepEqual(forward, ["Forward port…", true, `You lack the right to “create pods/portforward” in ${NS}.`, "default"]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
