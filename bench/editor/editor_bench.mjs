// One keystroke in a 5,000-line manifest: the real program in --serve, its
// page in headless Chromium, the new-object form of a Deployment holding the
// text. Each sample opens a key line inside the pod template, types its first
// letter (which asks the schema and opens the completion; not measured) and
// then measures the second letter: the unsaved comparison, the draft write of
// the whole text and the completion filtered from the warm cache: the main
// thread's work from the keydown's time stamp to the end of its task, plus
// the following frame that redraws the option list (the idle wait for the
// display's next frame left out).
//
//   ORVU_BIN=build/release/orvu-k8s ORVU_TEST_CLUSTER=DIR node bench/editor/editor_bench.mjs
//
// Prints p50/p95/max, the same for a 60-line text as the peer with the ratio
// of the two p95, and whether p95 stays within 16 ms; exits 1 when not.
import { cpus, loadavg } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const e2e = (name) => import(pathToFileURL(join(root, "web", "e2e", name)).href);
const { cluster } = await e2e("cluster.mjs");
const { launchBrowser, startServe } = await e2e("serve.mjs");
const { tempDir, until, writeConfig, writeKubeconfig } = await e2e("root-fixtures.mjs");

const LINES = 5000;
// The same keystroke in a short text, as the peer the figure is read against.
const PEER_LINES = 60;
const SAMPLES = 60;
const TARGET_P95_MS = 16;

if (!process.env.ORVU_BIN || !cluster) {
  console.error("usage: ORVU_BIN=orvu-k8s ORVU_TEST_CLUSTER=DIR node editor_bench.mjs");
  process.exit(2);
}

// A Deployment of LINES lines: containers with long env lists.
function manifest(count) {
  const head = ["apiVersion: apps/v1", "kind: Deployment", "metadata:", "  name: bench", "  namespace: default", "spec:", "  selector:", "    matchLabels:", "      app: bench", "  template:", "    metadata:", "      labels:", "        app: bench", "    spec:", "      containers:"];
  const lines = [...head];
  let c = 0;
  while (lines.length < count - 4) {
    lines.push(`        - name: c${c}`, `          image: nginx:${c}`, "          env:");
    for (let e = 0; e < 40 && lines.length < count - 1; e++) lines.push(`            - name: VAR_${c}_${e}`, `              value: "${e}"`);
    c += 1;
  }
  while (lines.length < count) lines.push("      # filler");
  return lines.join("\n");
}

// The keystroke samples of one text length, in ms.
async function measure(page, form, lines) {
  await form.locator(".cm-content").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await page.keyboard.insertText(manifest(lines));
  const lineCount = await page.evaluate(() => localStorage.getItem(Object.keys(localStorage).find((k) => k.startsWith("orvu.new."))).split("\n").length);
  if (lineCount < lines) throw new Error(`the draft holds ${lineCount} lines, not ${lines}`);

  const popup = page.locator(".cm-tooltip-autocomplete");
  const samples = [];
  for (let i = 0; i < SAMPLES + 5; i++) {
    await page.keyboard.press("Escape");
    await page.keyboard.insertText("\n          ");
    await page.keyboard.type("i");
    await popup.waitFor();
    await until(() => page.evaluate(() => document.querySelector(".cm-tooltip-autocomplete li") !== null), "the options");
    await page.evaluate(() => {
      window.__bench.armed = true;
      window.__bench.done = null;
    });
    await page.keyboard.type("m");
    const ms = await until(() => page.evaluate(() => window.__bench.done), "the measured frame");
    if (i >= 5) samples.push(ms);
  }
  return samples;
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

const dir = tempDir("orvu-bench-editor-");
const kube = writeKubeconfig(dir.dir, ["work"]);
const srv = await startServe([], {
  env: { KUBECONFIG: kube.path },
  prepare: (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true }, contexts: { [kube.ids.work]: { pinned: true } } }),
});
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(srv.url);
  await page.waitForFunction(() => typeof window.orvuIpc === "object");
  await page.locator('[data-entry="apps/v1/Deployment"]').click();
  await page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [aria-label="Actions for this table"]').click();
  await page.locator('[data-slot="table-menu"] [data-action="create"]').click();
  const form = page.locator('[data-slot="tab-view"][data-kind="newObject"]:visible');
  await form.waitFor();
  // The measuring hook: the main thread's work for the keystroke, without
  // the wait for the display's next frame: from the keydown's stamp to the
  // end of its input task, plus the next frame from its first callback
  // (the editor's measuring and the redrawn option list) to the end of its
  // style, layout and paint.
  await page.evaluate(() => {
    window.__bench = { armed: false, done: null };
    window.addEventListener(
      "keydown",
      (e) => {
        if (!window.__bench.armed) return;
        window.__bench.armed = false;
        const t0 = e.timeStamp;
        setTimeout(() => {
          const task = performance.now() - t0;
          requestAnimationFrame(() => {
            const f0 = performance.now();
            setTimeout(() => (window.__bench.done = task + (performance.now() - f0)), 0);
          });
        }, 0);
      },
      true,
    );
  });
  const big = await measure(page, form, LINES);
  const small = await measure(page, form, PEER_LINES);
  const report = (name, xs) => console.log(`  ${name}: p50 ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`);
  console.log(`editor keystroke, ${SAMPLES} samples each (${cpus().length} cores, load ${loadavg()[0].toFixed(1)}):`);
  report(`${LINES} lines`, big);
  report(`${PEER_LINES} lines (peer)`, small);
  const p95 = pct(big, 95);
  console.log(`  p95 ratio ${LINES} : ${PEER_LINES} lines = ${(p95 / pct(small, 95)).toFixed(2)}`);
  failed = p95 > TARGET_P95_MS;
  console.log(`  p95 target ${TARGET_P95_MS} ms: ${failed ? "OVER" : "ok"}`);
  await context.close();
} finally {
  await browser.close();
  await srv.stop();
  dir.remove();
}
process.exit(failed ? 1 : 0);
