// Port-forwards from the interface against the real program in --serve and the
// local test cluster: the forward dialog offers the ports of a listed Service
// or Pod and starts a forward the test then reaches over TCP; the status bar's
// list shows it with its open connection, copies its address and stops it;
// an exposed bind address chosen in the settings shows in the dialog and
// binds the next forward. The page is the program's own interface with one
// addition (forward-harness/): window.orvuOpenForward opens the dialog on a
// target, as a Pod or Service row's menu does.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { entry, rowOf, shown, slot, toastWith } from "./page-parts.mjs";
import { buildHarness, openHarness, readSettings, until as waitFor } from "./root-fixtures.mjs";

const NS = `forward-e2e-${process.pid}-${Date.now().toString(36)}`;
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));

// This file's waits are longer than the shared default: starting a forward
// connects the context and picks a ready pod.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);


// The bind address settings.json holds; null while the file is not written.
function storedBind(home) {
  try {
    return readSettings(home).forward?.bindAddress ?? null;
  } catch {
    return null;
  }
}

// GET / through a local port: the status and body the cluster agent's http
// server answers.
function httpGet(host, port) {
  return new Promise((resolve, reject) => {
    const req = request({ host, port, path: "/", method: "GET", timeout: 20_000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error(`no answer through ${host}:${port}`)));
    req.on("error", reject);
    req.end();
  });
}

// A TCP connection to the forward that stays open until closed.
function holdConnection(port) {
  return new Promise((resolve, reject) => {
    const s = connect({ host: "127.0.0.1", port }, () => resolve(s));
    s.on("error", reject);
  });
}

describe("port-forwards from the interface", { skip: needCluster }, () => {
  let browser;
  let files;
  let srv;
  let dir;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    const node = cluster.CLUSTER_NODES.split(" ")[0];
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    apply({
      apiVersion: "v1",
      kind: "Service",
      metadata: { name: "db", namespace: NS },
      spec: {
        selector: { app: "web" },
        ports: [
          { name: "admin", port: 8443, targetPort: 8443 },
          { name: "web", port: 8080, targetPort: 8080 },
        ],
      },
    });
    // Two containers declare 8080; a declared port reaches the agent's http server.
    apply({
      apiVersion: "v1",
      kind: "Pod",
      metadata: { name: "web", namespace: NS, labels: { app: "web" } },
      spec: {
        nodeName: node,
        containers: [
          { name: "a", image: "forward-e2e", ports: [{ name: "web", containerPort: 8080 }] },
          { name: "b", image: "forward-e2e", ports: [{ name: "metrics", containerPort: 8080 }] },
        ],
      },
    });
    kubectl(["wait", "-n", NS, "--for=condition=Ready", "pod/web", "--timeout=60s"]);
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-forward-"));
    const kubeconfig = join(dir, "admin.kubeconfig");
    writeFileSync(kubeconfig, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]), { mode: 0o600 });
    srv = await startServe([], { env: { KUBECONFIG: kubeconfig } });
    browser = await launchBrowser();
    files = {
      ...(await buildHarness("forward-harness")),
      ready: () => typeof window.orvuIpc === "object" && typeof window.orvuOpenForward === "function",
    };
  });
  after(async () => {
    await browser?.close();
    if (srv) assert.equal(await srv.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // The page in German with the context connected and its namespace filter
  // on the test's namespace, and the list of `kind` open.
  async function openWithList(kind) {
    const opened = await openHarness(browser, srv, files);
    const { context, page } = opened;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(srv.url).origin });
    const id = await page.evaluate(async (ns) => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      const c = s.contexts[0];
      await window.orvuIpc.commands.cluster.connect(c.id);
      localStorage.removeItem("orvu.layout");
      localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
      return c.id;
    }, NS);
    await loadServe(page, srv.url);
    await page.waitForFunction(files.ready);
    await shown(page.locator('[data-slot="status-bar"] [data-slot="context-name"]'), "the view context in the status bar");
    await entry(page, `/v1/${kind}`).click();
    return { ...opened, id };
  }

  const openForward = (page, target) => page.evaluate((t) => window.orvuOpenForward(t), target);
  const suggestions = (page) => slot(page, "forward-suggestion").allInnerTexts();
  const listTrigger = (page) => slot(page, "forward-list-trigger");

  test("a Service offers its ports, a forward on an automatic port reaches it, the list shows, copies and stops it", async () => {
    const { page, context, errors, id } = await openWithList("Service");
    const held = [];
    try {
      await shown(rowOf(page, "db"), "the Service row");
      assert.equal(await listTrigger(page).count(), 0, "the list shows without forwards or tunnel");
      await openForward(page, { context: id, namespace: NS, kind: "Service", name: "db" });
      await shown(slot(page, "forward-dialog"), "the forward dialog");
      assert.match(await slot(page, "forward-description").innerText(), new RegExp(`^Service db in ${NS}\\. .*nur auf diesem Rechner \\(127\\.0\\.0\\.1\\)`));
      await until(async () => (await suggestions(page)).length === 2, "two suggestions");
      assert.deepEqual((await suggestions(page)).map((s) => s.replace(/\s+/g, " ")), ["8080 · web", "8443 · admin"]);
      assert.equal(await slot(page, "forward-remote").inputValue(), "8080");
      assert.equal(await slot(page, "forward-local").inputValue(), "");
      assert.equal(await slot(page, "forward-local").getAttribute("placeholder"), "automatisch");
      // A suggestion fills the remote field; emptying it disables opening.
      await slot(page, "forward-suggestion").nth(1).click();
      assert.equal(await slot(page, "forward-remote").inputValue(), "8443");
      await slot(page, "forward-remote").fill("");
      assert.equal(await slot(page, "forward-open").isDisabled(), true);
      await slot(page, "forward-suggestion").first().click();

      await slot(page, "forward-open").click();
      const done = toastWith(page, "→ db:8080");
      await shown(done, "the started toast");
      const [, local] = (await done.innerText()).match(/localhost:(\d+) → db:8080/) ?? [];
      assert.ok(local, await done.innerText());
      await shown(slot(page, "forward-dialog"), "the dialog to close", "hidden");
      const port = Number(local);
      assert.ok(port > 0);
      const got = await httpGet("127.0.0.1", port);
      assert.equal(got.status, 200, got.body);

      // The status bar's list: count, address, label, the open connection.
      await shown(listTrigger(page), "the forward list control");
      await until(async () => (await slot(page, "forward-count").innerText()) === "1", "the count 1");
      held.push(await holdConnection(port));
      await listTrigger(page).click();
      await shown(slot(page, "forward-list"), "the forward list");
      assert.equal(await slot(page, "forward-address").innerText(), `127.0.0.1:${port} → 8080`);
      await until(async () => /1 verbunden/.test(await slot(page, "forward-detail").innerText()), "1 verbunden while a connection is open");
      assert.equal(await slot(page, "forward-tunnel").count(), 0, "a tunnel row without a tunnel");

      await slot(page, "forward-copy").click();
      await shown(toastWith(page, "Adresse kopiert"), "the copied toast");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `127.0.0.1:${port}`);

      await slot(page, "forward-stop").click();
      // Without forwards and without a tunnel the control goes.
      await shown(listTrigger(page), "the control to go", "detached");
      assert.deepEqual(await page.evaluate((c) => window.orvuIpc.commands.forward.list(c), id), []);
      await assert.rejects(httpGet("127.0.0.1", port), "the stopped forward still answers");
      assert.deepEqual(errors, []);
    } finally {
      for (const s of held) s.destroy();
      await context.close();
    }
  });

  test("a pod whose two containers declare one port offers it once, with the first name; a failed start keeps the dialog", async () => {
    const { page, context, errors, id } = await openWithList("Pod");
    try {
      await shown(rowOf(page, "web"), "the Pod row");
      await openForward(page, { context: id, namespace: NS, kind: "Pod", name: "web" });
      await shown(slot(page, "forward-dialog"), "the forward dialog");
      assert.match(await slot(page, "forward-description").innerText(), new RegExp(`^Pod web in ${NS}\\.`));
      await until(async () => (await suggestions(page)).length === 1, "one suggestion");
      assert.deepEqual((await suggestions(page)).map((s) => s.replace(/\s+/g, " ")), ["8080 · web"]);

      // A pod the list does not hold offers nothing and starts empty.
      await openForward(page, { context: id, namespace: NS, kind: "Pod", name: "elsewhere" });
      await until(async () => (await slot(page, "forward-remote").inputValue()) === "", "the remote field to empty");
      assert.equal(await slot(page, "forward-offered").count(), 0);
      // A local port that is taken fails the start with the back end's text;
      // the dialog stays.
      const taken = createServer();
      await new Promise((r) => taken.listen(0, "127.0.0.1", r));
      try {
        await slot(page, "forward-remote").fill("8080");
        await slot(page, "forward-local").fill(String(taken.address().port));
        await slot(page, "forward-open").click();
        const failed = page.locator("[data-sonner-toast][data-type='error']");
        await shown(failed, "the error toast");
        assert.match(await failed.innerText(), new RegExp(String(taken.address().port)));
        assert.equal(await slot(page, "forward-dialog").isVisible(), true);
        assert.equal(await slot(page, "forward-open").isDisabled(), false);
      } finally {
        taken.close();
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("an exposed bind address from the settings shows in the dialog and binds the next forward only", async () => {
    const { page, context, errors, id, sent } = await openWithList("Service");
    try {
      await shown(rowOf(page, "db"), "the Service row");
      const older = await page.evaluate(
        (t) => window.orvuIpc.commands.forward.start(t),
        { context: id, namespace: NS, kind: "Service", name: "db", remotePort: 8080, localPort: 0 },
      );
      assert.equal(older.bindAddress, "127.0.0.1");

      await page.keyboard.press("Control+Comma");
      await shown(slot(page, "settings-dialog"), "the settings dialog");
      await page.locator('[data-slot="settings-nav-item"][data-section="forward"]').click();
      const field = slot(page, "bind-address");
      const note = slot(page, "bind-note");
      // Spaces store the loopback address, with the local note.
      await field.fill("   ");
      assert.equal(await note.getAttribute("data-exposed"), "false");
      assert.match(await note.innerText(), /^Nur dieser Rechner kommt an weitergeleitete Dienste/);
      await field.blur();
      await until(
        () => sent.some((f) => f.cmd === "set_forward_settings" && f.args.forward.bindAddress === "127.0.0.1"),
        "127.0.0.1 sent to set_forward_settings",
      );
      await until(() => storedBind(srv.home) === "127.0.0.1", "127.0.0.1 in settings.json");
      await field.fill("0.0.0.0");
      await field.blur();
      await until(() => storedBind(srv.home) === "0.0.0.0", "0.0.0.0 in settings.json");
      assert.equal(await note.getAttribute("data-exposed"), "true");
      await page.keyboard.press("Escape");
      await shown(slot(page, "settings-dialog"), "the settings to close", "hidden");

      await openForward(page, { context: id, namespace: NS, kind: "Service", name: "db" });
      await shown(slot(page, "forward-exposed"), "the exposed warning in the dialog");
      assert.equal(await slot(page, "forward-description").innerText(), `Service db in ${NS}. Erreichbar über 0.0.0.0.`);
      assert.match(await slot(page, "forward-exposed").innerText(), /von anderen Geräten erreichbar/);
      const warn = await slot(page, "forward-exposed").evaluate((el) => el.className);
      assert.match(warn, /text-status-warn/);
      await until(async () => (await slot(page, "forward-remote").inputValue()) === "8080", "the remote field at 8080");
      await slot(page, "forward-open").click();
      await shown(slot(page, "forward-dialog"), "the dialog to close", "hidden");

      await until(
        async () => (await slot(page, "forward-count").innerText()) === "2",
        "the count 2",
      ).catch(async (e) => {
        const list = await page.evaluate((c) => window.orvuIpc.commands.forward.list(c), id);
        const toasts = await page.locator("[data-sonner-toast]").allInnerTexts();
        throw new Error(`${e.message}: ${JSON.stringify(list)} ${JSON.stringify(toasts)}`);
      });
      await slot(page, "forward-list-trigger").click();
      await shown(slot(page, "forward-list"), "the forward list");
      const addresses = (await slot(page, "forward-address").allInnerTexts()).map((a) => a.split(":")[0]).sort();
      assert.deepEqual(addresses, ["0.0.0.0", "127.0.0.1"]);
      assert.deepEqual(errors, []);
    } finally {
      await page.evaluate(async (c) => {
        for (const f of await window.orvuIpc.commands.forward.list(c)) await window.orvuIpc.commands.forward.stop(c, f.id);
      }, id);
      await context.close();
    }
  });
});
