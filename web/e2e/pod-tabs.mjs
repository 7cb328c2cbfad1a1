// Shared by the end-to-end tests of the shell and log tabs: the program in
// --serve with the admin context of the local test cluster, pods made for a
// test, pod tabs laid into the workspace through its saved layout (the way a
// tab comes back after a restart), and the parts of those tabs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { after, before } from "node:test";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { cluster, kubectl } from "./cluster.mjs";
import { launchBrowser, loadServe, openPage, startServe } from "./serve.mjs";
import { until } from "./root-fixtures.mjs";

const root = join(fileURLToPath(import.meta.url), "../../..");

export const node = () => cluster.CLUSTER_NODES.split(" ")[0];

// A pod on the test cluster's node with the given containers ({name, image}).
export function pod(ns, name, containers) {
  return { apiVersion: "v1", kind: "Pod", metadata: { name, namespace: ns }, spec: { nodeName: node(), containers } };
}

export function applyAll(objects) {
  kubectl(["apply", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "List", items: objects }));
}

// The program with the given contexts of the test cluster's kubeconfig.
export async function startWithContexts(names = ["admin"]) {
  const dir = mkdtempSync(join(tmpdir(), "orvu-e2e-pod-"));
  const path = join(dir, "kubeconfig");
  const config = JSON.parse(kubectl(["config", "view", "--raw", "--flatten", "-o", "json"]));
  config.contexts = config.contexts.filter((c) => names.includes(c.name));
  config["current-context"] = names[0];
  writeFileSync(path, JSON.stringify(config), { mode: 0o600 });
  const srv = await startServe([], { env: { KUBECONFIG: path } });
  return {
    srv,
    async stop() {
      const code = await srv.stop();
      rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

// A suite's namespace with its pods (ready before the first test), the
// browser and the program with the contexts "admin" and "no-exec" (which
// may read pods but not exec into them nor read their logs); `f.browser`
// and `f.app` once the suite started.
export function podSuite(ns, pods, { prepare = () => {} } = {}) {
  const f = {};
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    prepare();
    applyAll([{ apiVersion: "v1", kind: "Namespace", metadata: { name: ns } }, ...pods]);
    kubectl(["wait", "-n", ns, "--for=condition=Ready", "pod", "--all", "--timeout=60s"]);
    f.browser = await launchBrowser();
    f.app = await startWithContexts(["admin", "no-exec"]);
  });
  after(async () => {
    await f.browser?.close();
    if (f.app) {
      const errLines = f.app.srv.errLines;
      assert.equal(await f.app.stop(), 0, `the program's exit; its standard error:\n${errLines.join("\n")}`);
    }
    if (cluster) kubectl(["delete", "namespace", ns, "--wait=false", "--ignore-not-found"]);
  });
  return f;
}

// Frames the page sends ({id, cmd, args}), the answers it receives ({id, ok}
// or {id, err}) and the messages of its channels ({cb, payload}), each in
// order.
export function recordBridge(page) {
  const sent = [];
  const answers = [];
  const messages = [];
  let sockets = 0;
  // Call ids and channel ids count anew on every connection (each load of
  // the page): every record carries its connection's number.
  page.on("websocket", (ws) => {
    const socket = ++sockets;
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === "string") sent.push({ ...m, socket });
      } catch {
        // not a call
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.id === "number") answers.push({ ...m, socket });
        else if (m && typeof m.cb === "number") messages.push({ ...m, socket });
      } catch {
        // not an answer
      }
    });
  });
  const answerOf = (call) => answers.find((a) => a.socket === call.socket && a.id === call.id);
  // The messages of the channel a call was given ("__CHANNEL__:<id>").
  const channelOf = (call) => {
    const cb = Number(String(call.args.channel).split(":")[1]);
    return messages.filter((m) => m.socket === call.socket && m.cb === cb).map((m) => m.payload?.message).filter(Boolean);
  };
  return { sent, answers, messages, answerOf, channelOf };
}

// A page in English with the contexts connected and an empty workspace;
// `ids` maps context names to ids. With `namespace`, every context's
// namespace filter holds just that namespace.
export async function openApp(browser, srv, { viewport = { width: 1400, height: 800 }, namespace = null } = {}) {
  const context = await browser.newContext({ locale: "en-US", viewport });
  const { page, errors } = await openPage(context, srv.url);
  const bridge = recordBridge(page);
  const ids = Object.fromEntries(
    await page.evaluate(async (ns) => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      for (const c of s.contexts) await window.orvuIpc.commands.cluster.connect(c.id).catch(() => {});
      localStorage.removeItem("orvu.layout");
      if (ns) localStorage.setItem("orvu.namespaceFilters", JSON.stringify(Object.fromEntries(s.contexts.map((c) => [c.id, [ns]]))));
      return s.contexts.map((c) => [c.contextName, c.id]);
    }, namespace),
  );
  await loadServe(page, srv.url);
  await page.locator('[data-entry="/v1/Pod"]').waitFor();
  return { context, page, errors, bridge, ids, close: () => context.close() };
}

// Lays the given tabs into the saved layout (one group, the last active)
// and reloads the page, which restores them.
export async function restoreTabs(page, url, tabs) {
  // A layout the workspace wrote itself, as the frame to fill.
  await page.locator('[data-entry="/v1/Pod"]').click();
  const raw = await until(() => page.evaluate(() => localStorage.getItem("orvu.layout")), "the workspace to save its layout");
  const layout = JSON.parse(raw);
  const ids = tabs.map((_, i) => `panel-${i + 1}`);
  layout.panels = Object.fromEntries(
    tabs.map((tab, i) => [ids[i], { id: ids[i], contentComponent: tab.kind, params: { tab }, title: `${tab.kind}: ${tab.pod}` }]),
  );
  const leaf = (node) => (node.type === "leaf" ? node : node.data.map(leaf).find(Boolean));
  const group = leaf(layout.grid.root);
  group.data.views = ids;
  group.data.activeView = ids.at(-1);
  await page.evaluate((text) => localStorage.setItem("orvu.layout", text), JSON.stringify(layout));
  await loadServe(page, url);
}

export const tabTitles = (page) =>
  page.locator('[data-slot="workspace-tab"]').allInnerTexts().then((l) => l.map((s) => s.trim()));
export const tabByTitle = (page, title) => page.locator('[data-slot="workspace-tab"]', { hasText: title });

// Appends text to a container's log (options as tests/cluster/logsrc takes them).
export const logsrc = (ns, pod, container, text, ...options) =>
  execFileSync(join(root, "tests/cluster/logsrc"), [cluster.CLUSTER_DIR, ns, pod, container, ...options], {
    input: text ?? "",
    stdio: ["pipe", "pipe", "pipe"],
  });

// The visible log tab and its list of lines.
export const logView = (page) => page.locator('[data-slot="tab-view"][data-kind="logs"]:visible');
export const logList = (page) => logView(page).locator('[data-slot="log-list"]');

// The visible shell tab, the text on its terminal, and a line typed into it.
export const shellView = (page) => page.locator('[data-slot="tab-view"][data-kind="shell"]:visible');
export const shellScreen = (page) => shellView(page).locator(".xterm-rows").innerText();
export async function typeLine(page, text) {
  await shellView(page).locator(".xterm").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}
