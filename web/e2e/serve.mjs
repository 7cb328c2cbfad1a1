// Helpers of the end-to-end tests: the real program in --serve with a fresh
// HOME, and Debian's headless Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS });
}

// Starts `orvu-k8s --serve --port 0 --test-commands` with a temporary HOME;
// resolves once it printed its address. `env` adds variables; `prepare(home)`
// runs (and is awaited) before the start, to lay out files in the new HOME.
export async function startServe(extraArgs = [], { env: extraEnv = {}, prepare } = {}) {
  const bin = process.env.ORVU_BIN;
  if (!bin) throw new Error("ORVU_BIN must name the orvu-k8s executable");
  const home = mkdtempSync(join(tmpdir(), "orvu-e2e-"));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), NO_COLOR: "1", ...extraEnv };
  delete env.ORVU_SERVE_TOKEN;
  if (prepare) await prepare(home);
  const child = spawn(bin, ["--serve", "--port", "0", "--test-commands", ...extraArgs], { env, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const errLines = [];
  const waiters = [];
  let rest = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    const parts = rest.split("\n");
    rest = parts.pop();
    for (const l of parts) {
      lines.push(l);
      for (const w of [...waiters]) w();
    }
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => errLines.push(...chunk.split("\n").filter(Boolean)));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? 128)));

  // Resolves with the first line (from index `from`) that satisfies `pred`.
  const waitForLine = (pred, timeoutMs = 10_000, from = 0) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const l = lines.slice(from).find(pred);
        if (l !== undefined) {
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(l);
        }
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error("no such line in time; stdout:\n" + lines.join("\n") + "\nstderr:\n" + errLines.join("\n")));
      }, timeoutMs);
      timer.unref();
      waiters.push(check);
      check();
    });

  // Generous: a large sanitised binary on a loaded machine takes long to load.
  const addressLine = waitForLine((l) => l.startsWith("http://127.0.0.1:"), 120_000);
  addressLine.catch(() => {});
  const url = await Promise.race([
    addressLine,
    exited.then((code) => {
      throw new Error(`orvu-k8s exited with ${code} before printing its address; stderr:\n${errLines.join("\n")}`);
    }),
  ]);
  const parsed = new URL(url);
  return {
    url,
    home,
    origin: parsed.origin,
    port: Number(parsed.port),
    // The printed address carries the token in its fragment.
    token: new URLSearchParams(parsed.hash.slice(1)).get("token"),
    home,
    lines,
    errLines,
    waitForLine,
    exited,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      const code = await exited;
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

// Loads the program's page afresh from its printed address. The address
// carries the token in its fragment: to a page already showing the program's
// origin a plain goto would be a jump within the page, so it leaves first.
export async function loadServe(page, url) {
  if (page.url().startsWith(new URL(url).origin + "/")) await page.goto("about:blank");
  return page.goto(url);
}

// Waits in the page until the bridge object exists.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => typeof window.orvuIpc === "object");
  return { page, errors };
}
