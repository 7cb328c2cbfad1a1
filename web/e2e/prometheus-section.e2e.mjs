// The Prometheus section of the context settings dialog on the program's own
// page in headless Chromium against the real program in --serve: a real
// Prometheus (prometheus.mjs), directly and behind nginx with a bearer token,
// the token in a real keyring (keyring.mjs), contexts.json checked on disk.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startKeyring } from "./keyring.mjs";
import { startPrometheus } from "./prometheus.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { configDir, tempDir, until, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const SERVICE = "dev.zelto.orvu.k8s.prometheus";
const TOKEN = "right-token-e2e";

let browser;
let keyring;
let prom;
let nginx;
let kubeDir;
before(async () => {
  kubeDir = tempDir("orvu-e2e-prom-");
  keyring = await startKeyring();
  prom = await startPrometheus({
    pods: [
      { ns: "shop", pod: "web-1", cpuCores: 0.25, memoryBytes: 64e6 },
      { ns: "shop", pod: "web-2", cpuCores: 0.5, memoryBytes: 96e6 },
    ],
    nodes: [{ node: "node-a", cpuCores: 1.5, memoryBytes: 4e9 }],
  });
  nginx = await prom.withNginx(TOKEN);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await prom?.stop();
  await keyring?.stop();
  kubeDir?.remove();
});

const readContexts = (home) => JSON.parse(readFileSync(join(configDir(home), "contexts.json"), "utf8"));
const contextsText = (home) => readFileSync(join(configDir(home), "contexts.json"), "utf8");

async function open(srv) {
  const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await loadServe(page, srv.url);
  await page.locator('[data-slot="hotbar"]').waitFor({ timeout: 20_000 });
  return { context, page, errors };
}

// The dialog of one context, opened from its hotbar button's menu.
async function openDialog(page, id) {
  await page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Cluster-Einstellungen…" }).click();
  const dlg = page.locator('[data-slot="context-settings"]');
  await dlg.waitFor();
  return dlg;
}

async function chooseRoute(page, dlg, route) {
  await dlg.locator('[data-slot="prometheus-route"]').click();
  await page.locator(`[role="option"][data-route="${route}"]`).click();
}

// Runs a test and waits for its probe line; answers its text and tone.
async function runTest(dlg) {
  await dlg.locator('[data-slot="prometheus-test"]').click();
  const probe = dlg.locator('[data-slot="prometheus-probe"]');
  await probe.waitFor({ timeout: 60_000 });
  return { text: await probe.innerText(), tone: await probe.getAttribute("data-tone") };
}

describe("Prometheus section", () => {
  test("tests a direct and a token-protected Prometheus, saves the token only to the keyring, and switches off", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["prom-e2e"]);
    const id = kube.ids["prom-e2e"];
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path, ...keyring.env },
      prepare: (home) =>
        writeConfig(home, {
          settings: { language: "de", languageChosen: true, setupCompleted: true },
          contexts: { [id]: { pinned: true } },
        }),
    });
    const { context, page, errors } = await open(srv);
    try {
      // Direct: every object of the exporter got values.
      let dlg = await openDialog(page, id);
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="prometheus-url"]').fill(` ${prom.url} `);
      await chooseRoute(page, dlg, "direct");
      assert.deepEqual(await runTest(dlg), { text: `Erreichbar, ${prom.objects} Objekte mit Werten.`, tone: "ok" });

      // Queries that match no series.
      await dlg.locator('[data-slot="prometheus-queries-toggle"]').click();
      const fields = dlg.locator('[data-slot="prometheus-query"]');
      for (let i = 0; i < 10; i++) await fields.nth(i).fill("sum by (node) (no_such_metric_e2e)");
      assert.deepEqual(await runTest(dlg), {
        text: "Erreichbar, aber kein Objekt bekam Werte — die Abfragen passen nicht zum Label-Schema.",
        tone: "warn",
      });
      await dlg.locator('[data-slot="cancel"]').click();
      await dlg.waitFor({ state: "detached" });

      // Behind nginx with a wrong token: the 401 in the probe line. The
      // typed token went into the keyring before the test; cancelling
      // leaves contexts.json without a Prometheus value.
      dlg = await openDialog(page, id);
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="prometheus-url"]').fill(nginx.url);
      await chooseRoute(page, dlg, "direct");
      await dlg.locator('[data-slot="prometheus-token"]').fill("wrong-token-e2e");
      const refused = await runTest(dlg);
      assert.equal(refused.tone, "warn");
      assert.match(refused.text, /401/);
      await dlg.locator('[data-slot="cancel"]').click();
      await dlg.waitFor({ state: "detached" });
      assert.equal(keyring.lookup(SERVICE, id), "wrong-token-e2e");
      assert.equal(readContexts(srv.home).contexts[id]?.prometheus ?? null, null);

      // Saving with the right token: usesToken true, the token in the
      // keyring and nowhere in contexts.json.
      dlg = await openDialog(page, id);
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="prometheus-url"]').fill(` ${nginx.url} `);
      await chooseRoute(page, dlg, "direct");
      await dlg.locator('[data-slot="prometheus-token"]').fill(TOKEN);
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      let saved = readContexts(srv.home).contexts[id].prometheus;
      assert.deepEqual([saved.url, saved.throughTunnel, saved.tunnel, saved.usesToken], [nginx.url, false, null, true]);
      assert.equal(contextsText(srv.home).includes(TOKEN), false, "the token reached contexts.json");
      assert.equal(keyring.lookup(SERVICE, id), TOKEN);

      // Opened again: no token shown, the stored one is used by the test, and
      // a save with the field blank keeps it.
      dlg = await openDialog(page, id);
      const token = dlg.locator('[data-slot="prometheus-token"]');
      assert.equal(await token.inputValue(), "");
      assert.equal(await token.getAttribute("placeholder"), "hinterlegt — zum Ersetzen neu eingeben");
      assert.equal(await dlg.locator('[data-slot="prometheus-route"]').innerText(), "Direkt");
      assert.deepEqual(await runTest(dlg), { text: `Erreichbar, ${prom.objects} Objekte mit Werten.`, tone: "ok" });
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      saved = readContexts(srv.home).contexts[id].prometheus;
      assert.equal(saved.usesToken, true);
      assert.equal(keyring.lookup(SERVICE, id), TOKEN);
      assert.ok(!nginx.accessLog().includes(TOKEN), "nginx logged the token");
      assert.ok(!srv.lines.some((l) => l.includes(TOKEN)), "the token is in a log line");

      // The switch off saves null.
      dlg = await openDialog(page, id);
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      await until(() => (readContexts(srv.home).contexts[id]?.prometheus ?? null) === null, "the Prometheus value removed");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });

  test("without a bastion the cluster route cannot be chosen, but a saved one stays with its hint", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["prom-cluster-route"]);
    const id = kube.ids["prom-cluster-route"];
    const prometheus = { url: "http://prometheus.monitoring.svc:9090", throughTunnel: true, tunnel: null, usesToken: false };
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path, ...keyring.env },
      prepare: (home) =>
        writeConfig(home, {
          settings: { language: "de", languageChosen: true, setupCompleted: true },
          contexts: { [id]: { pinned: true, prometheus } },
        }),
    });
    const { context, page, errors } = await open(srv);
    try {
      const dlg = await openDialog(page, id);
      assert.equal(await dlg.locator('[data-slot="prometheus-switch"]').getAttribute("aria-checked"), "true");
      assert.equal(await dlg.locator('[data-slot="prometheus-route"]').innerText(), "Über die Bastion des Clusters");
      assert.equal(await dlg.locator('[data-slot="prometheus-route-hint"]').innerText(), "Für diesen Cluster ist keine Bastion eingerichtet.");
      await dlg.locator('[data-slot="prometheus-route"]').click();
      assert.equal(await page.locator('[role="option"][data-route="cluster"]').getAttribute("aria-disabled"), "true");
      await page.keyboard.press("Escape");
      await page.locator('[role="listbox"]').waitFor({ state: "detached" });
      await dlg.locator('[data-slot="display-name"]').fill("mit Prometheus");
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      const saved = readContexts(srv.home).contexts[id];
      assert.equal(saved.displayName, "mit Prometheus");
      assert.deepEqual([saved.prometheus.url, saved.prometheus.throughTunnel, saved.prometheus.tunnel], [prometheus.url, true, null]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
