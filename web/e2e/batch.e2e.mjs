// The batch preview dialog against the real program in --serve and the local
// test cluster, on the program's own page with the batch harness
// (batch-harness/) in place of the interface: a batch whose second object
// kubectl changes before "execute all" ends applied, failed, applied with the
// warning toast; a batch whose previews all failed cannot run; a batch closed
// before its previews arrived leaves none of them stored.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, startServe } from "./serve.mjs";
import { buildHarness, openHarness, tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `batch-e2e-${RUN}`;
const GVK = { group: "apps", version: "v1", kind: "Deployment" };
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const replicas = (name) => kubectl(["get", "deployment", "-n", NS, name, "-o", "jsonpath={.spec.replicas}"]);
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

  test("three scales, the second changed by kubectl before execute all: applied, failed, applied and the warning toast", async () => {
    const { page, context, errors } = await open();
    try {
      await startBatch(page, [scale("one", 2), scale("two", 2), scale("three", 2)]);
      await ready(page);
      assert.equal(await page.locator('[data-slot="batch-entry"]').count(), 3);
      assert.equal(await page.locator('[data-slot="batch-execute"]').innerText(), "Alle 3 ausführen");
      kubectl(["scale", "deployment", "-n", NS, "two", "--replicas=4"]);
      await page.locator('[data-slot="batch-execute"]').click();
      const got = await results(page);
      assert.deepEqual(got, {
        "scale-one": { kind: "applied", detail: `scale Deployment ${NS}/one auf 2` },
        "scale-two": { kind: "failed", error: "two hat sich seit der Vorschau geändert. Nichts wurde ausgeführt -- bitte erneut prüfen." },
        "scale-three": { kind: "applied", detail: `scale Deployment ${NS}/three auf 2` },
      });
      await page.locator("[data-sonner-toast]", { hasText: "1 Änderungen sind fehlgeschlagen." }).waitFor();
      assert.deepEqual([replicas("one"), replicas("two"), replicas("three")], ["2", "4", "2"]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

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

  test("a batch closed before its previews arrived discards every one of them", async () => {
    const { page, context, sent, errors } = await open();
    try {
      await page.evaluate(([c, items]) => void window.orvuBatch.open(c, items), [kube.ids.work, [scale("one", 5), scale("three", 5)]]);
      // Closed as soon as both questions are out: whether an answer came
      // before or after, none may stay stored.
      await until(() => sent.filter((f) => f.cmd === "preview_command").length === 2, "both previews asked");
      await page.evaluate(() => window.orvuBatch.close());
      const discarded = await until(() => {
        const ids = sent.filter((f) => f.cmd === "discard_command").map((f) => f.args.preview);
        return ids.length === 2 ? ids : null;
      }, "two discards");
      for (const id of discarded) {
        const answer = await page.evaluate(
          ([c, p]) => window.orvuIpc.commands.cluster.executeCommand(c, p, null).then((ok) => ({ ok }), (err) => ({ err })),
          [kube.ids.work, id],
        );
        assert.deepEqual(answer, { err: "Vorschau abgelaufen — bitte erneut prüfen" });
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
