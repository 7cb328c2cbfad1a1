// The log tab under a fast log: the real program in --serve, its page in
// headless Chromium, and the local test cluster's generator writing RATE
// lines/s, each stamped with its send time, for SECONDS into a visible tab.
// Measures:
//   - whether every line reaches the tab's log hook, in order and without a
//     gap (the channel's "lines" messages, in channel order; a "resync" means
//     lost lines);
//   - the time from a line's send time to the tab's state holding it (the
//     list's newest seq as committed to the page), p50/p95/max;
//   - the longest main-thread long task (PerformanceObserver);
//   - the rendered rows against the rows in view plus the overscan;
//   - the same send-to-receipt time for `kubectl logs -f` of an equal
//     generator on the same API server, as the peer, and the ratio.
//
//   ORVU_BIN=build/release/orvu-k8s ORVU_TEST_CLUSTER=DIR node bench/log-tab/log_tab.mjs
//
// Prints the figures and whether each stays within its target (p95 300 ms,
// no long task over 200 ms, rendered rows at most visible + 40, no gap);
// exits 1 when one is over.
import { execFileSync, spawn } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const e2e = (name) => import(pathToFileURL(join(root, "web", "e2e", name)).href);
const { cluster, kubectl } = await e2e("cluster.mjs");
const { launchBrowser } = await e2e("serve.mjs");
const { until } = await e2e("root-fixtures.mjs");
const { applyAll, openApp, pod, restoreTabs, startWithContexts } = await e2e("pod-tabs.mjs");

const RATE = 20_000;
const SECONDS = 30;
const COUNT = RATE * SECONDS;
const TARGET = { p95Ms: 300, longTaskMs: 200, overscan: 40 };
const NS = `bench-log-tab-${process.pid}`;

const most = (xs) => xs.reduce((m, x) => (x > m ? x : m), -Infinity);
const pct = (xs, p) => {
  const s = Float64Array.from(xs).sort();
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
// "SEQ 2026-01-02T03:04:05.123456789Z padding": the send time in ms.
const sendTime = (text) => {
  const t = text.split(" ", 2)[1] ?? "";
  return Date.parse(t.slice(0, 23) + "Z");
};

// In the page before its scripts: every channel frame with lines is kept
// (channel index, first seq, its lines' send times), and every change of the
// list's newest seq is stamped when it reaches the page.
function probe() {
  const b = (window.logBench = { frames: [], commits: [], longTasks: [], maxRendered: 0, visible: 0, resyncs: 0 });
  const parse = (text) => Date.parse(text.split(" ", 2)[1].slice(0, 23) + "Z");
  const add = WebSocket.prototype.addEventListener;
  let hooked = false;
  const onFrame = (e) => {
    const at = Date.now();
    if (typeof e.data !== "string") return;
    const m = JSON.parse(e.data);
    if (typeof m?.cb !== "number") return;
    const msg = m.payload?.message;
    if (!msg || (msg.kind !== "lines" && msg.kind !== "resync")) return;
    if (msg.kind === "resync") b.resyncs++;
    b.frames.push({ cb: m.cb, index: m.payload.index, seqs: msg.lines.map((l) => l.seq), sent: msg.lines.map((l) => parse(l.text)), at });
  };
  const watch = (ws) => {
    if (hooked) return;
    hooked = true;
    add.call(ws, "message", onFrame);
  };
  const OrigWS = window.WebSocket;
  window.WebSocket = function (...args) {
    const ws = new OrigWS(...args);
    watch(ws);
    return ws;
  };
  window.WebSocket.prototype = OrigWS.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  new PerformanceObserver((l) => l.getEntries().forEach((e) => b.longTasks.push(e.duration))).observe({ type: "longtask" });
  b.start = () => {
    const list = document.querySelector('[data-slot="tab-view"][data-kind="logs"] [data-slot="log-list"]');
    b.visible = Math.ceil(list.clientHeight / 18);
    new MutationObserver(() => {
      const last = Number(list.dataset.lastSeq);
      if (last && (b.commits.length === 0 || b.commits.at(-1).last !== last)) b.commits.push({ last, at: Date.now() });
      b.maxRendered = Math.max(b.maxRendered, list.querySelectorAll("[data-seq]").length);
    }).observe(list, { attributes: true, subtree: true, childList: true, attributeFilter: ["data-last-seq", "data-seq"] });
  };
}

async function kubectlPeer() {
  const child = spawn(
    cluster.CLUSTER_KUBECTL,
    ["--kubeconfig", cluster.CLUSTER_KUBECONFIG, "--context", "admin", "logs", "-f", "-n", NS, "gen-peer", "--tail=1000"],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const lat = [];
  let n = 0;
  for await (const line of createInterface({ input: child.stdout })) {
    lat.push(Date.now() - sendTime(line));
    if (++n >= COUNT) break;
  }
  child.kill();
  return lat;
}

let over = false;
let app;
let browser;
try {
  if (!cluster || !process.env.ORVU_BIN) throw new Error("ORVU_TEST_CLUSTER and ORVU_BIN must be set");
  applyAll([
    { apiVersion: "v1", kind: "Namespace", metadata: { name: NS } },
    pod(NS, "gen", [{ name: "main", image: "registry.example/app:1" }]),
    pod(NS, "gen-peer", [{ name: "main", image: "registry.example/app:1" }]),
  ]);
  kubectl(["wait", "-n", NS, "--for=condition=Ready", "pod", "--all", "--timeout=60s"]);
  for (const p of ["gen", "gen-peer"])
    execFileSync(join(root, "tests/cluster/logsrc"), [cluster.CLUSTER_DIR, NS, p, "main", "--generate-rate", String(RATE), "--count", String(COUNT), "--no-input"]);

  app = await startWithContexts(["admin"]);
  browser = await launchBrowser();
  const { page, context, ids, errors } = await openApp(browser, app.srv, { viewport: { width: 1400, height: 900 } });
  await context.addInitScript(probe);
  await restoreTabs(page, app.srv.url, [{ kind: "logs", context: ids.admin, namespace: NS, pod: "gen", container: null }]);
  await page.locator('[data-slot="tab-view"][data-kind="logs"] [data-slot="log-list"]').waitFor();
  await page.evaluate(() => window.logBench.start());
  const t0 = Date.now();
  await until(
    () => page.evaluate((n) => Number(document.querySelector('[data-slot="log-list"]').dataset.lastSeq) >= n, COUNT),
    `seq ${COUNT} in the tab`,
    (SECONDS + 60) * 1000,
    200,
  );
  const took = (Date.now() - t0) / 1000;
  const b = await page.evaluate(() => window.logBench);
  if (errors.length) throw new Error("page errors: " + errors.join("; "));

  // Order and gaps, in channel order.
  const frames = b.frames.sort((x, y) => x.index - y.index);
  let expect = 1;
  let gaps = 0;
  for (const f of frames)
    for (const s of f.seqs) {
      if (s !== expect) gaps++;
      expect = s + 1;
    }
  const complete = expect === COUNT + 1 && gaps === 0 && b.resyncs === 0;

  // Send time to state: a line is in the state from the first commit whose
  // newest seq reaches it.
  const sent = new Float64Array(COUNT + 1);
  for (const f of frames) f.seqs.forEach((s, i) => (sent[s] = f.sent[i]));
  const lat = [];
  let c = 0;
  for (let s = 1; s <= COUNT; s++) {
    while (c < b.commits.length && b.commits[c].last < s) c++;
    if (c === b.commits.length) break;
    if (sent[s]) lat.push(b.commits[c].at - sent[s]);
  }
  const arrival = [];
  for (const f of frames) for (const t of f.sent) arrival.push(f.at - t);

  const peer = await kubectlPeer();
  const p95 = pct(lat, 95);
  const peer95 = pct(peer, 95);
  const longest = b.longTasks.length ? most(b.longTasks) : 0;
  const allowed = b.visible + TARGET.overscan;
  const rows = [
    [`lines: ${COUNT} at ${RATE}/s, all in the tab after ${took.toFixed(1)} s; in order without gap: ${complete ? "yes" : `NO (${gaps} gaps, ${b.resyncs} resyncs, last ${expect - 1})`}`, complete],
    [`send time to the tab's state: p50 ${pct(lat, 50).toFixed(0)} ms, p95 ${p95.toFixed(0)} ms, max ${most(lat).toFixed(0)} ms (${lat.length} lines); target p95 <= ${TARGET.p95Ms} ms`, p95 <= TARGET.p95Ms],
    [`  of which send time to the page's socket: p50 ${pct(arrival, 50).toFixed(0)} ms, p95 ${pct(arrival, 95).toFixed(0)} ms`, true],
    [`kubectl logs -f (peer): send time to its output p50 ${pct(peer, 50).toFixed(0)} ms, p95 ${peer95.toFixed(0)} ms; ratio of p95 ${(p95 / peer95).toFixed(2)}`, true],
    [`long tasks: ${b.longTasks.length}, longest ${longest.toFixed(0)} ms; target none over ${TARGET.longTaskMs} ms`, longest <= TARGET.longTaskMs],
    [`rendered rows: at most ${b.maxRendered} with ${b.visible} in view; target <= ${allowed}`, b.maxRendered <= allowed],
  ];
  for (const [text, ok] of rows) {
    console.log(`${(ok ? "ok" : "OVER").padEnd(4)} ${text}`);
    if (!ok) over = true;
  }
  console.log(`load average: ${loadavg().map((l) => l.toFixed(1)).join(" ")} on ${cpus().length} cores`);
  console.log(over ? "log-tab: OVER TARGET" : "log-tab: within targets");
} catch (err) {
  console.log(`log-tab: failed: ${err?.stack ?? err}`);
  over = true;
} finally {
  await browser?.close();
  if (app) await app.stop();
  if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
}
process.exit(over ? 1 : 0);
