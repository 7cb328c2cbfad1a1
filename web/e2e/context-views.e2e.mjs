// The context views on the program's own page in headless Chromium against
// the real program in --serve: prepared kubeconfigs and contexts.json in a
// fresh HOME, changes checked in contexts.json on disk.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServe, loadServe } from "./serve.mjs";
import { configDir, tempDir, until, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

let browser;
let kubeDir;
before(async () => {
  browser = await launchBrowser();
  kubeDir = tempDir("orvu-e2e-ctxviews-");
});
after(async () => {
  await browser?.close();
  kubeDir?.remove();
});

const readContexts = (home) => JSON.parse(readFileSync(join(configDir(home), "contexts.json"), "utf8"));

// The pinned ids by their order in contexts.json.
function pinnedOrder(home) {
  const doc = readContexts(home).contexts;
  return Object.entries(doc)
    .filter(([, m]) => m.pinned)
    .sort((a, b) => a[1].order - b[1].order)
    .map(([id]) => id);
}

async function open(srv, locale = "de-DE") {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await loadServe(page, srv.url);
  await page.locator('[data-slot="hotbar"]').waitFor({ timeout: 20_000 });
  return { context, page, errors };
}

const settings = (language) => ({ settings: { language, languageChosen: true, setupCompleted: true } });

describe("context views", { concurrency: true }, () => {
  test("dragging hotbar buttons rewrites the order in contexts.json", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["one", "two", "three", "four"]);
    const ids = ["one", "two", "three", "four"].map((n) => kube.ids[n]);
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) =>
        writeConfig(home, {
          ...settings("de"),
          contexts: Object.fromEntries(ids.map((id, i) => [id, { pinned: true, order: i }])),
        }),
    });
    const { context, page, errors } = await open(srv);
    try {
      const btn = (id) => page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`);
      const shown = () => page.locator('[data-slot="hotbar-context"]').evaluateAll((els) => els.map((e) => e.dataset.contextId));
      await btn(ids[3]).waitFor();
      assert.deepEqual(await shown(), ids);
      // First onto third.
      await btn(ids[0]).dragTo(btn(ids[2]));
      const first = [ids[1], ids[2], ids[0], ids[3]];
      await until(() => JSON.stringify(pinnedOrder(srv.home)) === JSON.stringify(first), "the first reorder on disk");
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(first), "the bar in the new order");
      // Fourth onto second of the new order.
      await btn(first[3]).dragTo(btn(first[1]));
      const second = [first[0], first[3], first[1], first[2]];
      await until(() => JSON.stringify(pinnedOrder(srv.home)) === JSON.stringify(second), "the second reorder on disk");
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(second), "the bar in the second order");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });

  test("without pinned contexts: only the menu; the panel pins, adds and removes kubeconfigs; unreadable files are listed", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["alpha", "beta"]);
    const extra = writeKubeconfig(kubeDir.dir, ["gamma"]);
    const broken = join(kubeDir.dir, "broken.yaml");
    writeFileSync(broken, "contexts: [: nope\n");
    const srv = await startServe([], {
      env: { KUBECONFIG: `${kube.path}:${broken}` },
      prepare: (home) => writeConfig(home, settings("en")),
    });
    const { context, page, errors } = await open(srv, "en-US");
    try {
      assert.equal(await page.locator('[data-slot="hotbar-context"]').count(), 0);
      await page.locator('[data-slot="hotbar-menu"]').click();
      // The count comes with the contexts' snapshot, which may follow the bar.
      const entry = page.locator('[data-slot="panel-entry"]');
      await until(async () => (await entry.innerText()) === "All contexts (2 unpinned)", '"All contexts (2 unpinned)" in the menu');
      await entry.click();
      const panel = page.locator('[data-slot="contexts-panel"]');
      await panel.waitFor();
      // The unreadable file: shortened, with the fixed German ending.
      const parts = broken.split("/");
      assert.equal(
        await panel.locator('[data-slot="failure"]').innerText(),
        `…/${parts.at(-2)}/${parts.at(-1)} nicht lesbar`,
      );

      // Pin beta: contexts.json holds it and the bar shows it.
      const row = (id) => panel.locator(`[data-slot="context-row"][data-context-id="${id}"]`);
      await row(kube.ids.beta).locator('[data-slot="toggle-pinned"]').click();
      await page.locator(`[data-slot="hotbar-context"][data-context-id="${kube.ids.beta}"]`).waitFor();
      assert.equal(readContexts(srv.home).contexts[kube.ids.beta].pinned, true);

      // Add a kubeconfig through the open dialog; its group can be removed.
      await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), extra.path);
      await panel.locator('[data-slot="panel-add"]').click();
      const group = panel.locator(`[data-slot="source-group"][data-path="${extra.path}"]`);
      await group.waitFor();
      assert.equal(await group.locator('[data-slot="context-row"]').count(), 1);
      assert.deepEqual(readContexts(srv.home).sources, [extra.path]);
      // The file of the default list is no one's to remove.
      assert.equal(await panel.locator(`[data-slot="source-group"][data-path="${kube.path}"] [data-slot="source-remove"]`).count(), 0);
      await group.locator('[data-slot="source-remove"]').click();
      await group.waitFor({ state: "detached" });
      assert.deepEqual(readContexts(srv.home).sources, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });

  test("the settings dialog saves the trimmed name, no colour and the production mark; a failing save stays open", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["prod-eu-1"]);
    const id = kube.ids["prod-eu-1"];
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) => writeConfig(home, { ...settings("de"), contexts: { [id]: { pinned: true, color: "#ef4444" } } }),
    });
    const { context, page, errors } = await open(srv);
    try {
      const btn = page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`);
      assert.equal(await btn.locator('[data-slot="initials"]').innerText(), "PE");
      await btn.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Cluster-Einstellungen…" }).click();
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      await dlg.locator('[data-slot="display-name"]').fill(" staging ");
      await dlg.getByRole("button", { name: "keine" }).click();
      await dlg.locator('[data-slot="production-switch"]').click();
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      const meta = readContexts(srv.home).contexts[id];
      assert.deepEqual([meta.displayName, meta.color, meta.isProduction], ["staging", null, true]);
      await until(async () => (await btn.locator('[data-slot="initials"]').innerText()) === "ST", "the new initials");
      assert.equal(await btn.locator('[data-slot="production"]').count(), 1);

      // contexts.json turned into a folder cannot be replaced (even for
      // root): the back end's text shows in a toast and the dialog stays.
      await btn.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Cluster-Einstellungen…" }).click();
      await dlg.waitFor();
      await dlg.locator('[data-slot="display-name"]').fill("other");
      const file = join(configDir(srv.home), "contexts.json");
      rmSync(file);
      mkdirSync(file);
      await dlg.locator('[data-slot="save"]').click();
      const toast = page.locator("[data-sonner-toast][data-type=error]");
      await toast.waitFor();
      assert.ok((await toast.innerText()).trim().length > 0);
      assert.equal(await dlg.isVisible(), true);
      assert.equal(await dlg.locator('[data-slot="save"]').isDisabled(), false);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
