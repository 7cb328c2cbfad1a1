// The context list follows the kubeconfig file without the page asking: the
// real program in --serve over a private HOME, the page registered through
// onContextsChanged, the test editing the kubeconfig file on disk.
import assert from "node:assert/strict";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServe } from "./serve.mjs";

function kubeconfig(contexts, server = "https://127.0.0.1:1") {
  let y = `apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: ${server}\ncontexts:\n`;
  for (const c of contexts) y += `- name: ${c}\n  context:\n    cluster: c\n`;
  return y;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("contexts-changed in the page", () => {
  let srv;
  let page;
  let errors;
  let config;
  before(async () => {
    srv = await startServe([], {
      prepare: (home) => {
        mkdirSync(join(home, ".kube"), { recursive: true });
        writeFileSync(join(home, ".kube", "config"), kubeconfig(["alpha"]));
      },
      env: { KUBECONFIG: "" },
    });
    config = join(srv.home, ".kube", "config");
    ({ page, errors } = await openPage(browser, srv.url));
    await page.evaluate(async () => {
      window.__contextsSeen = [];
      await window.orvuIpc.onContextsChanged((snapshot) => window.__contextsSeen.push(snapshot));
    });
  });
  after(async () => {
    await page?.close();
    assert.equal(await srv.stop(), 0);
  });

  // The first snapshot the page received whose context names are `names`.
  async function waitForSnapshot(names, timeoutMs = 10_000) {
    const handle = await page.waitForFunction(
      (want) => {
        const key = (s) => JSON.stringify(s.contexts.map((c) => c.contextName).sort());
        return window.__contextsSeen.find((s) => key(s) === JSON.stringify(want)) ?? false;
      },
      [...names].sort(),
      { timeout: timeoutMs, polling: 50 },
    );
    return handle.jsonValue();
  }

  test("a context added to the kubeconfig reaches the page's handler", async () => {
    writeFileSync(config, kubeconfig(["alpha", "beta"]));
    const snapshot = await waitForSnapshot(["alpha", "beta"]);
    assert.deepEqual(snapshot.contexts.map((c) => c.contextName).sort(), ["alpha", "beta"]);
    const beta = snapshot.contexts.find((c) => c.contextName === "beta");
    assert.equal(beta.status, "disconnected");
    assert.equal(beta.sourceFile, config);
    assert.deepEqual(snapshot.failures, []);
    assert.deepEqual(snapshot.sources, [{ path: config, removable: false }]);
  });

  test("a save through a temporary file and a rename is seen as well", async () => {
    writeFileSync(config + ".tmp", kubeconfig(["gamma"]));
    renameSync(config + ".tmp", config);
    const snapshot = await waitForSnapshot(["gamma"]);
    assert.equal(snapshot.contexts[0].sourceFile, config);
    assert.deepEqual(errors, []);
  });
});
