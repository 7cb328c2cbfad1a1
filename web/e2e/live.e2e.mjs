// The resource tree and the live subscription against the real program in
// --serve: without a context the tree is dimmed; against the local test
// cluster it shows the custom groups discovery reports, marks what the
// restricted identity may not list, asks "listable" with the namespace only
// when exactly one is chosen, and a live subscription follows pods the test
// creates and deletes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { recordFrames, recordReceived, settleBridge, until } from "./root-fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page in a browser context of its own that reports German as the user's
// language (the interface follows it on first start).
async function openGerman(url) {
  const context = await browser.newContext({ locale: "de-DE" });
  const opened = await openPage(context, url);
  return { ...opened, close: () => context.close() };
}

const BUILT_IN_HEADINGS = ["Cluster", "Workloads", "Konfiguration", "Netzwerk", "Zugriff", "Speicher"];

const tree = (page) => page.getByRole("navigation", { name: "Ressourcen" });
const headings = (page) => page.locator("[data-group-toggle]").allTextContents();
const entry = (page, key) => page.locator(`[data-entry="${key}"]`);

async function tooltipOf(page, locator) {
  await locator.hover();
  const tip = page.getByRole("tooltip");
  await tip.waitFor({ state: "attached", timeout: 5000 });
  const text = await tip.textContent();
  for (let i = 0; (await tip.count()) > 0; i++) {
    assert.ok(i < 100, "the tooltip did not close");
    await page.mouse.move(1000 - (i % 2) * 10, 700);
    await page.waitForTimeout(50);
  }
  return text;
}

describe("resource tree without a context", () => {
  let srv;
  before(async () => {
    srv = await startServe([], { env: { KUBECONFIG: "/nonexistent-orvu-e2e/kubeconfig" } });
  });
  after(async () => {
    assert.equal(await srv.stop(), 0);
  });

  test("shows the six built-in groups dimmed, ignores the pointer and has no overview item", async () => {
    const { page, errors, close } = await openGerman(srv.url);
    try {
      await tree(page).waitFor();
      assert.deepEqual(await headings(page), BUILT_IN_HEADINGS);
      const look = await tree(page).evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).pointerEvents]);
      assert.deepEqual(look, ["0.4", "none"]);
      assert.equal(await entry(page, "overview").count(), 0);
      assert.equal(await entry(page, "/v1/Pod").count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});


const CUSTOM_GROUP = "e2e-live.orvu.example";
const K8S_IO_GROUP = "e2e-live.networking.k8s.io";
// A namespace of this run alone: one left from an earlier run may still be
// terminating.
const LIVE_NS = `e2e-live-${process.pid}-${Date.now().toString(36)}`;

const crd = (group, kind, plural, versions, annotations = {}) =>
  JSON.stringify({
    apiVersion: "apiextensions.k8s.io/v1",
    kind: "CustomResourceDefinition",
    metadata: { name: `${plural}.${group}`, annotations },
    spec: {
      group,
      scope: "Namespaced",
      names: { kind, plural, singular: kind.toLowerCase(), listKind: `${kind}List` },
      versions: versions.map((name, i) => ({
        name,
        served: true,
        storage: i === 0,
        schema: { openAPIV3Schema: { type: "object", "x-kubernetes-preserve-unknown-fields": true } },
      })),
    },
  });

const pod = (name) =>
  JSON.stringify({
    apiVersion: "v1",
    kind: "Pod",
    metadata: { name, namespace: LIVE_NS },
    spec: { containers: [{ name: "main", image: "e2e-live" }] },
  });

describe("resource tree and live rows against the local test cluster", { skip: needCluster }, () => {
  // One program per identity, each with a kubeconfig of that context alone,
  // so it is the context the interface selects.
  const servers = {};
  const ids = {};
  let dir;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    // A kind of an outside group served in two versions, and one of a group
    // of Kubernetes' own naming, which the tree never shows.
    kubectl(["apply", "-f", "-"], crd(CUSTOM_GROUP, "Gizmo", "gizmos", ["v1", "v2"]));
    kubectl(["apply", "-f", "-"], crd(K8S_IO_GROUP, "Example", "examples", ["v1"], { "api-approved.kubernetes.io": "unapproved, test only" }));
    kubectl(["wait", "--for=condition=Established", "--timeout=60s", `crd/gizmos.${CUSTOM_GROUP}`, `crd/examples.${K8S_IO_GROUP}`]);
    kubectl(["apply", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "Namespace", metadata: { name: LIVE_NS } }));
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-live-"));
    for (const name of ["admin", "limited"]) {
      const file = join(dir, `${name}.kubeconfig`);
      writeFileSync(file, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", name]), { mode: 0o600 });
      servers[name] = await startServe([], { env: { KUBECONFIG: file } });
      const { page, close } = await openGerman(servers[name].url);
      const snapshot = await page.evaluate(() => window.orvuIpc.commands.contexts.listContexts());
      await close();
      assert.deepEqual(snapshot.contexts.map((c) => c.contextName), [name]);
      ids[name] = snapshot.contexts[0].id;
    }
  });
  after(async () => {
    for (const srv of Object.values(servers)) assert.equal(await srv.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) kubectl(["delete", "namespace", LIVE_NS, "--wait=false", "--ignore-not-found"]);
  });

  // Opens the page of one identity, its context connected before the page
  // starts, with the given stored namespace filter.
  async function openWith(name, filter = null) {
    const srv = servers[name];
    const { page, errors, close } = await openGerman(srv.url);
    const listable = [];
    page.on("websocket", (ws) =>
      ws.on("framesent", (f) => {
        const frame = JSON.parse(typeof f.payload === "string" ? f.payload : f.payload.toString());
        if (frame.cmd === "listable") listable.push(frame.args.query);
      }),
    );
    await page.evaluate(
      async ({ id, filter }) => {
        await window.orvuIpc.commands.cluster.connect(id);
        localStorage.setItem("orvu.namespaceFilters", JSON.stringify(filter ? { [id]: filter } : {}));
      },
      { id: ids[name], filter },
    );
    const sent = recordFrames(page);
    const received = recordReceived(page);
    await loadServe(page, srv.url);
    await tree(page).waitFor();
    return { page, errors, listable, sent, received, close };
  }

  test("custom groups from discovery: headed by the API group, collapsed, entries labelled by kind; Kubernetes' own groups absent", async () => {
    const { page, errors, close } = await openWith("admin");
    try {
      await page.locator("[data-group-toggle]", { hasText: CUSTOM_GROUP }).waitFor({ timeout: 20_000 });
      const all = await headings(page);
      assert.deepEqual(all.slice(0, 6), BUILT_IN_HEADINGS);
      const custom = all.slice(6);
      assert.deepEqual(custom, [...custom].sort((a, b) => a.localeCompare(b)), "custom groups sorted");
      assert.ok(custom.every((g) => !g.endsWith(".k8s.io") && g !== "apps" && g !== "batch" && g !== "policy" && g !== "autoscaling"), custom.join());
      const toggle = page.locator("[data-group-toggle]", { hasText: CUSTOM_GROUP });
      assert.equal(await toggle.getAttribute("aria-expanded"), "false");
      assert.equal(await entry(page, `${CUSTOM_GROUP}/v1/Gizmo`).count(), 0);
      await toggle.click();
      const entries = page.locator(`[data-group="${CUSTOM_GROUP}"] [data-entry]`);
      await entries.first().waitFor();
      // One entry, labelled by its kind, per version discovery reports.
      const reported = await page.evaluate(
        async ({ id, group }) =>
          (await window.orvuIpc.commands.apiResources.list(id)).filter((r) => r.group === group).map((r) => `${r.group}/${r.version}/${r.kind}`),
        { id: ids.admin, group: CUSTOM_GROUP },
      );
      assert.ok(reported.length > 0);
      assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => e.dataset.entry)), reported);
      assert.deepEqual(await entries.allTextContents(), reported.map(() => "Gizmo"));
      for (const key of [
        `${K8S_IO_GROUP}/v1/Example`,
        "networking.k8s.io/v1/NetworkPolicy",
        "policy/v1/PodDisruptionBudget",
        "autoscaling/v2/HorizontalPodAutoscaler",
        "apps/v1/ControllerRevision",
      ])
        assert.equal(await entry(page, key).count(), 0, key);
      const look = await tree(page).evaluate((el) => getComputedStyle(el).opacity);
      assert.equal(look, "1");
      assert.equal(await entry(page, "overview").count(), 1);
      // Everything is listable for the administrator.
      assert.equal(await page.locator("[data-unlistable]").count(), 0);
      assert.equal(await tooltipOf(page, entry(page, "/v1/Secret")), "Secrets — Cmd/Ctrl- oder Mittelklick öffnet einen neuen Tab");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  // The muted entries are exactly the shown kinds the back end answers
  // false for (entries of a collapsed group are not drawn).
  async function sameAsAnswer(page, query) {
    const answer = await page.evaluate((q) => window.orvuIpc.commands.access.listable(q), query);
    const shown = new Set(await page.locator("[data-entry]").evaluateAll((els) => els.map((e) => e.dataset.entry)));
    const refused = Object.entries(answer).filter(([k, ok]) => ok === false && shown.has(k)).map(([k]) => k).sort();
    const muted = (await page.locator("[data-unlistable]").evaluateAll((els) => els.map((e) => e.dataset.entry))).sort();
    assert.ok(refused.includes("/v1/Secret"), refused.join());
    assert.deepEqual(muted, refused);
  }

  test("the restricted identity: unlistable kinds muted with the missing right; listable asked with the namespace only when exactly one is chosen", async () => {
    // Two namespaces chosen: asked cluster-wide.
    let { page, listable, close } = await openWith("limited", ["team-a", "kube-system"]);
    try {
      await page.waitForFunction(() => document.querySelector('[data-entry="/v1/Secret"]')?.dataset.unlistable === "true", null, { timeout: 20_000 });
      assert.ok(listable.length > 0);
      assert.ok(listable.every((q) => q.context === ids.limited && q.namespace === null), JSON.stringify(listable));
      assert.ok(listable.at(-1).gvks.some((g) => g.kind === "Secret" && g.group === "" && g.version === "v1"));
      const secrets = entry(page, "/v1/Secret");
      assert.equal(await secrets.evaluate((el) => getComputedStyle(el).opacity), "0.5");
      assert.equal(await tooltipOf(page, secrets), "Dir fehlt das Recht „list secrets\" im Cluster.");
      await sameAsAnswer(page, listable.at(-1));
    } finally {
      await close();
    }

    // Exactly one: asked in that namespace, where pods may be listed.
    ({ page, listable, close } = await openWith("limited", ["team-a"]));
    try {
      await page.waitForFunction(() => document.querySelector('[data-entry="/v1/Secret"]')?.dataset.unlistable === "true", null, { timeout: 20_000 });
      assert.ok(listable.length > 0);
      assert.ok(listable.every((q) => q.namespace === "team-a"), JSON.stringify(listable.map((q) => q.namespace)));
      // The identity may read pods and config maps there.
      assert.equal(await entry(page, "/v1/Pod").getAttribute("data-unlistable"), null);
      assert.equal(await entry(page, "/v1/ConfigMap").getAttribute("data-unlistable"), null);
      await sameAsAnswer(page, listable.at(-1));
      assert.equal(await tooltipOf(page, entry(page, "/v1/Secret")), "Dir fehlt das Recht „list secrets\" in team-a.");
      // Still clickable: the click asks for a list (no workspace takes it
      // here, so nothing breaks either).
      await entry(page, "/v1/Secret").click();
    } finally {
      await close();
    }
  });

  test("a live subscription follows pods the test creates and deletes", async () => {
    const { page, errors, sent, received, close } = await openWith("admin");
    try {
      await page.evaluate(
        ({ context, ns }) => {
          window.liveProbe = window.orvuLive.subscribe({
            context,
            gvk: { group: "", version: "v1", kind: "Pod" },
            scope: { kind: "namespace", namespace: ns },
          });
        },
        { context: ids.admin, ns: LIVE_NS },
      );
      const names = () => page.evaluate(() => window.liveProbe.view()?.rows.map((r) => r.name).sort() ?? null);
      const waitNames = (expected) =>
        page.waitForFunction(
          (e) => JSON.stringify(window.liveProbe.view()?.rows.map((r) => r.name).sort()) === JSON.stringify(e),
          expected,
          { timeout: 30_000 },
        );
      await page.waitForFunction(() => window.liveProbe.view()?.status.state === "ready", null, { timeout: 30_000 });
      assert.deepEqual(await names(), []);
      kubectl(["apply", "-f", "-"], pod("live-a"));
      kubectl(["apply", "-f", "-"], pod("live-b"));
      await waitNames(["live-a", "live-b"]);
      kubectl(["delete", "pod", "-n", LIVE_NS, "live-a", "--grace-period=0", "--force"]);
      await waitNames(["live-b"]);

      // Hidden: rows stop moving; shown again: one snapshot brings them up to date.
      await page.evaluate(() => window.liveProbe.setActive(false));
      kubectl(["apply", "-f", "-"], pod("live-c"));
      // The program sent the new row, and the page had it (and dropped it).
      await until(() => received.some((t) => t.includes("live-c")), "the row of live-c sent to the page", 30_000);
      await settleBridge(page, sent);
      assert.deepEqual(await names(), ["live-b"]);
      await page.evaluate(() => window.liveProbe.setActive(true));
      await waitNames(["live-b", "live-c"]);

      const lease = await page.evaluate(() => window.liveProbe.lease());
      assert.equal(typeof lease, "number");
      await page.evaluate(() => window.liveProbe.end());
      // The lease is gone: a renewal names it as unknown.
      const unknown = await page.evaluate(({ context, lease }) => window.orvuIpc.commands.cluster.heartbeat(context, [lease]), { context: ids.admin, lease });
      assert.deepEqual(unknown, [lease]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
