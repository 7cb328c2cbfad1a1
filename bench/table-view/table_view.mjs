// The resource table under load in headless Chromium: the real table fed by
// the real subscription hook, whose channel frames come through the page's
// bridge over a scripted transport. Measures, at 50,000 rows:
//   - row batches at 1,000 changes/s (one batch per 100 ms, as the back end
//     publishes): mean time of the work a batch's frame causes (apply in
//     the subscription hook, filter, sort, render, commit, layout), once
//     unfiltered in the initial status order and once filtered and sorted by
//     a numeric column;
//   - the longest long task while the batches run;
//   - the rendered rows against the rows in view plus the overscan;
//   - a filter keystroke and a sort change, the work each causes;
//   - the batch that ends a re-list of all 50,000 rows (a reset and every
//     row in one message): the work it causes and the longest long task.
//
//   node bench/table-view/table_view.mjs
//
// Prints the figures and whether each stays within its target (mean batch
// 30 ms, no long task over 100 ms, filter 100 ms, sort 200 ms, rendered rows
// at most visible + 24, no long task over 200 ms for the re-list batch);
// exits 1 when one is over.
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const fromWeb = createRequire(join(web, "package.json"));
const load = (name) => import(pathToFileURL(fromWeb.resolve(name)).href);
const { build, preview } = await load("vite");
const { default: tailwindcss } = await load("@tailwindcss/vite");
const { launchBrowser } = await import(pathToFileURL(join(web, "e2e", "serve.mjs")).href);

const ROWS = 50_000;
const SECONDS = 5;
const PER_SECOND = 1000;
const TARGET = { batchMs: 30, longTaskMs: 100, filterMs: 100, sortMs: 200, overscan: 24, relistLongTaskMs: 200 };

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const max = (xs) => (xs.length ? Math.max(...xs) : 0);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const outDir = mkdtempSync(join(tmpdir(), "table-view-bench-"));
const react = (name) => ({ find: new RegExp(`^${name}(/.*)?$`), replacement: join(web, "node_modules", name) + "$1" });
const config = {
  configFile: false,
  root: join(here, "page"),
  plugins: [tailwindcss()],
  oxc: { jsx: { runtime: "automatic" } },
  logLevel: "error",
  // The page's imports of React resolve to the interface's own copy.
  resolve: { alias: [react("react-dom"), react("react")] },
  build: { outDir, emptyOutDir: true, target: "es2022", reportCompressedSize: false, chunkSizeWarningLimit: 8192 },
};

let server;
let browser;
let over = false;
try {
  await build(config);
  server = await preview({ ...config, preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false } });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.resolvedUrls.local[0]);
  await page.waitForFunction(() => typeof window.tableBench === "object");
  const loadMs = await page.evaluate((n) => window.tableBench.load(n), ROWS);
  console.log(`first snapshot of ${ROWS} rows shown in ${loadMs.toFixed(0)} ms`);
  const count = await page.evaluate(() => window.tableBench.count());
  if (!count?.startsWith(String(ROWS))) throw new Error(`table shows "${count}", not ${ROWS} rows`);

  // Let the first render's work settle before measuring.
  await page.waitForTimeout(500);
  await page.evaluate(() => window.tableBench.observe(true));
  const plain = await page.evaluate(([s, r]) => window.tableBench.churn(s, r), [SECONDS, PER_SECOND]);
  // The filter and sort change between the two runs are measured below, not
  // as long tasks of the batches.
  await page.evaluate(() => window.tableBench.observe(false));
  const longPlain = await page.evaluate(() => window.tableBench.longTasks());
  await page.evaluate(() => window.tableBench.filter("shop"));
  await page.evaluate(() => window.tableBench.sort("restarts"));
  await page.waitForTimeout(300);
  await page.evaluate(() => window.tableBench.observe(true));
  const filtered = await page.evaluate(([s, r]) => window.tableBench.churn(s, r), [SECONDS, PER_SECOND]);
  const longTasks = [...longPlain, ...(await page.evaluate(() => window.tableBench.longTasks()))];
  await page.evaluate(() => window.tableBench.observe(false));
  await page.evaluate(() => window.tableBench.filter(""));
  await page.evaluate(() => window.tableBench.sort("status"));

  const filters = [];
  for (const text of ["w", "we", "web", "web-", "", "sho", "shop", ""]) {
    filters.push(await page.evaluate((t) => window.tableBench.filter(t), text));
  }
  const sorts = [];
  for (const col of ["name", "name", "age", "namespace", "restarts", "cpu", "__reason", "status"]) {
    sorts.push(await page.evaluate((c) => window.tableBench.sort(c), col));
  }
  await page.waitForTimeout(300);
  const relist = await page.evaluate(() => window.tableBench.relist());
  const relistLong = relist.long;
  if (!relist.count?.startsWith(String(relist.rows))) throw new Error(`after the re-list of ${relist.rows} rows the table shows "${relist.count}"`);
  if (errors.length) throw new Error("page errors: " + errors.join("; "));

  const batches = [...plain.times, ...filtered.times];
  const applies = [...plain.applies, ...filtered.applies];
  const batchMean = mean(batches);
  const longest = max(longTasks);
  const filterMax = max(filters);
  const sortMax = max(sorts);
  const rendered = Math.max(plain.maxRendered, filtered.maxRendered);
  const allowed = plain.visible + TARGET.overscan;
  const verdict = (ok) => (ok ? "ok" : "OVER");
  const lines = [
    [`batches (${PER_SECOND} changes/s, ${batches.length} batches): mean ${batchMean.toFixed(1)} ms (unfiltered ${mean(plain.times).toFixed(1)}, filtered+numeric sort ${mean(filtered.times).toFixed(1)}), median ${median(batches).toFixed(1)}, max ${max(batches).toFixed(1)} ms; target mean <= ${TARGET.batchMs} ms`, batchMean <= TARGET.batchMs],
    [`  of which the subscription hook applying the batch to its rows: mean ${mean(applies).toFixed(1)} ms`, true],
    [`long tasks while batching: ${longTasks.length} (${longTasks.map((d) => d.toFixed(0)).join(", ")} ms), longest ${longest.toFixed(0)} ms; target none over ${TARGET.longTaskMs} ms`, longest <= TARGET.longTaskMs],
    [`rendered rows: at most ${rendered} with ${plain.visible} in view; target <= ${allowed}`, rendered <= allowed],
    [`filter keystroke at ${ROWS} rows: max ${filterMax.toFixed(1)} ms (median ${median(filters).toFixed(1)}); target <= ${TARGET.filterMs} ms`, filterMax <= TARGET.filterMs],
    [`sort change at ${ROWS} rows: max ${sortMax.toFixed(1)} ms (median ${median(sorts).toFixed(1)}); target <= ${TARGET.sortMs} ms`, sortMax <= TARGET.sortMs],
    [`re-list batch (reset + ${relist.rows} rows in one message): work ${relist.ms.toFixed(0)} ms, long tasks ${relistLong.map((d) => d.toFixed(0)).join(", ") || "none"}; target none over ${TARGET.relistLongTaskMs} ms`, max(relistLong) <= TARGET.relistLongTaskMs],
  ];
  for (const [text, ok] of lines) {
    console.log(`${verdict(ok).padEnd(4)} ${text}`);
    if (!ok) over = true;
  }
  console.log(`sort changes: ${sorts.map((d) => d.toFixed(0)).join(", ")} ms; filter keystrokes: ${filters.map((d) => d.toFixed(0)).join(", ")} ms`);
  console.log(`load average while measuring: ${loadavg().map((l) => l.toFixed(1)).join(" ")} on ${cpus().length} cores`);
  console.log(over ? "table-view: OVER TARGET" : "table-view: within targets");
} catch (err) {
  console.log(`table-view: failed: ${err?.stack ?? err}`);
  over = true;
} finally {
  await browser?.close();
  await server?.close();
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(over ? 1 : 0);
