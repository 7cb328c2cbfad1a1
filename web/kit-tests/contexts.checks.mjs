// Browser checks of the context views on the harness page contexts.html: the
// hotbar, the contexts panel and the context settings dialog. Props come from
// window.ctxHarness; the views' callbacks are read from its event list; the
// dialog's commands are answered through the scripted transport.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

export const page = "contexts.html";
export const ready = "#ready";
export const readyState = "attached";

const entry = (id, extra = {}) => ({
  id,
  contextName: id,
  clusterName: `cl-${id}`,
  clusterUrl: `https://${id}.example:6443`,
  sourceFile: "/home/u/.kube/config",
  usesExecPlugin: false,
  displayName: null,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "disconnected",
  ...extra,
});
const snap = (contexts, extra = {}) => ({ contexts, failures: [], sources: [], ...extra });
const setProps = (page, p) => page.evaluate((x) => window.ctxHarness.setProps(x), p);
const events = (page) => page.evaluate(() => window.ctxHarness.events.map((e) => [...e]));
const calls = (page, cmd) => page.evaluate((c) => window.ctxHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.ctxHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.ctxHarness.fail(i, e), [id, err]);
const buttons = (page) => page.locator('[data-slot="hotbar-context"]');
const btn = (page, id) => page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`);

async function waitCall(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.ctxHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return (await calls(page, cmd))[n - 1];
}

const four = () =>
  snap([
    entry("c1", { pinned: true }),
    entry("c2", { pinned: true }),
    entry("c3", { pinned: true }),
    entry("c4", { pinned: true }),
  ]);

export const tests = [
  {
    name: "hotbar: pinned contexts in list order with initials, colour, production mark and status dot",
    async run(page) {
      await setProps(page, {
        snapshot: snap([
          entry("a", { contextName: "prod-eu-1", pinned: true, isProduction: true, color: "#ef4444", status: "connected" }),
          entry("b", { contextName: "staging", pinned: true, status: "connecting" }),
          entry("c", { contextName: "--", pinned: true, status: "tunnel-down" }),
          entry("d", { contextName: "other", displayName: "x.y", pinned: true, status: "credentials-expiring" }),
          entry("e", { contextName: "unpinned" }),
        ]),
      });
      await buttons(page).first().waitFor();
      const seen = await buttons(page).evaluateAll((els) =>
        els.map((el) => ({
          id: el.dataset.contextId,
          initials: el.querySelector('[data-slot="initials"]').textContent,
          production: el.querySelector('[data-slot="production"]') !== null,
          tone: el.querySelector('[data-slot="status-dot"]').dataset.tone,
          pulse: el.querySelector('[data-slot="status-dot"]').classList.contains("animate-pulse"),
          bg: getComputedStyle(el).backgroundColor,
          width: el.getBoundingClientRect().width,
          height: el.getBoundingClientRect().height,
        })),
      );
      assert.deepEqual(
        seen.map(({ id, initials, production, tone, pulse }) => ({ id, initials, production, tone, pulse })),
        [
          { id: "a", initials: "PE", production: true, tone: "ok", pulse: false },
          { id: "b", initials: "ST", production: false, tone: "warn", pulse: true },
          { id: "c", initials: "?", production: false, tone: "error", pulse: false },
          { id: "d", initials: "XY", production: false, tone: "warn", pulse: false },
        ],
      );
      assert.equal(seen[0].bg, "rgb(239, 68, 68)");
      // Without a colour: the surface colour, never transparent.
      assert.notEqual(seen[1].bg, "rgba(0, 0, 0, 0)");
      assert.notEqual(seen[1].bg, seen[0].bg);
      assert.equal(seen[0].width, seen[0].height);
      const bar = await page.locator('[data-slot="hotbar"]').boundingBox();
      assert.equal(bar.width, 48);
    },
  },
  {
    name: "hotbar: without pinned contexts only the menu; the panel entry counts unpinned contexts or reads plain",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a"), entry("b"), entry("c")]) });
      await page.locator('[data-slot="hotbar-menu"]').click();
      const item = page.locator('[data-slot="panel-entry"]');
      assert.equal(await item.innerText(), "Alle Contexts (3 ungepinnt)");
      assert.equal(await buttons(page).count(), 0);
      await setProps(page, { lang: "en", snapshot: snap([entry("a", { pinned: true }), entry("b")]) });
      assert.equal(await item.innerText(), "All contexts (1 unpinned)");
      await setProps(page, { snapshot: snap([entry("a", { pinned: true })]) });
      assert.equal(await item.innerText(), "All contexts");
      const texts = await page.locator('[data-slot="hotbar-menu-content"] [role="menuitem"]').allInnerTexts();
      assert.deepEqual(
        texts.map((s) => s.replace(/\s+/g, " ").trim()),
        ["Add kubeconfig…", "All contexts", "Settings… ⌘,", "Check for updates"],
      );
    },
  },
  {
    name: "hotbar: each menu entry reaches its action",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a")]) });
      for (const [text, event] of [
        ["Kubeconfig hinzufügen…", "addKubeconfig"],
        ["Alle Contexts (1 ungepinnt)", "togglePanel"],
        ["Einstellungen…", "openAppSettings"],
        ["Nach Aktualisierungen suchen", "checkUpdates"],
      ]) {
        await page.locator('[data-slot="hotbar-menu"]').click();
        await page.getByRole("menuitem", { name: text }).click();
        assert.deepEqual((await events(page)).at(-1), [event]);
      }
    },
  },
  {
    name: "hotbar: tooltip after the delay with name, status label and URL; click selects",
    async run(page) {
      // The page's time stands still: the 400 ms are the page's own.
      await stopTime(page, ready, readyState);
      await setProps(page, {
        snapshot: snap([entry("a", { displayName: "Alpha", pinned: true, status: "error" })]),
      });
      await btn(page, "a").hover();
      await page.clock.runFor(399);
      assert.equal(await page.locator('[data-slot="hotbar-tooltip"]').count(), 0);
      await page.clock.runFor(1);
      const tip = page.locator('[data-slot="hotbar-tooltip"]');
      await tip.waitFor();
      const text = await tip.innerText();
      for (const part of ["Alpha", "Fehler", "https://a.example:6443"]) assert.ok(text.includes(part), text);
      await btn(page, "a").click();
      assert.deepEqual((await events(page)).at(-1), ["select", "a"]);
    },
  },
  {
    name: "hotbar: the open-alert badge counts a context's alerts, 9+ above nine, in the error tone with a critical one",
    async run(page) {
      await stopTime(page, ready, readyState);
      const alert = (i, severity = "warning") => ({
        ruleId: `r${i}`,
        ruleName: `Regel ${i}`,
        severity,
        object: `shop/p-${i}`,
        phase: "firing",
        reason: null,
        since: 1_700_000_000,
      });
      const many = (n, severity) => Array.from({ length: n }, (_, i) => alert(i, i === 0 ? severity : "warning"));
      await setProps(page, {
        snapshot: snap([entry("a", { pinned: true }), entry("b", { pinned: true }), entry("c", { pinned: true }), entry("d", { pinned: true })]),
        alerts: { a: many(1), b: many(9, "critical"), c: many(11), x: many(2) },
      });
      const badge = (id) => btn(page, id).locator('[data-slot="alert-badge"]');
      await badge("a").waitFor();
      const seen = [];
      for (const id of ["a", "b", "c"]) seen.push([id, await badge(id).innerText(), await badge(id).getAttribute("data-tone")]);
      assert.deepEqual(seen, [
        ["a", "1", "warn"],
        ["b", "9", "error"],
        ["c", "9+", "warn"],
      ]);
      assert.equal(await badge("d").count(), 0);
      // The badge sits at the button's top right, inside the rail.
      const button = await btn(page, "c").boundingBox();
      const box = await badge("c").boundingBox();
      assert.ok(box.x + box.width > button.x + button.width - 2 && box.y < button.y + 4, JSON.stringify({ button, box }));
      assert.notEqual(
        await badge("b").evaluate((el) => getComputedStyle(el).backgroundColor),
        await badge("c").evaluate((el) => getComputedStyle(el).backgroundColor),
      );

      const tooltipOf = async (id) => {
        await btn(page, id).hover();
        await page.clock.runFor(400);
        const tip = page.locator('[data-slot="hotbar-tooltip"]');
        await tip.waitFor();
        const line = tip.locator('[data-slot="alert-line"]');
        const text = (await line.count()) ? await line.innerText() : null;
        await page.mouse.move(1200, 750, { steps: 5 });
        await page.keyboard.press("Escape");
        await tip.waitFor({ state: "detached" });
        return text;
      };
      assert.equal(await tooltipOf("a"), "1 offener Alarm");
      assert.equal(await tooltipOf("c"), "11 offene Alarme");
      assert.equal(await tooltipOf("d"), null);
      await setProps(page, { lang: "en" });
      assert.equal(await tooltipOf("a"), "1 open alert");
      assert.equal(await tooltipOf("b"), "9 open alerts");

      await setProps(page, { alerts: { c: [] } });
      await badge("c").waitFor({ state: "detached" });
    },
  },
  {
    name: "hotbar: the active button is ringed and scrolled into view",
    async run(page) {
      const list = Array.from({ length: 30 }, (_, i) => entry(`k${i}`, { pinned: true }));
      await setProps(page, { snapshot: snap(list), selectedId: "k0" });
      await btn(page, "k29").waitFor();
      assert.equal(await btn(page, "k0").getAttribute("data-active"), "true");
      assert.equal(await btn(page, "k29").getAttribute("data-active"), null);
      const visible = () =>
        page.evaluate(() => {
          const el = document.querySelector('[data-context-id="k29"]').getBoundingClientRect();
          const box = document.querySelector('[data-slot="hotbar-scroll"]').getBoundingClientRect();
          return el.top >= box.top && el.bottom <= box.bottom;
        });
      assert.equal(await visible(), false);
      // The fading edge appears at the bottom while more buttons lie below.
      assert.equal(await page.locator('[data-slot="hotbar-scroll"]').getAttribute("data-fade-bottom"), "true");
      await setProps(page, { selectedId: "k29" });
      await page.waitForFunction(() => document.querySelector('[data-context-id="k29"]').dataset.active === "true");
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-context-id="k29"]').getBoundingClientRect();
        const box = document.querySelector('[data-slot="hotbar-scroll"]').getBoundingClientRect();
        return el.top >= box.top && el.bottom <= box.bottom;
      });
      assert.equal(await page.locator('[data-slot="hotbar-scroll"]').getAttribute("data-fade-top"), "true");
      const ring = await btn(page, "k29").evaluate((el) => getComputedStyle(el).boxShadow);
      assert.notEqual(ring, "none");
    },
  },
  {
    name: "hotbar: the context menu names the context and opens its alerts or its settings",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a", { contextName: "alpha", pinned: true })]) });
      for (const [text, event] of [
        ["Alarmregeln…", "showAlerts"],
        ["Cluster-Einstellungen…", "openSettings"],
      ]) {
        await btn(page, "a").click({ button: "right" });
        const menu = page.locator('[data-slot="hotbar-context-menu"]');
        await menu.waitFor();
        assert.ok((await menu.innerText()).startsWith("alpha"));
        await page.getByRole("menuitem", { name: text }).click();
        assert.deepEqual((await events(page)).at(-1), [event, "a"]);
      }
    },
  },
  {
    name: "hotbar: dragging onto another button sends the new order; onto itself nothing",
    async run(page) {
      await setProps(page, { snapshot: four() });
      await btn(page, "c1").dragTo(btn(page, "c3"));
      assert.deepEqual((await events(page)).at(-1), ["reorder", ["c2", "c3", "c1", "c4"]]);
      await btn(page, "c4").dragTo(btn(page, "c2"));
      assert.deepEqual((await events(page)).at(-1), ["reorder", ["c1", "c4", "c2", "c3"]]);
      const before = (await events(page)).length;
      await btn(page, "c2").dragTo(btn(page, "c2"), { targetPosition: { x: 5, y: 5 } });
      assert.equal((await events(page)).length, before);
    },
  },
  {
    name: "panel: without contexts it names the searched files, or says there is no kubeconfig",
    async run(page) {
      await setProps(page, { snapshot: snap([], { sources: [{ path: "/home/u/.kube/config", removable: false }, { path: "/x/y", removable: true }] }) });
      const empty = page.locator('[data-slot="panel-empty"]');
      await empty.waitFor();
      assert.deepEqual(await empty.locator("p").allInnerTexts(), [
        "Keine Contexts gefunden. Gesucht wurde in:",
        "/home/u/.kube/config",
        "/x/y",
      ]);
      await setProps(page, { lang: "en", snapshot: snap([]) });
      assert.deepEqual(await empty.locator("p").allInnerTexts(), ["No contexts found. Searched in:", "no kubeconfig found"]);
    },
  },
  {
    name: "panel: groups by file in first-appearance order, short paths with full-path tooltip, remove only where removable",
    async run(page) {
      await setProps(page, {
        snapshot: snap(
          [
            entry("a", { sourceFile: "/home/u/added/more.yaml", pinned: true }),
            entry("b", { sourceFile: "/home/u/.kube/config" }),
            entry("c", { sourceFile: "/home/u/added/more.yaml" }),
            entry("d", { sourceFile: "C:\\Users\\u\\.kube\\config" }),
          ],
          {
            sources: [
              { path: "/home/u/.kube/config", removable: false },
              { path: "/home/u/added/more.yaml", removable: true },
            ],
          },
        ),
      });
      const groups = page.locator('[data-slot="source-group"]');
      await groups.first().waitFor();
      const seen = await groups.evaluateAll((els) =>
        els.map((g) => ({
          path: g.querySelector('[data-slot="source-path"]').textContent,
          rows: [...g.querySelectorAll('[data-slot="context-row"]')].map((r) => r.dataset.contextId),
          removable: g.querySelector('[data-slot="source-remove"]') !== null,
        })),
      );
      assert.deepEqual(seen, [
        { path: "…/added/more.yaml", rows: ["a", "c"], removable: true },
        { path: "…/.kube/config", rows: ["b"], removable: false },
        { path: "C:\\Users\\u\\.kube\\config", rows: ["d"], removable: false },
      ]);
      await groups.first().locator('[data-slot="source-path"]').hover();
      await page.getByRole("tooltip").filter({ hasText: "/home/u/added/more.yaml" }).waitFor();
      await groups.first().locator('[data-slot="source-remove"]').click();
      assert.deepEqual((await events(page)).at(-1), ["removeSource", "/home/u/added/more.yaml"]);
    },
  },
  {
    name: "panel: a row's icons, tooltips and toggles",
    async run(page) {
      await setProps(page, {
        lang: "en",
        selectedId: "b",
        snapshot: snap([
          entry("a", { usesExecPlugin: true, isProduction: true, pinned: true, tunnel: { host: "bastion.example", user: "ops", port: 22 } }),
          entry("b", { clusterUrl: "", color: "#22c55e" }),
        ]),
      });
      const row = (id) => page.locator(`[data-slot="context-row"][data-context-id="${id}"]`);
      await row("a").waitFor();
      assert.equal(await row("b").getAttribute("data-active"), "true");
      assert.equal(await row("a").getAttribute("data-active"), null);
      assert.equal(await row("b").locator('[data-slot="exec-plugin"]').count(), 0);
      assert.equal(await row("b").locator('[data-slot="bastion"]').count(), 0);
      // Each tooltip from a closed state: the pointer leaves for empty space first.
      const tipOf = async (locator, text) => {
        // Two moves: the tooltip closes on a pointer move after the leave.
        await page.mouse.move(1000, 700);
        await page.mouse.move(1001, 701);
        await page.locator('[data-slot="tooltip-content"]').first().waitFor({ state: "detached" });
        await locator.hover();
        await page.getByRole("tooltip").filter({ hasText: text }).first().waitFor();
      };
      await tipOf(row("a").locator('[data-slot="bastion"]'), "via ops@bastion.example");
      await tipOf(row("a").locator('[data-slot="exec-plugin"]'), "Credential via exec plugin");
      await tipOf(row("a").locator('[data-slot="context-name"]'), "https://a.example:6443");
      // Without a URL the cluster name stands in.
      await tipOf(row("b").locator('[data-slot="context-name"]'), "cl-b");
      assert.equal(await row("a").locator('[data-slot="toggle-production"]').getAttribute("aria-label"), "unmark as production");
      assert.equal(await row("b").locator('[data-slot="toggle-production"]').getAttribute("aria-label"), "mark as production");
      assert.equal(await row("a").locator('[data-slot="toggle-pinned"]').getAttribute("aria-label"), "unpin");
      assert.equal(await row("b").locator('[data-slot="toggle-pinned"]').getAttribute("aria-label"), "pin to hotbar");
      for (const [slot, event] of [
        ["toggle-production", "toggleProduction"],
        ["toggle-pinned", "togglePinned"],
        ["open-settings", "openSettings"],
        ["context-name", "select"],
      ]) {
        await row("a").locator(`[data-slot="${slot}"]`).click();
        assert.deepEqual((await events(page)).at(-1), [event, "a"]);
      }
      await page.locator('[data-slot="panel-reload"]').click();
      assert.deepEqual((await events(page)).at(-1), ["reload"]);
      await page.locator('[data-slot="panel-add"]').click();
      assert.deepEqual((await events(page)).at(-1), ["addKubeconfig"]);
    },
  },
  {
    name: "panel: failed files end in \" nicht lesbar\" also in English, the message as tooltip",
    async run(page) {
      await setProps(page, {
        lang: "en",
        snapshot: snap([entry("a")], { failures: [{ path: "/home/u/x/broken.yaml", message: "bad yaml at line 3" }] }),
      });
      const line = page.locator('[data-slot="failure"]');
      await line.waitFor();
      assert.equal(await line.innerText(), "…/x/broken.yaml nicht lesbar");
      await line.hover();
      await page.getByRole("tooltip").filter({ hasText: "bad yaml at line 3" }).first().waitFor();
    },
  },
  {
    name: "dialog: fields from the entry; save trims the name and sends the steps in order, then closes",
    async run(page) {
      await setProps(page, {
        snapshot: snap([entry("a", { contextName: "alpha", displayName: "Alpha", color: "#ef4444", isProduction: true })]),
        settingsId: "a",
      });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      assert.equal(await dlg.getByRole("heading").innerText(), "Alpha");
      assert.equal(await dlg.locator('[data-slot="source-file"]').innerText(), "/home/u/.kube/config");
      const name = dlg.locator('[data-slot="display-name"]');
      assert.equal(await name.inputValue(), "Alpha");
      assert.equal(await name.getAttribute("placeholder"), "alpha");
      assert.deepEqual(
        await dlg.locator('[data-slot="swatch"]').evaluateAll((els) => els.map((e) => [e.getAttribute("aria-label"), e.getAttribute("aria-pressed")])),
        [
          ["Farbe #4f8cff", "false"],
          ["Farbe #22c55e", "false"],
          ["Farbe #f59e0b", "false"],
          ["Farbe #ef4444", "true"],
          ["Farbe #a855f7", "false"],
          ["Farbe #14b8a6", "false"],
          ["Farbe #ec4899", "false"],
          ["Farbe #94a3b8", "false"],
        ],
      );
      assert.equal(await dlg.locator('[data-slot="production-switch"]').getAttribute("aria-checked"), "true");

      await name.fill(" name ");
      await dlg.getByRole("button", { name: "Farbe #14b8a6" }).click();
      await dlg.locator('[data-slot="production-switch"]').click();
      await dlg.locator('[data-slot="save"]').click();
      const first = await waitCall(page, "set_context_display_name");
      assert.deepEqual(first.args, { id: "a", displayName: "name" });
      assert.equal(await dlg.locator('[data-slot="save"]').isDisabled(), true);
      assert.equal(await dlg.locator('[data-slot="cancel"]').isDisabled(), true);
      await answer(page, first.id, null);
      const second = await waitCall(page, "set_context_color");
      assert.deepEqual(second.args, { id: "a", color: "#14b8a6" });
      await answer(page, second.id, null);
      const third = await waitCall(page, "set_context_production");
      assert.deepEqual(third.args, { id: "a", isProduction: false });
      await answer(page, third.id, null);
      // Without a tunnel the switch is off: the tunnel is saved as none.
      const fourth = await waitCall(page, "set_context_tunnel");
      assert.deepEqual(fourth.args, { id: "a", tunnel: null });
      await answer(page, fourth.id, null);
      // No Prometheus for this context, and the section left off: null.
      const fifth = await waitCall(page, "set_context_prometheus");
      assert.deepEqual(fifth.args, { id: "a", prometheus: null });
      await answer(page, fifth.id, null);
      await dlg.waitFor({ state: "detached" });
      assert.deepEqual((await events(page)).slice(-2), [["saved"], ["close"]]);
    },
  },
  {
    name: "dialog: blanks and \"keine\" send null; a failing step keeps the dialog open with its text, earlier steps done",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a", { displayName: "Alpha", color: "#ef4444" })]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      await dlg.locator('[data-slot="display-name"]').fill("   ");
      await dlg.getByRole("button", { name: "keine" }).click();
      assert.equal(await dlg.getByRole("button", { name: "keine" }).getAttribute("aria-pressed"), "true");
      await dlg.locator('[data-slot="save"]').click();
      const first = await waitCall(page, "set_context_display_name");
      assert.deepEqual(first.args, { id: "a", displayName: null });
      await answer(page, first.id, null);
      const second = await waitCall(page, "set_context_color");
      assert.deepEqual(second.args, { id: "a", color: null });
      await fail(page, second.id, "Farbe abgelehnt: kaputt");
      await page.locator("[data-sonner-toast]", { hasText: "Farbe abgelehnt: kaputt" }).waitFor();
      assert.equal(await dlg.isVisible(), true);
      assert.equal(await dlg.locator('[data-slot="save"]').isDisabled(), false);
      assert.equal((await calls(page, "set_context_production")).length, 0);
      assert.equal(await dlg.locator('[data-slot="display-name"]').inputValue(), "   ");
      assert.ok(!(await events(page)).some((e) => e[0] === "saved" || e[0] === "close"));
    },
  },
  {
    name: "dialog: a changed entry puts its values back, a status change keeps the edits; rules opens alerts and closes",
    async run(page) {
      const base = entry("a", { displayName: "Alpha" });
      await setProps(page, { snapshot: snap([base]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      const name = dlg.locator('[data-slot="display-name"]');
      await name.fill("typed");
      await setProps(page, { snapshot: snap([{ ...base, status: "connecting" }]) });
      assert.equal(await name.inputValue(), "typed");
      await setProps(page, { snapshot: snap([{ ...base, displayName: "Renamed" }]) });
      await page.waitForFunction(() => document.querySelector('[data-slot="display-name"]').value === "Renamed");
      await dlg.locator('[data-slot="rules"]').click();
      await dlg.waitFor({ state: "detached" });
      assert.deepEqual((await events(page)).slice(-2), [["showAlerts", "a"], ["close"]]);
    },
  },
  {
    name: "dialog: a tall body scrolls within 60 % of the window's height",
    async run(page) {
      await page.setViewportSize({ width: 1280, height: 400 });
      await setProps(page, { snapshot: snap([entry("a")]), settingsId: "a" });
      const body = page.locator('[data-slot="context-settings-body"]');
      await body.waitFor();
      const m = await body.evaluate((el) => ({ h: el.getBoundingClientRect().height, sh: el.scrollHeight, ch: el.clientHeight }));
      assert.ok(m.h <= 240.5, JSON.stringify(m));
      assert.ok(m.sh > m.ch, JSON.stringify(m));
    },
  },
  {
    name: "prometheus: section from the entry, route choice and hints, token placeholder, queries in order",
    async run(page) {
      const prometheus = {
        url: "http://p:9090",
        throughTunnel: true,
        tunnel: null,
        usesToken: true,
        queries: { podCpu: "pc", podMemory: "pm", nodeCpu: "nc", nodeMemory: "nm" },
      };
      await setProps(page, { snapshot: snap([entry("a", { prometheus }), entry("b")]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      const sw = dlg.locator('[data-slot="prometheus-switch"]');
      assert.equal(await sw.getAttribute("aria-checked"), "true");
      assert.equal(await dlg.locator('[data-slot="prometheus-url"]').inputValue(), "http://p:9090");
      assert.match(await dlg.locator('[data-slot="prometheus-url"]').getAttribute("placeholder"), /\.svc:9090$/);
      const token = dlg.locator('[data-slot="prometheus-token"]');
      assert.equal(await token.inputValue(), "");
      assert.equal(await token.getAttribute("type"), "password");
      assert.equal(await token.getAttribute("placeholder"), "hinterlegt — zum Ersetzen neu eingeben");
      // The cluster route is shown although the context has no bastion: it
      // stays, says that no bastion is set up, and cannot be chosen again.
      const route = dlg.locator('[data-slot="prometheus-route"]');
      const hint = dlg.locator('[data-slot="prometheus-route-hint"]');
      assert.equal(await route.innerText(), "Über die Bastion des Clusters");
      assert.equal(await hint.innerText(), "Für diesen Cluster ist keine Bastion eingerichtet.");
      await route.click();
      const option = (r) => page.locator(`[role="option"][data-route="${r}"]`);
      assert.equal(await option("cluster").getAttribute("data-disabled"), "");
      await option("direct").click();
      assert.equal(await route.innerText(), "Direkt");
      assert.equal(await hint.innerText(), "Ohne Proxy. Für einen zentralen Dienst hinter einem Ingress, der über die Bastion oft gar nicht erreichbar ist.");
      await route.click();
      assert.equal(await option("cluster").getAttribute("data-disabled"), "");
      await option("own").click();
      assert.equal(await hint.innerText(), "Für ein Prometheus, das nur auf dem Loopback einer Maschine lauscht: Die Sitzung muss dort enden, nicht auf der Bastion davor.");
      await dlg.locator('[data-slot="prom-bastion"]').waitFor();
      // The own tunnel's host and user are blank: saving waits for them.
      assert.equal(await dlg.locator('[data-slot="save"]').isDisabled(), true);
      await route.click();
      await option("direct").click();
      assert.equal(await dlg.locator('[data-slot="prom-bastion"]').count(), 0);
      assert.equal(await dlg.locator('[data-slot="save"]').isDisabled(), false);

      await dlg.locator('[data-slot="prometheus-queries-toggle"]').click();
      const queries = await dlg.locator('[data-slot="prometheus-query"]').evaluateAll((els) =>
        els.map((e) => [e.dataset.query, document.querySelector(`label[for="${e.id}"]`).textContent, e.value]),
      );
      assert.deepEqual(queries.map((q) => q[0]), ["podCpu", "podMemory", "podNetRx", "podNetTx", "podFsUsed", "nodeCpu", "nodeMemory", "nodeNetRx", "nodeNetTx", "nodeFsUsed"]);
      assert.deepEqual(queries.map((q) => q[1]), [
        "Pod-CPU (Millicores)",
        "Pod-Speicher (Bytes)",
        "Pod-Netzwerk ein (Bytes/s)",
        "Pod-Netzwerk aus (Bytes/s)",
        "Pod-Dateisystem (Bytes)",
        "Node-CPU (Millicores)",
        "Node-Speicher (Bytes)",
        "Node-Netzwerk ein (Bytes/s)",
        "Node-Netzwerk aus (Bytes/s)",
        "Node-Dateisystem (Bytes)",
      ]);
      assert.deepEqual([queries[0][2], queries[6][2]], ["pc", "nm"]);
      assert.match(queries[9][2], /\{mountpoint="\/"\} - node_filesystem_avail_bytes/);

      // A context without Prometheus: the switch off; on shows the defaults
      // (cluster route, no token stored) in English.
      await setProps(page, { lang: "en", settingsId: "b" });
      await page.waitForFunction(() => !document.querySelector('[data-slot="prometheus-fields"]'));
      assert.equal(await sw.getAttribute("aria-checked"), "false");
      await sw.click();
      assert.equal(await dlg.locator('[data-slot="prometheus-url"]').inputValue(), "");
      assert.equal(await route.innerText(), "Through the cluster's bastion");
      assert.equal(await token.getAttribute("placeholder"), "only needed if Prometheus requires authentication");
      assert.equal(await dlg.locator('[data-slot="prometheus-test"]').isDisabled(), true, "a test without an address");
      await dlg.locator('[data-slot="prometheus-url"]').fill("   ");
      assert.equal(await dlg.locator('[data-slot="prometheus-test"]').isDisabled(), true, "a test with a blank address");
    },
  },
  {
    name: "prometheus: the test stores a typed token first; ok, empty and failed probes; a pending host key is trusted and tested again",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a", { prometheus: { url: "x", throughTunnel: false, tunnel: null, usesToken: false, queries: {} } })]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      const url = dlg.locator('[data-slot="prometheus-url"]');
      const test = dlg.locator('[data-slot="prometheus-test"]');
      const probe = dlg.locator('[data-slot="prometheus-probe"]');
      await url.fill("  http://p:9090 ");
      await dlg.locator('[data-slot="prometheus-token"]').fill("tok");
      await test.click();
      const stored = await waitCall(page, "set_prometheus_token");
      assert.deepEqual(stored.args, { id: "a", token: "tok" });
      assert.equal(await test.innerText(), "Testet…");
      assert.equal(await test.isDisabled(), true);
      await answer(page, stored.id, true);
      const first = await waitCall(page, "test_prometheus");
      assert.equal(first.args.prometheus.url, "http://p:9090");
      assert.equal(first.args.prometheus.usesToken, true);
      assert.equal(first.args.prometheus.throughTunnel, false);
      await answer(page, first.id, { ok: true, series: 7, message: null, pendingHostKey: null });
      await probe.waitFor();
      // The stored token's answer is the form's usesToken now.
      assert.equal(await dlg.locator('[data-slot="prometheus-token"]').getAttribute("placeholder"), "hinterlegt — zum Ersetzen neu eingeben");
      assert.deepEqual([await probe.innerText(), await probe.getAttribute("data-tone")], ["Erreichbar, 7 Objekte mit Werten.", "ok"]);
      assert.equal(await test.innerText(), "Testen");

      await dlg.locator('[data-slot="prometheus-token"]').fill("");
      const cases = [
        [{ ok: true, series: 0, message: null, pendingHostKey: null }, "Erreichbar, aber kein Objekt bekam Werte — die Abfragen passen nicht zum Label-Schema."],
        [{ ok: false, series: 0, message: "Prometheus antwortete mit HTTP 401", pendingHostKey: null }, "Prometheus antwortete mit HTTP 401"],
      ];
      let n = 1;
      for (const [answerValue, text] of cases) {
        await test.click();
        const call = await waitCall(page, "test_prometheus", ++n);
        assert.equal(await probe.count(), 0, "the last probe stays during a test");
        await answer(page, call.id, answerValue);
        await page.waitForFunction((t) => document.querySelector('[data-slot="prometheus-probe"]')?.textContent === t, text);
        assert.equal(await probe.getAttribute("data-tone"), "warn");
      }
      assert.equal((await calls(page, "set_prometheus_token")).length, 1, "a blank token field stored something");
      await test.click();
      await fail(page, (await waitCall(page, "test_prometheus", ++n)).id, "argument prometheus: kaputt");
      await page.waitForFunction(() => document.querySelector('[data-slot="prometheus-probe"]')?.textContent === "argument prometheus: kaputt");

      // A pending host key: trusting sends the configuration and the shown
      // fingerprint; a failure is a toast, a success tests again.
      const pending = { ok: false, series: 0, message: "Der Hostkey von b:22 ist unbekannt (SHA256:abc). Bitte in den Context-Einstellungen bestätigen.", pendingHostKey: { host: "b:22", fingerprint: "SHA256:abc" } };
      await test.click();
      await answer(page, (await waitCall(page, "test_prometheus", ++n)).id, pending);
      const note = dlg.locator('[data-slot="prometheus-hostkey"]');
      await note.waitFor();
      assert.match(await note.innerText(), /Der Hostkey von b:22 ist unbekannt\. Vergleiche den Fingerabdruck/);
      assert.equal(await note.locator('[data-slot="fingerprint"]').innerText(), "SHA256:abc");
      assert.equal(await note.locator('[data-slot="fingerprint"]').evaluate((e) => getComputedStyle(e).fontFamily.includes("mono")), true);
      const trust = note.locator('[data-slot="prometheus-trust"]');
      await trust.click();
      const t1 = await waitCall(page, "trust_prometheus_host_key");
      assert.deepEqual(Object.keys(t1.args), ["prometheus", "fingerprint"]);
      assert.equal(t1.args.fingerprint, "SHA256:abc");
      assert.equal(t1.args.prometheus.url, "  http://p:9090 ");
      await fail(page, t1.id, "Hostkey hat sich geändert");
      await page.locator("[data-sonner-toast]", { hasText: "Hostkey hat sich geändert" }).waitFor();
      assert.equal((await calls(page, "test_prometheus")).length, n, "a failed trust tested again");
      await trust.click();
      await answer(page, (await waitCall(page, "trust_prometheus_host_key", 2)).id, "b:22");
      const again = await waitCall(page, "test_prometheus", ++n);
      assert.equal(await note.count(), 0, "the note stays during the new test");
      await answer(page, again.id, { ok: true, series: 2, message: null, pendingHostKey: null });
      await page.waitForFunction(() => document.querySelector('[data-slot="prometheus-probe"]')?.textContent === "Erreichbar, 2 Objekte mit Werten.");
      // Nothing of the test was saved.
      assert.equal((await calls(page, "set_context_prometheus")).length, 0);
    },
  },
  {
    name: "prometheus: save stores a typed token, then the trimmed configuration with its answer; off saves null; a failing token step stays open",
    async run(page) {
      const base = entry("a", { prometheus: { url: "http://old", throughTunnel: true, tunnel: null, usesToken: false, queries: {} } });
      await setProps(page, { snapshot: snap([base]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      await dlg.locator('[data-slot="prometheus-url"]').fill(" http://new:9090 ");
      await dlg.locator('[data-slot="prometheus-token"]').fill("secret");
      await dlg.locator('[data-slot="save"]').click();
      for (const cmd of ["set_context_display_name", "set_context_color", "set_context_production", "set_context_tunnel"]) await answer(page, (await waitCall(page, cmd)).id, null);
      const tok = await waitCall(page, "set_prometheus_token");
      assert.deepEqual(tok.args, { id: "a", token: "secret" });
      assert.equal((await calls(page, "set_context_prometheus")).length, 0);
      await answer(page, tok.id, true);
      const saved = await waitCall(page, "set_context_prometheus");
      assert.equal(saved.args.id, "a");
      assert.equal(saved.args.prometheus.url, "http://new:9090");
      assert.equal(saved.args.prometheus.usesToken, true);
      assert.equal(saved.args.prometheus.throughTunnel, true);
      assert.equal(saved.args.prometheus.tunnel, null);
      assert.equal(JSON.stringify(saved.args).includes("secret"), false);
      await answer(page, saved.id, null);
      await dlg.waitFor({ state: "detached" });

      // The switch off: null, and no token step even with one typed.
      await setProps(page, { settingsId: "a" });
      await dlg.waitFor();
      await dlg.locator('[data-slot="prometheus-token"]').fill("other");
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="save"]').click();
      for (const [cmd, n] of [["set_context_display_name", 2], ["set_context_color", 2], ["set_context_production", 2], ["set_context_tunnel", 2]]) await answer(page, (await waitCall(page, cmd, n)).id, null);
      const off = await waitCall(page, "set_context_prometheus", 2);
      assert.deepEqual(off.args, { id: "a", prometheus: null });
      assert.equal((await calls(page, "set_prometheus_token")).length, 1);
      await answer(page, off.id, null);
      await dlg.waitFor({ state: "detached" });

      // A failing token step: toast, dialog open, no configuration saved.
      await setProps(page, { settingsId: "a" });
      await dlg.waitFor();
      await dlg.locator('[data-slot="prometheus-token"]').fill("third");
      await dlg.locator('[data-slot="save"]').click();
      for (const [cmd, n] of [["set_context_display_name", 3], ["set_context_color", 3], ["set_context_production", 3], ["set_context_tunnel", 3]]) await answer(page, (await waitCall(page, cmd, n)).id, null);
      await fail(page, (await waitCall(page, "set_prometheus_token", 2)).id, "Schlüsselbund nicht verfügbar: gesperrt");
      await page.locator("[data-sonner-toast]", { hasText: "Schlüsselbund nicht verfügbar: gesperrt" }).waitFor();
      assert.equal(await dlg.isVisible(), true);
      assert.equal((await calls(page, "set_context_prometheus")).length, 2);
    },
  },
  {
    name: "prometheus: the own route edits its bastion in the tunnel form (prom-bastion ids); save waits for host and user, then stores that tunnel",
    async run(page) {
      const base = entry("a", { prometheus: { url: "http://127.0.0.1:9090", throughTunnel: false, tunnel: null, usesToken: false, queries: {} } });
      await setProps(page, { snapshot: snap([base]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      await dlg.locator('[data-slot="prometheus-route"]').click();
      await page.locator('[role="option"][data-route="own"]').click();
      const form = dlg.locator('[data-slot="prom-bastion"] [data-slot="tunnel-form"]');
      await form.waitFor();
      // The cluster's bastion is off: the only tunnel form on the page is the own one.
      assert.equal(await dlg.locator('[data-slot="tunnel-form"]').count(), 1);
      const ids = await form.locator("input").evaluateAll((els) => els.map((e) => e.id));
      assert.ok(ids.length >= 3, `inputs: ${ids}`);
      for (const id of ids) assert.match(id, /^prom-bastion-/);
      // Every label of the form names its own field.
      const labels = await form.locator("label[for]").evaluateAll((els) => els.map((e) => e.getAttribute("for")));
      for (const f of labels) assert.equal(await dlg.locator(`[id="${f}"]`).count(), 1, f);
      assert.equal(await dlg.locator("#prom-bastion-port").inputValue(), "22");
      const save = dlg.locator('[data-slot="save"]');
      assert.equal(await save.isDisabled(), true, "saved with a blank host and user");
      await dlg.locator("#prom-bastion-host").fill("bastion.example");
      assert.equal(await save.isDisabled(), true, "saved with a blank user");
      await dlg.locator("#prom-bastion-user").fill("   ");
      assert.equal(await save.isDisabled(), true, "saved with a user of spaces");
      await dlg.locator("#prom-bastion-user").fill("ops");
      await dlg.locator("#prom-bastion-port").fill("2222");
      assert.equal(await save.isDisabled(), false);
      await save.click();
      for (const cmd of ["set_context_display_name", "set_context_color", "set_context_production", "set_context_tunnel"]) await answer(page, (await waitCall(page, cmd)).id, null);
      const saved = await waitCall(page, "set_context_prometheus");
      assert.equal(saved.args.prometheus.throughTunnel, false);
      assert.deepEqual(
        { host: saved.args.prometheus.tunnel.host, port: saved.args.prometheus.tunnel.port, user: saved.args.prometheus.tunnel.user },
        { host: "bastion.example", port: 2222, user: "ops" },
      );
      assert.equal((await calls(page, "set_context_tunnel"))[0].args.tunnel, null, "the cluster's own tunnel stays off");
      await answer(page, saved.id, null);
      await dlg.waitFor({ state: "detached" });
    },
  },
  {
    name: "prometheus: a changed prometheus value puts the section back, a status change keeps its edits",
    async run(page) {
      const base = entry("a", { prometheus: { url: "http://one", throughTunnel: false, tunnel: null, usesToken: false, queries: {} } });
      await setProps(page, { snapshot: snap([base]), settingsId: "a" });
      const url = page.locator('[data-slot="prometheus-url"]');
      await url.fill("typed");
      await setProps(page, { snapshot: snap([{ ...base, status: "connected" }]) });
      assert.equal(await url.inputValue(), "typed");
      await setProps(page, { snapshot: snap([{ ...base, prometheus: { ...base.prometheus, url: "http://two" } }]) });
      await page.waitForFunction(() => document.querySelector('[data-slot="prometheus-url"]').value === "http://two");
    },
  },
  {
    name: "prometheus: the bastion switch makes the cluster route choosable; off, a chosen cluster route stays with the no-bastion hint",
    async run(page) {
      const tunnel = { host: "bastion.example", port: 22, user: "ops", identityFile: null, keepaliveSeconds: null, jumps: [] };
      await setProps(page, { snapshot: snap([entry("a", { tunnel })]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      assert.equal(await dlg.locator('[data-slot="bastion-switch"]').getAttribute("aria-checked"), "true");
      await dlg.locator('[data-slot="prometheus-switch"]').click();
      const route = dlg.locator('[data-slot="prometheus-route"]');
      const hint = dlg.locator('[data-slot="prometheus-route-hint"]');
      const option = (r) => page.locator(`[role="option"][data-route="${r}"]`);
      assert.equal(await route.innerText(), "Über die Bastion des Clusters");
      assert.equal(await hint.innerText(), "Ein Prometheus im Cluster ist nur so erreichbar — der Name wird auf der Bastion aufgelöst.");
      await route.click();
      await option("direct").click();
      assert.equal(await route.innerText(), "Direkt");
      await route.click();
      assert.equal(await option("cluster").getAttribute("data-disabled"), null);
      await option("cluster").click();
      assert.equal(await route.innerText(), "Über die Bastion des Clusters");
      await dlg.locator('[data-slot="bastion-switch"]').click();
      assert.equal(await route.innerText(), "Über die Bastion des Clusters");
      assert.equal(await hint.innerText(), "Für diesen Cluster ist keine Bastion eingerichtet.");
      await route.click();
      assert.equal(await option("cluster").getAttribute("data-disabled"), "");
    },
  },
];
