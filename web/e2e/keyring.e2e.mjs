// The Prometheus bearer token from the page's bridge into a real credential
// store: the program in --serve inside the private keyring's bus (keyring.mjs).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startKeyring } from "./keyring.mjs";
import { launchBrowser, openPage, startServe } from "./serve.mjs";

const SERVICE = "dev.zelto.orvu.k8s.prometheus";
let browser;
let keyring;
let srv;
let page;
before(async () => {
  keyring = await startKeyring();
  browser = await launchBrowser();
  srv = await startServe([], { env: keyring.env });
  ({ page } = await openPage(browser, srv.url));
});
after(async () => {
  await page?.close();
  await browser?.close();
  if (srv) assert.equal(await srv.stop(), 0);
  await keyring?.stop();
});

test("set_prometheus_token stores the trimmed token and removes it again", async () => {
  const stored = await page.evaluate(() => window.orvuIpc.invoke("set_prometheus_token", { id: "ctx-e2e", token: "  tok-e2e  " }));
  assert.equal(stored, true);
  assert.equal(keyring.lookup(SERVICE, "ctx-e2e"), "tok-e2e");
  const removed = await page.evaluate(() => window.orvuIpc.invoke("set_prometheus_token", { id: "ctx-e2e", token: null }));
  assert.equal(removed, false);
  assert.equal(keyring.lookup(SERVICE, "ctx-e2e"), null);
  assert.ok(!srv.lines.some((l) => l.includes("tok-e2e")), "the token is in no log line");
});
