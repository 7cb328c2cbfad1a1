// The first paint of a Pods list tab in headless Chromium against the real
// program in --serve and the local test cluster holding N pods: the time from
// the click on the Pods entry of the resource tree until the first rows of
// the table are on screen. The first open starts the watch (the back end lists
// every pod from the API server); the following ones join the running watch,
// which is what a user sees when opening the tab again. The target applies to
// the median of those.
//
//   ORVU_TEST_CLUSTER=DIR node bench/table-paint/table_paint.mjs ORVU_K8S [N...]
//
// N defaults to 10000 and 50000. The pods come from tests/cluster/scale; when
// the cluster held no scale pods before, they are deleted again at the end
// (unless ORVU_BENCH_KEEP_PODS=1, for runs one after the other).
// Prints the figures and whether each stays within its target (10,000 pods
// 300 ms, 50,000 pods 1,000 ms); exits 1 when one is over or cannot be measured.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, startServe } from "../../web/e2e/serve.mjs";

const TARGETS_MS = { 10000: 300, 50000: 1000 };
const RUNS = 7;
const root = dirname(dirname(dirname(fileURLToPath(import.meta.url))));

process.env.ORVU_BIN ??= process.argv[2];
const counts = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [10000, 50000];
const clusterDir = process.env.ORVU_TEST_CLUSTER;
if (!process.env.ORVU_BIN || !clusterDir) {
  console.error("usage: ORVU_TEST_CLUSTER=DIR node table_paint.mjs ORVU_K8S [N...]");
  process.exit(2);
}
const env = {};
for (const line of readFileSync(join(clusterDir, "cluster.env"), "utf8").split("\n")) {
  const m = /^([A-Z_]+)=(.*)$/.exec(line);
  if (m) env[m[1]] = m[2].replace(/^"(.*)"$/, "$1");
}
const kubectl = (...args) =>
  execFileSync(env.CLUSTER_KUBECTL, ["--kubeconfig", env.CLUSTER_KUBECONFIG, "--context", "admin", "--request-timeout=120s", ...args], {
    encoding: "utf8",
    maxBuffer: 1 << 30,
  });
const scalePods = () => Number(kubectl("get", "pods", "-A", "-l", "orvu.test/scale=true", "--no-headers", "-o", "name").split("\n").filter(Boolean).length);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const hadScalePods = scalePods() > 0;
const work = mkdtempSync(join(tmpdir(), "orvu-bench-paint-"));
const kubeconfig = join(work, "admin.kubeconfig");
writeFileSync(kubeconfig, kubectl("config", "view", "--raw", "--minify", "--flatten", "--context", "admin"), { mode: 0o600 });

// From the click on the tree entry until the first table row exists, plus
// the frame that puts it on screen.
const paint = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const rowSel = '[data-slot="resource-table"][data-kind="Pod"] [role="row"][data-row-name]';
        const timer = setTimeout(() => {
          const what = (sel) => document.querySelector(sel)?.textContent ?? "none";
          reject(
            new Error(
              `no rows within 120 s; indicator: ${what('[data-slot="table-indicator"]')}; error: ${what('[data-slot="table-error"]')}; body: ${what('[data-slot="table-empty"]')}`,
            ),
          );
        }, 120_000);
        const t0 = performance.now();
        const done = () => {
          observer.disconnect();
          requestAnimationFrame(() => {
            clearTimeout(timer);
            resolve(performance.now() - t0);
          });
        };
        const observer = new MutationObserver(() => {
          if (document.querySelector(rowSel)) done();
        });
        observer.observe(document.body, { childList: true, subtree: true });
        document.querySelector('[data-entry="/v1/Pod"]').click();
      }),
  );

const shownCount = (page) =>
  page.locator('[data-slot="resource-table"][data-kind="Pod"] [data-slot="table-count"]').innerText().then((t) => Number(t.replace(/\D/g, "")));

let over = false;
const srv = await startServe([], { env: { KUBECONFIG: kubeconfig } });
const browser = await launchBrowser();
try {
  for (const n of counts) {
    const target = TARGETS_MS[n] ?? 1000;
    const t = Date.now();
    const scale = spawnSync(join(root, "tests/cluster/scale"), [clusterDir, String(n)], { encoding: "utf8", stdio: ["ignore", "ignore", "pipe"] });
    if (scale.status !== 0) {
      console.log(`table paint, ${n} pods: not measured, the cluster could not hold them (${scale.stderr.trim().split("\n").at(-1)})`);
      over = true;
      continue;
    }
    console.error(`${n} scale pods running after ${((Date.now() - t) / 1000).toFixed(0)} s`);
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 900 } });
    const { page } = await openPage(context, srv.url);
    await page.evaluate(async () => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      await window.orvuIpc.commands.cluster.connect(s.contexts[0].id);
      localStorage.removeItem("orvu.layout");
      localStorage.removeItem("orvu.namespaceFilters");
    });
    await page.reload();
    // The tree takes clicks once the context is connected and selected.
    await page.locator('[data-slot="resource-tree"]:not([aria-disabled]) [data-entry="/v1/Pod"]').waitFor();
    const times = [];
    for (let i = 0; i <= RUNS; i++) {
      times.push(await paint(page));
      // The first open paints the rows the watch has listed so far and gets
      // the rest as they come; a later one gets them all in its first answer.
      const shown = await shownCount(page);
      if (i === 0) await page.waitForFunction((k) => Number(document.querySelector('[data-slot="resource-table"] [data-slot="table-count"]')?.textContent.replace(/\D/g, "")) >= k, n, { timeout: 300_000 });
      else if (shown < n) throw new Error(`the table counts ${shown} pods at its first paint, fewer than ${n}`);
      await page.keyboard.press("Control+w");
      await page.locator('[data-slot="resource-table"]').waitFor({ state: "detached" });
    }
    await context.close();
    const [cold, ...warm] = times;
    const m = median(warm);
    const within = m <= target;
    over ||= !within;
    console.log(
      `table paint, ${n} pods: first open ${cold.toFixed(0)} ms (starts the watch); open again: median ${m.toFixed(0)} ms over ${RUNS} (target ${target} ms) ${within ? "within target" : "OVER TARGET"}`,
    );
  }
} finally {
  await browser.close();
  await srv.stop();
  rmSync(work, { recursive: true, force: true });
  if (!hadScalePods && process.env.ORVU_BENCH_KEEP_PODS !== "1") {
    kubectl("delete", "namespaces", "-l", "orvu.test/scale=true", "--wait=false");
    kubectl("delete", "nodes", "-l", "orvu.test/scale=true", "--wait=false");
  } else {
    console.error("the cluster held scale pods before: they stay");
  }
}
console.log(over ? "table-paint: OVER TARGET" : "table-paint: within targets");
process.exitCode = over ? 1 : 0;
