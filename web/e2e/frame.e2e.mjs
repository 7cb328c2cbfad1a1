// The interface's frame in a real browser against the real program in
// --serve: the boot order and its log record, failure reporting, the command
// wrappers and their error toasts, a stream through newChannel, the lazily
// loaded restart module, and which plugin commands the page is admitted to.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServe } from "./serve.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("interface frame", () => {
  let srv;
  let page;
  let errors;
  before(async () => {
    srv = await startServe();
    ({ page, errors } = await openPage(browser, srv.url));
  });
  after(async () => {
    await page?.close();
    assert.equal(await srv.stop(), 0);
  });

  test("the boot record reaches the log with the user agent's first 60 characters and the address, never the token", async () => {
    const ua = await page.evaluate(() => navigator.userAgent);
    const line = await srv.waitForLine((l) => / INFO frontend: bundle loaded: /.test(l));
    assert.ok(line.includes(`${ua.slice(0, 60)} · ${srv.origin}/`), line);
    assert.equal(line.includes(srv.token), false);
    assert.equal(line.includes("token"), false);
    assert.equal(await page.locator("#root main").count(), 1, "the interface rendered");
    assert.deepEqual(errors, []);
  });

  test("an uncaught error and an unhandled rejection in the page become frontend error records", async () => {
    const from = srv.lines.length;
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error("probe: thrown in the page");
      }, 0);
      Promise.reject("probe: rejected in the page");
    });
    const thrown = await srv.waitForLine((l) => l.includes("ERROR frontend: ") && l.includes("probe: thrown in the page"), 10_000, from);
    // A script evaluated by the test driver has no address of its own.
    assert.match(thrown, /ERROR frontend: Uncaught Error: probe: thrown in the page \([^()]*:\d+\)$/);
    await srv.waitForLine((l) => l.includes("ERROR frontend: ") && l.includes("unhandled rejection: probe: rejected in the page"), 10_000, from);
  });

  test("wrappers reach their commands; a failure is shown in a toast with the back end's text unchanged", async () => {
    const r = await page.evaluate(async () => {
      const { commands, invoke } = window.orvuIpc;
      const version = await commands.updater.version();
      const path = "/nonexistent-orvu-dir/sub/out.txt";
      const viaWrapper = await commands.contexts.writeTextFile(path, "x").then(() => "resolved", (e) => e);
      const direct = await invoke("write_text_file", { path, contents: "x" }).then(() => "resolved", (e) => e);
      window.orvuToastError(viaWrapper);
      return { version, viaWrapper, direct };
    });
    assert.equal(r.version, "0.5.0");
    assert.equal(typeof r.viaWrapper, "string");
    assert.ok(r.viaWrapper.includes("/nonexistent-orvu-dir/sub/out.txt"), r.viaWrapper);
    assert.equal(r.viaWrapper, r.direct);
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: r.viaWrapper });
    await toast.first().waitFor({ timeout: 5000 });
    assert.equal((await toast.first().innerText()).trim(), r.viaWrapper);
    // Bottom right.
    const box = await toast.first().boundingBox();
    const vp = page.viewportSize();
    assert.ok(box.x + box.width > vp.width / 2 && box.y > vp.height / 2, JSON.stringify({ box, vp }));
  });

  test("a stream through newChannel arrives in order and ends", async () => {
    const r = await page.evaluate(async () => {
      const { invoke, newChannel } = window.orvuIpc;
      const ch = newChannel();
      const got = [];
      ch.onmessage = (m) => got.push(m.n);
      const answer = await invoke("test_stream", { count: 300, bytes: 64, channel: ch });
      const t0 = Date.now();
      while (!ch.ended && Date.now() - t0 < 10000) await new Promise((res) => setTimeout(res, 10));
      return { answer, got, ended: ch.ended };
    });
    assert.equal(r.answer, 300);
    assert.equal(r.ended, true);
    assert.deepEqual(r.got, Array.from({ length: 300 }, (_, i) => i));
  });

  test("update events pass an UpdateInfo and turn anything else into null; unsubscribing stops them", async () => {
    const r = await page.evaluate(async () => {
      const { invoke, onUpdateAvailable, onContextsChanged } = window.orvuIpc;
      const updates = [];
      const contexts = [];
      const stopU = await onUpdateAvailable((u) => updates.push(u));
      const stopC = await onContextsChanged((s) => contexts.push(s));
      await invoke("test_emit", { event: "update-available", payload: { version: "0.6.0", currentVersion: "0.5.0", notes: "n" } });
      await invoke("test_emit", { event: "update-available", payload: { notes: "no version" } });
      await invoke("test_emit", { event: "contexts-changed", payload: { contexts: [] } });
      await invoke("test_echo");
      await stopU();
      await stopC();
      await invoke("test_emit", { event: "update-available", payload: { version: "0.7.0" } });
      await invoke("test_emit", { event: "contexts-changed", payload: { contexts: [1] } });
      await invoke("test_echo");
      return { updates, contexts };
    });
    assert.deepEqual(r.updates, [{ version: "0.6.0", currentVersion: "0.5.0", notes: "n" }, null]);
    assert.deepEqual(r.contexts, [{ contexts: [] }]);
  });

  test("plugin commands: the refused ones never run, the admitted ones do or say they are not supported here", async () => {
    const r = await page.evaluate(async () => {
      const { invoke } = window.orvuIpc;
      const outcome = (cmd, args = {}) => invoke(cmd, args).then((v) => ({ ok: v }), (e) => ({ err: e }));
      const names = [
        "plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
        "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
        "plugin:window|set_size", "plugin:window|close", "plugin:window|start_dragging",
        "plugin:dialog|open", "plugin:dialog|save", "plugin:notification|is_permission_granted",
      ];
      const out = {};
      for (const n of names) out[n] = await outcome(n, n.startsWith("plugin:dialog") ? { options: {} } : {});
      out.listen = await outcome("plugin:event|listen", { event: "x", target: { kind: "Any" }, handler: 999 });
      out.unlisten = await outcome("plugin:event|unlisten", { event: "x", eventId: out.listen.ok });
      out.setAutostart = await outcome("autostart_enabled");
      return out;
    });
    for (const n of ["plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:autostart|enable",
      "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:window|set_size", "plugin:window|close"])
      assert.deepEqual(r[n], { err: `${n} not allowed: no permission granted to the page admits it` }, n);
    assert.deepEqual(r["plugin:window|start_dragging"], { err: "not supported on this platform" });
    assert.deepEqual(r["plugin:dialog|open"], { err: "Native dialogs are not available in the browser" });
    assert.deepEqual(r["plugin:dialog|save"], { err: "Native dialogs are not available in the browser" });
    assert.deepEqual(r["plugin:notification|is_permission_granted"], { ok: null });
    assert.equal(typeof r.listen.ok, "number");
    assert.deepEqual(r.unlisten, { ok: null });
    // Application commands need no permission entry; this one simply is not
    // in this build yet, and the shell says so with its own text.
    assert.ok("ok" in r.setAutostart || r.setAutostart.err === "Command autostart_enabled not found", JSON.stringify(r.setAutostart));
  });

  test("served paths: the page for unknown paths, the embedded modules by their names", async () => {
    const r = await page.evaluate(async () => {
      // Nothing served needs the launch's token; only the bridge does.
      const get = async (p) => {
        const res = await fetch(p);
        return { status: res.status, type: res.headers.get("content-type"), text: await res.text() };
      };
      const page = await get("/");
      const unknown = await get("/no/such/view");
      const main = document.querySelector('script[type="module"]');
      const css = document.querySelector('link[rel="stylesheet"]');
      const js = await get(main.getAttribute("src"));
      const style = await get(css.getAttribute("href"));
      return {
        page, unknown, js: { status: js.status, type: js.type }, style: { status: style.status, type: style.type },
        crossorigin: main.hasAttribute("crossorigin"), lang: document.documentElement.lang,
        dark: document.documentElement.classList.contains("dark"), title: document.title,
        charset: document.characterSet, viewport: document.querySelector('meta[name="viewport"]')?.content,
      };
    });
    assert.equal(r.page.status, 200);
    assert.match(r.page.type, /^text\/html/);
    assert.equal(r.unknown.status, 200);
    assert.equal(r.unknown.text, r.page.text);
    assert.deepEqual([r.js.status, r.style.status], [200, 200]);
    assert.match(r.js.type, /^text\/javascript/);
    assert.match(r.style.type, /^text\/css/);
    assert.deepEqual([r.crossorigin, r.lang, r.dark, r.title, r.charset], [true, "de", true, "orvu k8s", "UTF-8"]);
    assert.equal(r.viewport, "width=device-width, initial-scale=1.0");
  });
});

describe("context wrappers against the real context store", () => {
  let srv;
  let page;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-kube-"));
    const kubeconfig = join(dir, "config");
    writeFileSync(
      kubeconfig,
      [
        "apiVersion: v1",
        "kind: Config",
        "clusters:",
        "- name: local",
        "  cluster: {server: 'https://127.0.0.1:1'}",
        "users:",
        "- name: me",
        "  user: {token: not-a-real-token}",
        "contexts:",
        "- name: alpha",
        "  context: {cluster: local, user: me}",
        "- name: beta",
        "  context: {cluster: local, user: me, namespace: team}",
        "current-context: alpha",
        "",
      ].join("\n"),
    );
    const saved = process.env.KUBECONFIG;
    process.env.KUBECONFIG = kubeconfig;
    try {
      srv = await startServe();
    } finally {
      if (saved === undefined) delete process.env.KUBECONFIG;
      else process.env.KUBECONFIG = saved;
    }
    ({ page } = await openPage(browser, srv.url));
  });
  after(async () => {
    await page?.close();
    assert.equal(await srv.stop(), 0);
    rmSync(dir, { recursive: true, force: true });
  });

  test("listContexts answers the snapshot; a failing setter rejects with the back end's text, unchanged", async () => {
    const r = await page.evaluate(async () => {
      const { commands, invoke } = window.orvuIpc;
      const snapshot = await commands.contexts.listContexts();
      const viaWrapper = await commands.contexts.setPinned("no-such-context-id", true).then(() => "resolved", (e) => e);
      const direct = await invoke("set_context_pinned", { id: "no-such-context-id", pinned: true }).then(() => "resolved", (e) => e);
      return { snapshot, viaWrapper, direct };
    });
    assert.deepEqual(Object.keys(r.snapshot), ["contexts", "failures", "sources"]);
    assert.deepEqual(r.snapshot.contexts.map((c) => c.contextName).sort(), ["alpha", "beta"]);
    assert.equal(typeof r.viaWrapper, "string");
    assert.notEqual(r.viaWrapper, "resolved");
    assert.equal(r.viaWrapper, r.direct);
  });
});

describe("restart module", () => {
  test("relaunch, loaded on demand, restarts the program through the main module's invoke", async () => {
    const srv = await startServe();
    const { page } = await openPage(browser, srv.url);
    try {
      const reloaded = page.waitForEvent("load", { timeout: 20_000 });
      const exported = await page.evaluate(async () => {
        const mod = await window.orvuLoadRestart();
        mod.relaunch().catch(() => {});
        return Object.keys(mod);
      });
      assert.deepEqual(exported, ["relaunch"]);
      await reloaded;
      await page.waitForFunction(() => typeof window.orvuIpc === "object");
      await srv.waitForLine((l) => l.includes("restarting on request of the page"));
      assert.equal(srv.lines.filter((l) => l === srv.url).length, 2);
    } finally {
      await page.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
