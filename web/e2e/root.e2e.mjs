// The application root in headless Chromium against the real program in
// --serve: the language chosen at the first start, the default selection,
// the status bar with its tunnel polling, the shortcuts, the root's actions
// and their toasts, and the error boundary. The program's own page is used
// where the screen shows the outcome; elsewhere the root harness page
// (app-harness/) puts probes in place of the regions the root wires.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServe, loadServe } from "./serve.mjs";
import {
  buildHarness,
  openHarness,
  readSettings,
  recordFrames,
  settleBridge,
  sleep,
  tempDir,
  until,
  writeConfig,
  writeKubeconfig,
} from "./root-fixtures.mjs";

let browser;
let files;
let kube;
let kubeDir;
before(async () => {
  browser = await launchBrowser();
  files = await buildHarness();
  kubeDir = tempDir("orvu-e2e-root-");
  kube = writeKubeconfig(kubeDir.dir, ["alpha", "beta"]);
});
after(async () => {
  await browser?.close();
  kubeDir?.remove();
});

const serve = (config) =>
  startServe([], { env: { KUBECONFIG: kube.path }, prepare: (home) => writeConfig(home, config) });

const statusText = (page) => page.locator('[data-slot="status-bar"]').innerText();
const probe = (page, name) => page.evaluate((n) => {
  const p = window.orvuProbe[n];
  return p === undefined ? undefined : JSON.parse(JSON.stringify(p, (_k, v) => (typeof v === "function" ? "fn" : v)));
}, name);
const call = (page, name, method, ...args) =>
  page.evaluate(([n, m, a]) => window.orvuProbe[n][m](...a), [name, method, args]);
const calls = (sent, cmd) => sent.filter((f) => f.cmd === cmd);

// The groups each have a program of their own and run side by side.
describe("application root", { concurrency: true }, () => {
  describe("first start on the program's own page", { concurrency: true }, () => {
    // Two contexts, the second pinned and a production one.
    const contexts = () => ({ [kube.ids.beta]: { pinned: true, isProduction: true } });

    for (const { locale, lang, badge } of [
      { locale: "de-AT", lang: "de", badge: "Produktion" },
      { locale: "fr-FR", lang: "en", badge: "Production" },
    ]) {
      test(`${locale}: the interface speaks ${lang}, stores it, and selects the pinned second context`, async () => {
        const srv = await serve({ contexts: contexts() });
        const context = await browser.newContext({ locale });
        try {
          const page = await context.newPage();
          const sent = recordFrames(page);
          await loadServe(page, srv.url);
          const bar = page.locator('[data-slot="status-bar"]');
          await bar.locator('[data-slot="production"]', { hasText: badge }).waitFor({ timeout: 10_000 });
          assert.equal(await bar.locator('[data-slot="context-name"]').innerText(), "beta");
          await until(() => calls(sent, "set_language").length > 0, "set_language");
          assert.deepEqual(calls(sent, "set_language").map((f) => f.args), [{ language: lang }]);
          await until(() => readSettings(srv.home).language === lang, `settings.json to hold "${lang}"`);
          // The selection alone connects nothing.
          assert.equal(calls(sent, "connect_context").length, 0);
        } finally {
          await context.close();
          assert.equal(await srv.stop(), 0);
        }
      });
    }

    test("a language chosen before is used and nothing is sent", async () => {
      const srv = await serve({ settings: { language: "en" }, contexts: contexts() });
      const context = await browser.newContext({ locale: "de-DE" });
      try {
        const page = await context.newPage();
        const sent = recordFrames(page);
        await loadServe(page, srv.url);
        await page.locator('[data-slot="production"]', { hasText: "Production" }).waitFor({ timeout: 10_000 });
        // The answers of the start are in; a late set_language would follow them.
        await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
        assert.deepEqual(calls(sent, "set_language"), []);
        assert.equal(readSettings(srv.home).language, "en");
      } finally {
        await context.close();
        assert.equal(await srv.stop(), 0);
      }
    });
  });

  // One program for all: the release-notes hint must be taken first.
  describe("root with probe regions", { concurrency: false }, () => {
    let srv;
    before(async () => {
      srv = await serve({
        settings: {
          language: "en",
          setupCompleted: true,
          updater: { checkOnStart: false, lastSeenVersion: null, lastLaunchedVersion: "0.4.0" },
        },
        contexts: {
          [kube.ids.alpha]: { pinned: true, color: "#e11d48", tunnel: { host: "127.0.0.1", port: 22, user: "ops" } },
        },
      });
    });
    after(async () => {
      assert.equal(await srv.stop(), 0);
    });

    test("the release-notes hint of an update opens its tab once", async () => {
      const first = await openHarness(browser, srv, files);
      try {
        await until(async () => (await probe(first.page, "requests")).length > 0, "the release notes request");
        assert.deepEqual(await probe(first.page, "requests"), [
          { tab: { kind: "releaseNotes", version: "0.5.0" }, token: 1, newTab: true },
        ]);
      } finally {
        await first.context.close();
      }
      const second = await openHarness(browser, srv, files);
      try {
        await until(() => calls(second.sent, "take_release_notes_hint").length > 0, "the hint query");
        await second.page.evaluate(() => window.orvuIpc.invoke("test_echo"));
        assert.deepEqual(await probe(second.page, "requests"), []);
      } finally {
        await second.context.close();
      }
    });

    test("status bar: the context's colour, tunnel polling every 3 s, and none after switching to a context without a tunnel", async () => {
      const { context, page, sent, errors } = await openHarness(browser, srv, files);
      try {
        const dot = page.locator('[data-slot="context-dot"]');
        await page.locator('[data-slot="context-name"]', { hasText: "alpha" }).waitFor();
        const colour = (css) =>
          page.evaluate((c) => {
            const el = document.createElement("div");
            el.style.color = c;
            document.body.append(el);
            const out = getComputedStyle(el).color;
            el.remove();
            return out;
          }, css);
        assert.equal(await dot.evaluate((el) => getComputedStyle(el).backgroundColor), await colour("#e11d48"));

        // At once and then every 3 s, for the view context only.
        await until(() => calls(sent, "tunnel_status").length >= 2, "two tunnel polls", 8_000);
        assert.deepEqual(calls(sent, "tunnel_status").map((f) => f.args), [{ id: kube.ids.alpha }, { id: kube.ids.alpha }]);
        const pf = await probe(page, "portForwardList");
        assert.deepEqual(pf, { contextId: kube.ids.alpha, tunnelStatus: null, tunnelHost: "127.0.0.1" });

        await call(page, "hotbar", "onSelect", kube.ids.beta);
        await page.locator('[data-slot="context-name"]', { hasText: "beta" }).waitFor();
        // A poll sent just before the switch is counted before the quiet spell.
        await settleBridge(page, sent);
        const polls = calls(sent, "tunnel_status").length;
        assert.equal(await dot.evaluate((el) => getComputedStyle(el).backgroundColor), await colour("var(--color-status-idle)"));
        assert.deepEqual(await probe(page, "switches"), [kube.ids.beta]);
        assert.deepEqual(await probe(page, "portForwardList"), { contextId: kube.ids.beta, tunnelStatus: null, tunnelHost: null });
        await sleep(4_000);
        assert.equal(calls(sent, "tunnel_status").length, polls, "no poll after the switch");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test("the active tab's context becomes the selected one; a tab without a context leaves it", async () => {
      const { context, page } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]', { hasText: "alpha" }).waitFor();
        await call(page, "workspace", "onActiveTabChange", { kind: "alerts", context: kube.ids.beta });
        await page.locator('[data-slot="context-name"]', { hasText: "beta" }).waitFor();
        await call(page, "workspace", "onActiveTabChange", { kind: "releaseNotes", version: "0.5.0" });
        await page.locator('[data-slot="context-name"]', { hasText: "beta" }).waitFor();
        assert.deepEqual((await probe(page, "assistantPanel")) ?? null, null);
        assert.equal((await probe(page, "hotbar")).selectedId, kube.ids.beta);
        // The workspace's own switch is not called for either.
        assert.equal(await probe(page, "switches"), undefined);
      } finally {
        await context.close();
      }
    });

    test("shortcuts: palette, settings, assistant with the toasts' offset, and the tab shortcuts", async () => {
      const { context, page } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]').waitFor();
        const press = (key, mods = {}) =>
          page.evaluate(([k, m]) => {
            const e = new KeyboardEvent("keydown", { key: k, ctrlKey: true, bubbles: true, cancelable: true, ...m });
            window.dispatchEvent(e);
            return e.defaultPrevented;
          }, [key, mods]);
        const open = async (n) => (await probe(page, n)).open;

        assert.equal(await press("P", { shiftKey: true }), false);
        assert.equal(await open("commandPalette"), false);
        assert.equal(await press("p"), true);
        assert.equal(await open("commandPalette"), true);
        assert.equal(await press("p", { ctrlKey: false, metaKey: true }), true);
        assert.equal(await open("commandPalette"), false);
        assert.equal(await press(","), true);
        assert.equal(await open("settingsDialog"), true);

        // A toast (the back end refuses an unknown context id), then the
        // assistant panel: the toasts keep clear of it.
        await call(page, "hotbar", "onReorder", ["0000000000000000ffffffffffffffff"]);
        const toaster = page.locator("[data-sonner-toaster]");
        await page.locator("[data-sonner-toast]").first().waitFor();
        const right = () => toaster.evaluate((el) => getComputedStyle(el).right);
        const rem = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
        assert.equal(await right(), `${rem}px`);
        const toggle = page.locator('[data-slot="assistant-toggle"]');
        assert.equal(await toggle.getAttribute("aria-pressed"), "false");
        assert.equal(await press("K", { shiftKey: true }), true);
        await page.locator('[data-probe="assistantPanel"]').waitFor();
        assert.equal(await right(), `${25 * rem}px`);
        assert.equal(await toggle.getAttribute("aria-pressed"), "true");
        assert.equal(await page.locator('aside[data-slot="assistant"]').evaluate((el) => el.getBoundingClientRect().width), 24 * rem);
        await toggle.click();
        await page.locator('[data-probe="assistantPanel"]').waitFor({ state: "detached" });
        assert.equal(await right(), `${rem}px`);

        await page.evaluate(() => Object.assign(window.orvuTabs, { titles: ["a", "b", "c"], active: 0, log: [] }));
        const log = () => page.evaluate(() => window.orvuTabs.log.splice(0));
        assert.equal(await press("9"), true);
        assert.deepEqual(await log(), ["activate c"]);
        assert.equal(await press("5"), true);
        assert.deepEqual(await log(), []);
        assert.equal(await press("Tab"), true);
        assert.deepEqual(await log(), ["activate a"]);
        assert.equal(await press("Tab", { shiftKey: true }), true);
        assert.deepEqual(await log(), ["activate c"]);
        assert.equal(await press("w"), true);
        assert.deepEqual(await log(), ["close c"]);
        assert.equal(await press("W", { shiftKey: true }), false);
        assert.deepEqual(await log(), []);
      } finally {
        await context.close();
      }
    });

    test("check for updates: the loading toast turns into the back end's failure text", async () => {
      const { context, page } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]').waitFor();
        const direct = await page.evaluate(() => window.orvuIpc.invoke("check_update").then(() => null, (e) => e));
        assert.equal(typeof direct, "string", "without a release server the check fails");
        await call(page, "hotbar", "onCheckUpdates");
        const toast = page.locator("[data-sonner-toast]");
        await until(async () => (await toast.count()) === 1 && (await toast.getAttribute("data-type")) === "error", "the error toast");
        assert.equal(await toast.count(), 1, "the same toast changed");
        assert.equal((await toast.locator("[data-title]").innerText()).trim(), direct);
      } finally {
        await context.close();
      }
    });

    test("add kubeconfig: the dialog's answer is added, a cancel does nothing; failures show the back end's text", async () => {
      const { context, page, sent } = await openHarness(browser, srv, files);
      const extra = tempDir("orvu-e2e-root-add-");
      try {
        await page.locator('[data-slot="context-name"]').waitFor();
        const gamma = writeKubeconfig(extra.dir, ["gamma"]);
        await page.evaluate(() => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: null }));
        await call(page, "hotbar", "onAddKubeconfig");
        await until(() => calls(sent, "plugin:dialog|open").length === 1, "the open dialog");
        assert.deepEqual(calls(sent, "plugin:dialog|open")[0].args, {
          options: {
            title: "Select a kubeconfig",
            multiple: false,
            directory: false,
            filters: [{ name: "Kubeconfig", extensions: ["yaml", "yml", "config", "conf"] }],
          },
        });
        await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
        assert.equal(calls(sent, "add_kubeconfig").length, 0);

        await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), gamma.path);
        await call(page, "hotbar", "onAddKubeconfig");
        await until(async () => (await probe(page, "hotbar")).contexts.some((c) => c.id === gamma.ids.gamma), "gamma in the snapshot");
        assert.deepEqual(calls(sent, "add_kubeconfig").map((f) => f.args), [{ path: gamma.path }]);

        // A file that is no kubeconfig: the back end's text, unchanged.
        const bad = `${extra.dir}/missing.yaml`;
        const direct = await page.evaluate((p) => window.orvuIpc.invoke("add_kubeconfig", { path: p }).then(() => null, (e) => e), bad);
        assert.equal(typeof direct, "string");
        await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), bad);
        await call(page, "hotbar", "onAddKubeconfig");
        await page.locator("[data-sonner-toast][data-type=error]", { hasText: direct }).waitFor();
        assert.equal((await page.locator("[data-sonner-toast][data-type=error] [data-title]").innerText()).trim(), direct);
        await page.evaluate((p) => window.orvuIpc.invoke("remove_kubeconfig", { path: p }), gamma.path);
      } finally {
        await context.close();
        extra.remove();
      }
    });

    test("contexts-changed replaces the snapshot", async () => {
      const { context, page } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]', { hasText: "alpha" }).waitFor();
        await page.evaluate(async () => {
          const { invoke, commands } = window.orvuIpc;
          const s = await commands.contexts.listContexts();
          s.contexts = s.contexts.map((c) => (c.pinned ? { ...c, displayName: "Renamed", isProduction: true } : c));
          await invoke("test_emit", { event: "contexts-changed", payload: s });
        });
        await page.locator('[data-slot="context-name"]', { hasText: "Renamed" }).waitFor();
        assert.equal(await page.locator('[data-slot="production"]').innerText(), "Production");
      } finally {
        await context.close();
      }
    });

    test("open requests carry the selected context and a rising token; alerts and the view summary reach their regions", async () => {
      const { context, page, sent } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]', { hasText: "alpha" }).waitFor();
        const pods = { group: "", version: "v1", kind: "Pod" };
        await call(page, "resourceSidebar", "onOpen", { gvk: pods, label: "Pods", namespaced: true }, true);
        await call(page, "commandPalette", "onOpenObject", pods, "team-a", "web-0");
        await call(page, "resourceSidebar", "onOpenOverview", false);
        await call(page, "commandPalette", "onOpenAlerts");
        // (the release-notes hint of this program was taken by the first test)
        await until(async () => (await probe(page, "requests")).length === 4, "four requests");
        const all = "allNamespaces";
        assert.deepEqual(await probe(page, "requests"), [
          { tab: { kind: "resourceList", context: kube.ids.alpha, gvk: pods, scope: { kind: all } }, token: 1, newTab: true },
          {
            tab: { kind: "resourceList", context: kube.ids.alpha, gvk: pods, scope: { kind: all }, select: { namespace: "team-a", name: "web-0" } },
            token: 2,
            newTab: false,
          },
          { tab: { kind: "clusterOverview", context: kube.ids.alpha }, token: 3, newTab: false },
          { tab: { kind: "alerts", context: kube.ids.alpha }, token: 4, newTab: true },
        ]);

        // The tab's kind for the sidebar, and what the assistant is told.
        await call(page, "workspace", "onActiveTabChange", (await probe(page, "requests"))[1].tab);
        await until(async () => (await probe(page, "resourceSidebar")).activeGvk === "/v1/Pod", "the active kind");
        await call(page, "workspace", "onAsk", "why?");
        await page.locator('[data-probe="assistantPanel"]').waitFor();
        const panel = await probe(page, "assistantPanel");
        assert.deepEqual([panel.question, panel.view, panel.context.id], [
          "why?",
          { kind: "Pod", namespaces: [], selected: "team-a/web-0" },
          kube.ids.alpha,
        ]);
        await call(page, "assistantPanel", "onQuestionTaken");
        await until(async () => (await probe(page, "assistantPanel")).question === null, "the question taken");

        // Alerts: the watcher's answer reaches the bell of the view context,
        // and the bell's dismissals reach the watcher with that context.
        const dismissed = [];
        await page.exposeFunction("recordDismiss", (...a) => dismissed.push(a));
        await page.evaluate(() =>
          window.orvuProbe.alertWatcher.onReady({
            dismiss: (...a) => window.recordDismiss("one", ...a),
            dismissAll: (...a) => window.recordDismiss("all", ...a),
          }),
        );
        const event = { ruleId: "r1", ruleName: "restarts", object: "team-a/web-0", severity: "critical", phase: "firing", reason: "x", since: "2026-01-01T00:00:00Z" };
        await call(page, "alertWatcher", "onAlerts", { [kube.ids.alpha]: [event] });
        await until(async () => (await probe(page, "alertBell")).alerts.length === 1, "the bell's alert");
        assert.deepEqual((await probe(page, "hotbar")).alerts, { [kube.ids.alpha]: [event] });
        await call(page, "alertBell", "onDismiss", "team-a/web-0", "r1");
        await call(page, "alertBell", "onDismissAll");
        await until(() => dismissed.length === 2, "both dismissals");
        assert.deepEqual(dismissed, [["one", kube.ids.alpha, "r1", "team-a/web-0"], ["all", kube.ids.alpha]]);
        // No context is connected, so no alert stream and no API resources are asked for.
        assert.deepEqual((await probe(page, "alertWatcher")).contextIds, []);
        assert.equal(calls(sent, "api_resources").length, 0);
      } finally {
        await context.close();
      }
    });

    test("the sidebar split: 176 px at first, held between 140 and 420 px, kept under orvu.sidebar", async () => {
      const { context, page } = await openHarness(browser, srv, files);
      try {
        const panel = page.locator('[data-panel-id="sidebar"]');
        await panel.waitFor();
        const width = () => panel.evaluate((el) => el.getBoundingClientRect().width);
        assert.ok(Math.abs((await width()) - 176) <= 1, String(await width()));
        const handle = page.locator('[data-slot="resizable-handle"]');
        const drag = async (dx) => {
          const b = await handle.boundingBox();
          await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
          await page.mouse.down();
          await page.mouse.move(b.x + b.width / 2 + dx, b.y + b.height / 2, { steps: 8 });
          await page.mouse.up();
        };
        await drag(600);
        assert.ok(Math.abs((await width()) - 420) <= 1, String(await width()));
        // A narrower window keeps the sidebar's pixels.
        await page.setViewportSize({ width: 1000, height: 800 });
        await until(async () => (await page.evaluate(() => window.innerWidth)) === 1000, "the narrower window");
        await sleep(300);
        assert.ok(Math.abs((await width()) - 420) <= 1, String(await width()));
        await drag(-600);
        assert.ok(Math.abs((await width()) - 140) <= 1, String(await width()));
        const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes("orvu.sidebar")));
        assert.equal(keys.length, 1, JSON.stringify(keys));
      } finally {
        await context.close();
      }
    });

    test("a view that throws shows the error page, reports it, and Try again brings the interface back", async () => {
      const { context, page, sent } = await openHarness(browser, srv, files);
      try {
        await page.locator('[data-slot="context-name"]').waitFor();
        await until(() => calls(sent, "list_contexts").length === 1, "the first list");
        const from = srv.lines.length;
        await page.evaluate(() => {
          window.orvuHarness.throwInWorkspace = "probe: the view failed";
        });
        await call(page, "hotbar", "onShowAlerts", kube.ids.alpha);
        const crash = page.locator('[data-slot="crash"]');
        await crash.waitFor();
        assert.equal(await crash.locator("h1").innerText(), "Interface crashed");
        const pre = await crash.locator("pre").innerText();
        assert.ok(pre.startsWith("probe: the view failed\n\nError: probe: the view failed"), pre);
        // The record: the message, then the component stack on the lines after.
        const line = await srv.waitForLine((l) => l.includes("ERROR frontend: probe: the view failed"), 10_000, from);
        const at = srv.lines.indexOf(line, from);
        // (the renderer's stack text begins with a line break of its own)
        await until(() => srv.lines.length > at + 2, "the component stack");
        assert.deepEqual(srv.lines.slice(at + 1, at + 3).map((l) => /^\s+at \S/.test(l)), [false, true], srv.lines.slice(at, at + 4).join("\n"));

        await page.evaluate(() => {
          delete window.orvuHarness.throwInWorkspace;
        });
        await crash.getByRole("button", { name: "Try again" }).click();
        await page.locator('[data-slot="context-name"]').waitFor();
        await until(() => calls(sent, "list_contexts").length === 2, "the start effects to run again");
        assert.equal(calls(sent, "get_settings").length, 2);
      } finally {
        await context.close();
      }
    });
  });

  describe("root start-up faults", { concurrency: false }, () => {
    let srv;
    before(async () => {
      // Unreadable settings: get_settings falls back to the defaults.
      srv = await serve({ settings: "{ this is not json" });
    });
    after(async () => {
      assert.equal(await srv.stop(), 0);
    });

    test("a corrupt settings.json gives the browser's language and the first-run setup", async () => {
      const { context, page, sent } = await openHarness(browser, srv, files, { locale: "en-GB" });
      try {
        await page.locator('[data-probe="setupWizard"]').waitFor();
        const setup = await probe(page, "setupWizard");
        assert.equal(typeof setup.llm, "object");
        assert.ok(setup.llm !== null && "providers" in setup.llm, JSON.stringify(setup.llm));
        await page.locator('[data-slot="context-name"]').waitFor();
        await until(() => calls(sent, "set_language").length === 1, "set_language");
        assert.deepEqual(calls(sent, "set_language")[0].args, { language: "en" });
        assert.equal(await page.evaluate(() => document.querySelector("main").dataset.lang), "en");
      } finally {
        await context.close();
      }
    });

    test("a failing get_settings leaves German, the assistant on and no setup; a failing list is a toast", async () => {
      const { context, page, sent } = await openHarness(browser, srv, files, {
        locale: "en-US",
        harness: { fail: { getSettings: "probe: settings unreadable", listContexts: "probe: no list" } },
      });
      try {
        await page.locator("[data-sonner-toast][data-type=error]", { hasText: "probe: no list" }).waitFor();
        assert.equal(await statusText(page), "Kein Cluster ausgewählt");
        await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
        assert.equal(await page.locator('[data-probe="setupWizard"]').count(), 0);
        assert.deepEqual(calls(sent, "set_language"), []);
        assert.equal((await probe(page, "commandPalette")).onToggleAssistant, "fn");
        // Without a context: the bar holds only its text and the update badge,
        // and lists and the overview do not open.
        assert.deepEqual(
          await Promise.all(["updateBadge", "portForwardList", "alertBell"].map(async (n) => (await probe(page, n)) !== undefined)),
          [true, false, false],
        );
        assert.equal((await probe(page, "resourceSidebar")).disabled, true);
        assert.equal((await probe(page, "resourceSidebar")).onOpenOverview, undefined, "no overview item without a context");
        await call(page, "resourceSidebar", "onOpen", { gvk: { group: "", version: "v1", kind: "Pod" }, label: "Pods", namespaced: true }, false);
        await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
        assert.deepEqual(await probe(page, "requests"), []);
      } finally {
        await context.close();
      }
    });
  });

  test("with the assistant switched off, Ctrl+K is swallowed and nothing of the assistant shows", async () => {
    const srv = await serve({ settings: { language: "en", assistant: false, setupCompleted: true } });
    const { context, page } = await openHarness(browser, srv, files);
    try {
      await page.locator('[data-slot="context-name"]').waitFor();
      await until(async () => (await probe(page, "commandPalette")).onToggleAssistant === undefined, "the settings");
      const prevented = await page.evaluate(() => {
        const e = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
      await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
      assert.equal(await page.locator('[data-probe="assistantPanel"]').count(), 0);
      assert.equal(await page.locator('[data-slot="assistant-toggle"]').count(), 0);
      assert.equal((await probe(page, "commandPalette")).onAsk, undefined);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
