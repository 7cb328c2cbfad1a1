// Fixtures of the application root's end-to-end tests: a kubeconfig with two
// contexts of the local test cluster, the context ids the back end derives,
// the settings and context documents laid into a fresh HOME, and the root
// harness (app-harness/) loaded into the program's own page.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = dirname(dirname(fileURLToPath(import.meta.url)));

// The local test cluster's server and admin credentials. Without the cluster
// the root still boots (it never connects on its own), so outside CI a
// loopback address nothing listens on stands in; in CI the cluster must be up.
function clusterAccess() {
  const dir = process.env.ORVU_TEST_CLUSTER;
  if (!dir) {
    if (process.env.CI === "true") throw new Error("ORVU_TEST_CLUSTER is not set: the local test cluster must be up");
    return { server: "https://127.0.0.1:1", user: "  user: {token: not-a-real-token}" };
  }
  const env = Object.fromEntries(
    readFileSync(join(dir, "cluster.env"), "utf8")
      .split("\n")
      .map((l) => l.replace(/^export\s+/, "").match(/^([A-Z0-9_]+)=(.*)$/))
      .filter(Boolean)
      .map((m) => [m[1], m[2].replace(/^["']|["']$/g, "")]),
  );
  const b64 = (f) => readFileSync(join(dir, "pki", f)).toString("base64");
  return {
    server: env.CLUSTER_SERVER,
    ca: b64("ca.crt"),
    user: `  user:\n    client-certificate-data: ${b64("admin.crt")}\n    client-key-data: ${b64("admin.key")}`,
  };
}

// A kubeconfig file with the given context names on the test cluster;
// answers its path and the context ids (the first 32 hexadecimal digits of
// the SHA-256 of path, NUL, name).
export function writeKubeconfig(dir, names) {
  const a = clusterAccess();
  const path = join(realpathSync(dir), `kubeconfig-${names.join("-")}`);
  writeFileSync(
    path,
    [
      "apiVersion: v1",
      "kind: Config",
      "clusters:",
      "- name: test",
      "  cluster:",
      `    server: ${a.server}`,
      ...(a.ca ? [`    certificate-authority-data: ${a.ca}`] : []),
      "users:",
      "- name: admin",
      a.user,
      "contexts:",
      ...names.map((n) => `- name: ${n}\n  context: {cluster: test, user: admin, namespace: default}`),
      `current-context: ${names[0]}`,
      "",
    ].join("\n"),
  );
  const ids = Object.fromEntries(names.map((n) => [n, createHash("sha256").update(path).update("\0").update(n).digest("hex").slice(0, 32)]));
  return { path, ids };
}

export const configDir = (home) => join(home, ".config", "orvu", "k8s");

// Lays settings.json (an object, or raw text) and contexts.json into HOME.
export function writeConfig(home, { settings, contexts } = {}) {
  const dir = configDir(home);
  mkdirSync(dir, { recursive: true });
  if (settings !== undefined)
    writeFileSync(join(dir, "settings.json"), typeof settings === "string" ? settings : JSON.stringify(settings, null, 2));
  if (contexts !== undefined) writeFileSync(join(dir, "contexts.json"), JSON.stringify({ contexts, sources: [] }, null, 2));
}

export function readSettings(home) {
  return JSON.parse(readFileSync(join(configDir(home), "settings.json"), "utf8"));
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Builds a harness page (app-harness/ unless another folder is named) once
// into a temporary folder.
export async function buildHarness(folder = "app-harness") {
  const { build } = await import("vite");
  const outDir = mkdtempSync(join(tmpdir(), "root-harness-"));
  await build({ configFile: join(web, "vite.app-harness.config.ts"), root: join(web, folder), logLevel: "error", build: { outDir } });
  const files = {
    script: { body: readFileSync(join(outDir, "main.js")), type: "text/javascript" },
    style: { body: readFileSync(join(outDir, "style.css")), type: "text/css" },
  };
  rmSync(outDir, { recursive: true, force: true });
  return files;
}

// The program's own interface, for openHarness in place of the harness: no
// file is replaced, and the page is ready once the root drew the status bar.
export const ownPage = {
  ready: () => typeof window.orvuIpc === "object" && document.querySelector('[data-slot="status-bar"]') !== null,
};

// The program's own page with the harness's module and stylesheet in place
// of the interface's: the page still comes from the program (a page made up
// by the test would not count as a loopback page, and the browser would then
// refuse its connection to the loopback bridge). `harness` is the
// configuration the page reads as window.orvuHarness. Every frame the page
// sends on the bridge is recorded in `sent` ({cmd, args}).
export async function openHarness(browser, srv, files, { harness = {}, locale = "de-DE" } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 800 } });
  await context.addInitScript((h) => {
    window.orvuHarness = h;
  }, harness);
  const asset = (url) => {
    if (url.origin !== srv.origin || !files.script) return null;
    if (/^\/assets\/index-[^/]+\.js$/.test(url.pathname)) return files.script;
    if (/^\/assets\/style-[^/]+\.css$/.test(url.pathname)) return files.style;
    return null;
  };
  await context.route(
    (url) => asset(url) !== null,
    (route) => {
      const f = asset(new URL(route.request().url()));
      return route.fulfill({ status: 200, contentType: f.type, body: f.body });
    },
  );
  const page = await context.newPage();
  const sent = recordFrames(page);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(srv.url);
  await page.waitForFunction(
    files.ready ?? (() => typeof window.orvuIpc === "object" && window.orvuProbe?.workspace !== undefined),
  );
  return { context, page, sent, errors };
}

// The commands a page sends on the bridge, in order.
export function recordFrames(page) {
  const sent = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m && typeof m.cmd === "string") sent.push({ cmd: m.cmd, args: m.args });
      } catch {
        // not a call
      }
    }),
  );
  return sent;
}

// The texts of the frames the program sends the page, in order.
export function recordReceived(page) {
  const received = [];
  page.on("websocket", (ws) => ws.on("framereceived", (f) => received.push(String(f.payload))));
  return received;
}

// Brings `sent` (from recordFrames) and the page up to date with the bridge:
// an echo goes out on the page's one socket after every frame the page sent
// before, and its answer comes back after every frame the program sent
// before. So once it is answered and recorded, every earlier call is in
// `sent` and every earlier message has reached the page's handlers.
export async function settleBridge(page, sent) {
  const echoes = () => sent.filter((f) => f.cmd === "test_echo").length;
  const before = echoes();
  await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
  await until(() => echoes() > before, "the echo to be recorded");
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `fn` every `intervalMs` until it gives a true value, and returns that;
// fails naming `what` once `timeoutMs` have passed without one.
export async function until(fn, what, timeoutMs = 10_000, intervalMs = 50) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - t0 > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}
