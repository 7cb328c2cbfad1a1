// Builds the component harness (vite.kit.config.ts) into a temporary folder,
// serves it on a free loopback port and runs the browser checks of every
// *.checks.mjs file here in the system's Chromium. A checks file (or one of
// its checks) may name the harness page the check starts on (`page`, default
// the kit's own) and the element that tells the page is ready (`ready`, and
// `readyState` when it is enough that it is attached). Prints one line per check
// and then "N passed, N failed"; exits non-zero when any check fails.
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build, preview } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const web = dirname(here);
const suites = [];
for (const file of readdirSync(here).filter((f) => f.endsWith(".checks.mjs")).sort()) {
  const mod = await import(join(here, file));
  suites.push({ page: mod.page ?? "", ready: mod.ready ?? "#texts", readyState: mod.readyState ?? "visible", tests: mod.tests });
}
const configFile = join(web, "vite.kit.config.ts");
const only = process.argv[2] ? new RegExp(process.argv[2]) : null;

const outDir = mkdtempSync(join(tmpdir(), "kit-harness-"));
let server;
let browser;
let passed = 0;
let failed = 0;
try {
  await build({ configFile, logLevel: "error", build: { outDir } });
  server = await preview({
    configFile,
    logLevel: "error",
    build: { outDir },
    preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false },
  });
  const url = server.resolvedUrls.local[0];
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
  });
  for (const suite of suites) for (const { name, run, page: start = suite.page } of suite.tests) {
    if (only && !only.test(name)) continue;
    // A fresh context per check: cookies, focus and open overlays never leak.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.goto(new URL(start, url).href);
      await page.waitForSelector(suite.ready, { state: suite.readyState });
      await run(page, context);
      if (errors.length) throw new Error("page errors: " + errors.join("; "));
      passed++;
      console.log(`ok   ${name}`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(err?.message ?? err).split("\n").join("\n     ")}`);
    } finally {
      await context.close();
    }
  }
} catch (err) {
  failed++;
  console.log(`FAIL harness: ${err?.stack ?? err}`);
} finally {
  await browser?.close();
  await server?.close();
  rmSync(outDir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
