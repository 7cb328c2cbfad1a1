// The batch preview dialog against the real program in --serve and the local
// test cluster, on the program's own page with the batch harness
// (batch-harness/) in place of the interface: a batch whose previews all
// failed cannot run, and rejecting it rejects every item.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, startServe } from "./serve.mjs";
import { buildHarness, openHarness, tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `batch-e2e-${RUN}`;
const GVK = { group: "apps", version: "v1", kind: "Deployment" };
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);
const scale = (name, n) => ({ id: `scale-${name}`, command: { kind: "scale", gvk: GVK, namespace: NS, name, replicas: n }, summary: `${name} auf ${n}` });

describe("batch preview dialog", { skip: needCluster }, () => {
  let browser;
  let dir;
  let kube;
  let srv;
  let files;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    for (const name of ["one", "two", "three"])
      apply({
        apiVersion: "apps/v1",
        kind: "Deployment",
        metadata: { name, namespace: NS },
        spec: {
          replicas: 1,
          selector: { matchLabels: { app: name } },
          template: { metadata: { labels: { app: name } }, spec: { containers: [{ name: "main", image: "batch-e2e" }] } },
        },
      });
    dir = tempDir("orvu-e2e-batch-");
    kube = writeKubeconfig(dir.dir, ["work"]);
    srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) => writeConfig(home, { settings: { language: "de", setupCompleted: true } }),
    });
    browser = await launchBrowser();
    files = {
      ...(await buildHarness("batch-harness")),
      ready: () => typeof window.orvuIpc === "object" && typeof window.orvuBatch === "object",
    };
  });
  after(async () => {
    await browser?.close();
    if (srv) assert.equal(await srv.stop(), 0);
    dir?.remove();
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  async function open() {
    const opened = await openHarness(browser, srv, files);
    await opened.page.evaluate((id) => window.orvuIpc.commands.cluster.connect(id), kube.ids.work);
    return opened;
  }
  const startBatch = (page, items) =>
    page.evaluate(([c, i]) => {
      window.batchResults = null;
      window.orvuBatch.open(c, i).then((r) => (window.batchResults = r));
    }, [kube.ids.work, items]);
  const results = (page) => page.waitForFunction(() => window.batchResults, null, { timeout: 60_000 }).then((h) => h.jsonValue());
  const ready = (page) => until(async () => (await page.locator('[data-slot="batch-preview"]').getAttribute("data-checking")) === "false", "the previews");

  test("a batch whose previews all failed offers nothing to execute; rejecting it rejects every item", async () => {
    const { page, context, errors } = await open();
    try {
      await startBatch(page, [scale("missing-a", 2), scale("missing-b", 2)]);
      await ready(page);
      assert.deepEqual(await page.locator('[data-slot="batch-error"]').allInnerTexts(), [
        "missing-a existiert nicht (mehr)",
        "missing-b existiert nicht (mehr)",
      ]);
      assert.equal(await page.locator('[data-slot="batch-execute"]').isDisabled(), true);
      assert.equal(await page.locator('[data-slot="batch-execute"]').innerText(), "Alle 0 ausführen");
      await page.keyboard.press("Escape");
      assert.deepEqual(await results(page), { "scale-missing-a": { kind: "rejected" }, "scale-missing-b": { kind: "rejected" } });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
