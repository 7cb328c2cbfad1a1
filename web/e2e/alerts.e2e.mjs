// Alerts end to end: the real program in --serve against the local test
// cluster, its real alert runner and alert stream, in headless Chromium. A
// rule made from a template fires on a crash-looping pod (pods held by a
// scheduling gate, so that only the test writes their status): the toast,
// the system notification (recorded by a spy the page gets before its own
// scripts; the permission granted in one browser context and denied in
// another), the bell's count and the hotbar's badge; acknowledging, fixing,
// four firings in one pass, eleven open alerts, the incident link, a rule
// on a kind the cluster does not serve, and what the editor's fields store.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { shown, slot, toastWith } from "./page-parts.mjs";
import { until as waitFor } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `alerts-e2e-${RUN}`;
const until = (fn, what, timeoutMs = 60_000) => waitFor(fn, what, timeoutMs, 100);

// Pods nothing but the test writes the status of.
const gated = (name) => ({
  apiVersion: "v1",
  kind: "Pod",
  metadata: { name, namespace: NS },
  spec: { schedulingGates: [{ name: "orvu.test/hold" }], containers: [{ name: "c", image: "busybox" }] },
});
const crashing = (name) => ({
  ...gated(name),
  status: {
    phase: "Running",
    containerStatuses: [{ name: "c", image: "busybox", imageID: "", ready: false, restartCount: 4, state: { waiting: { reason: "CrashLoopBackOff" } } }],
  },
});
const running = (name) => ({
  ...gated(name),
  status: { phase: "Running", containerStatuses: [{ name: "c", image: "busybox", imageID: "", ready: true, restartCount: 0, state: { running: {} } }] },
});
// One status write for all the given pods (a List in one call).
const setStatus = (pods) =>
  kubectl(["replace", "--subresource=status", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "List", items: pods }));
const POD_NAMES = Array.from({ length: 14 }, (_, i) => `bad-${i}`);

// Replaces the page's Notification with a recorder before any script of the
// page runs: what it was asked to show, how often permission was requested.
// `forced` stands for the permission when given, else the browser's own.
function notificationSpy(forced) {
  const Real = window.Notification;
  const log = { shown: [], requests: 0, real: Real ? Real.permission : "none" };
  Object.defineProperty(window, "notificationLog", { value: log });
  class Spy {
    constructor(title, options) {
      log.shown.push({ title, body: options?.body ?? null });
    }
    static get permission() {
      return forced ?? Real.permission;
    }
    static requestPermission() {
      log.requests++;
      return forced ? Promise.resolve(forced) : Real.requestPermission();
    }
  }
  window.Notification = Spy;
}

// Every toast the page shows, as "title | description", recorded as it
// appears (toasts leave again after their time).
function toastRecorder() {
  const seen = [];
  Object.defineProperty(window, "toastLog", { value: seen });
  const look = (node) => {
    if (!(node instanceof Element)) return;
    for (const t of [node, ...node.querySelectorAll("[data-sonner-toast]")])
      if (t.matches?.("[data-sonner-toast]") && !t.__seen) {
        t.__seen = true;
        // The text is filled in right after the element is added.
        queueMicrotask(() => {
          const title = t.querySelector("[data-title]")?.textContent ?? "";
          const description = t.querySelector("[data-description]")?.innerText ?? "";
          seen.push({ type: t.getAttribute("data-type"), title, description });
        });
      }
  };
  new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach(look))).observe(document, { childList: true, subtree: true });
}

const toastLog = (page) => page.evaluate(() => window.toastLog.map((t) => ({ ...t })));
const notes = (page) => page.evaluate(() => ({ ...window.notificationLog, shown: [...window.notificationLog.shown] }));
const bell = (page) => slot(page, "alert-bell");
const badge = (page, id) => page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"] [data-slot="alert-badge"]`);
const rulesOf = (page, id) => page.evaluate((c) => window.orvuIpc.commands.alerts.list(c), id);
// The alerts tab of the context, from the hotbar button's menu.
async function openAlertsTab(page, contextId) {
  await page.locator(`[data-slot="hotbar-context"][data-context-id="${contextId}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Alarmregeln…" }).click();
  await shown(page.locator('[data-slot="tab-view"][data-kind="alerts"]'), "the alerts tab");
}


describe("alerts against the local test cluster", { skip: needCluster }, () => {
  let browser;
  let dir;
  let server;
  let id;
  let mainRule;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    kubectl(["create", "namespace", NS]);
    kubectl(["create", "-f", "-"], JSON.stringify({ apiVersion: "v1", kind: "List", items: POD_NAMES.map(gated) }));
    setStatus(POD_NAMES.map(running));
    dir = mkdtempSync(join(tmpdir(), "orvu-e2e-alerts-"));
    const file = join(dir, "admin.kubeconfig");
    writeFileSync(file, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin"]), { mode: 0o600 });
    server = await startServe([], { env: { KUBECONFIG: file } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (server) assert.equal(await server.stop(), 0);
    if (dir) rmSync(dir, { recursive: true, force: true });
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // A browser context whose page starts with the spy and the toast recorder.
  async function open({ permission }) {
    const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1500, height: 900 } });
    if (permission === "granted") await context.grantPermissions(["notifications"], { origin: server.origin });
    await context.addInitScript(notificationSpy, permission === "granted" ? null : permission);
    await context.addInitScript(toastRecorder);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    return { context, page, errors };
  }

  test("a template's rule fires on a failing pod: toast, notification, bell, badge; acknowledge, fix, many, 9+", async () => {
    const { context, page, errors } = await open({ permission: "granted" });
    try {
      id = await page.evaluate(async () => {
        const s = await window.orvuIpc.commands.contexts.listContexts();
        const c = s.contexts[0];
        localStorage.removeItem("orvu.layout");
        await window.orvuIpc.commands.contexts.setPinned(c.id, true);
        await window.orvuIpc.commands.cluster.connect(c.id);
        return c.id;
      });
      await loadServe(page, server.url);
      assert.equal((await notes(page)).real, "granted", "the browser context grants notifications");
      const button = page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`);
      await shown(button, "the context's hotbar button");
      await shown(bell(page), "the alerts bell");

      // The alerts tab from the hotbar's menu; a rule from a template.
      await button.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Alarmregeln…" }).click();
      const view = page.locator('[data-slot="tab-view"][data-kind="alerts"]');
      await shown(view, "the alerts tab");
      await shown(slot(page, "rules-empty"), "the empty rule list");
      await page.locator('[data-template="alerts.tpl.podError"]').click();
      await shown(page.locator('[data-slot="rule-row"][data-selected]'), "the new rule, selected");
      const ruleId = await page.locator('[data-slot="rule-row"][data-selected]').getAttribute("data-rule-id");
      assert.match(ruleId, /^r[0-9a-z]+$/);
      mainRule = ruleId;
      assert.equal(await slot(page, "rule-name").inputValue(), "Pod im Fehlerzustand");
      // No waiting before firing, a second between repeats.
      await slot(page, "rule-for").fill("0");
      await slot(page, "rule-cooldown").fill("1");
      await until(async () => {
        const r = (await rulesOf(page, id)).find((x) => x.id === ruleId);
        return r && r.forSeconds === 0 && r.cooldownSeconds === 1;
      }, "the rule's hold time and cooldown stored");
      // Narrowed to this test's namespace, through the command the editor uses.
      await page.evaluate(
        async ([c, r, ns]) => {
          const rule = (await window.orvuIpc.commands.alerts.list(c)).find((x) => x.id === r);
          await window.orvuIpc.commands.alerts.save(c, { ...rule, source: { ...rule.source, namespace: ns } });
        },
        [id, ruleId, NS],
      );
      // The tab reads its rules when it opens: opened again, it edits the
      // narrowed rule from now on.
      await slot(page, "workspace-tab").filter({ hasText: "Alarme" }).locator('[aria-label="Schließen"]').click();
      await view.waitFor({ state: "detached" });
      await button.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Alarmregeln…" }).click();
      await page.locator(`[data-slot="rule-row"][data-rule-id="${ruleId}"]`).click();
      await shown(slot(page, "rule-editor"), "the rule's editor");

      // A failing pod.
      setStatus([crashing("bad-0")]);
      const first = toastWith(page, `${NS}/bad-0`);
      await shown(first, "the firing toast of bad-0");
      assert.match(await first.innerText(), /Pod im Fehlerzustand/);
      assert.match(await first.innerText(), new RegExp(`${NS}/bad-0 — .*CrashLoopBackOff`));
      assert.equal(await first.getAttribute("data-type"), "warning");
      await until(async () => (await notes(page)).shown.length > 0, "the system notification");
      const n = (await notes(page)).shown[0];
      assert.equal(n.title, "Pod im Fehlerzustand");
      assert.match(n.body, new RegExp(`^${NS}/bad-0 — .*CrashLoopBackOff`));
      assert.equal((await notes(page)).requests, 0);
      await until(async () => (await bell(page).getAttribute("data-count")) === "1", "the bell's count");
      assert.equal(await bell(page).getAttribute("data-tone"), "warning");
      assert.equal(await badge(page, id).innerText(), "1");
      assert.equal(await badge(page, id).getAttribute("data-tone"), "warn");
      // The rule's row counts it; the table lists it.
      assert.equal(await page.locator(`[data-slot="rule-row"][data-rule-id="${ruleId}"] [data-slot="rule-open-count"]`).innerText(), "1");
      await shown(page.locator(`[data-slot="match-row"][data-object="${NS}/bad-0"]`), "bad-0 among the matches");

      // Acknowledge all: the bell empties, and bad-0 stays quiet through the
      // passes that follow, while bad-1 repeats after its cooldown.
      await bell(page).click();
      await slot(page, "acknowledge-all").click();
      await shown(slot(page, "alerts-none"), "the empty bell");
      await page.keyboard.press("Escape");
      assert.equal(await bell(page).getAttribute("data-count"), "0");
      await badge(page, id).waitFor({ state: "detached" });
      const ackAt = (await toastLog(page)).length;
      setStatus([crashing("bad-1")]);
      await until(
        async () => (await toastLog(page)).slice(ackAt).filter((t) => t.description.startsWith(`${NS}/bad-1`)).length >= 2,
        "bad-1 firing twice after the acknowledgement",
      );
      const sinceAck = (await toastLog(page)).slice(ackAt);
      assert.deepEqual(sinceAck.filter((t) => t.description.startsWith(`${NS}/bad-0`)), [], "an acknowledged alert was reported again");
      assert.equal(await bell(page).getAttribute("data-count"), "1");

      // Fixed: resolved, with its toast.
      setStatus([running("bad-0")]);
      await until(
        async () => (await toastLog(page)).some((t) => t.type === "success" && t.title === "Pod im Fehlerzustand behoben" && t.description === `${NS}/bad-0`),
        "the resolved toast of bad-0",
      );

      // The object link opens the incident's tab in place.
      await page.locator(`[data-slot="match-row"][data-object="${NS}/bad-1"] [data-slot="match-object"]`).click();
      await until(
        () =>
          page.evaluate(
            ([c, r, o]) => {
              const layout = JSON.parse(localStorage.getItem("orvu.layout") ?? "{}");
              return Object.values(layout.panels ?? {}).some((p) => {
                const t = p.params?.tab;
                return t?.kind === "incident" && `incident:${t.context}:${t.ruleId}:${t.object}` === `incident:${c}:${r}:${o}`;
              });
            },
            [id, ruleId, `${NS}/bad-1`],
          ),
        "the incident tab incident:<ctx>:<rule>:<object>",
      );
      await shown(slot(page, "workspace-tab").filter({ hasText: `Vorfall: ${NS}/bad-1` }), "the incident tab's title");
      await slot(page, "workspace-tab").filter({ hasText: "Alarme" }).click();
      await shown(view, "the alerts tab again");

      // Four firings in one pass: the rule off while four pods fail, then on.
      await slot(page, "rule-enabled").click();
      await until(
        async () => (await toastLog(page)).some((t) => t.title === "Pod im Fehlerzustand behoben" && t.description === `${NS}/bad-1`),
        "the disabled rule's alert resolved",
      );
      setStatus([running("bad-1"), ...["bad-2", "bad-3", "bad-4", "bad-5"].map(crashing)]);
      const beforeMany = (await toastLog(page)).length;
      await slot(page, "rule-enabled").click();
      await until(async () => (await toastLog(page)).slice(beforeMany).some((t) => t.title === "4 neue Alarme"), "one toast for four firings");
      const many = (await toastLog(page)).slice(beforeMany).find((t) => t.title === "4 neue Alarme");
      assert.equal(many.type, "warning");
      const lines = many.description.split("\n");
      assert.equal(lines.length, 3, many.description);
      for (const line of lines) assert.match(line, new RegExp(`^Pod im Fehlerzustand · ${NS}/bad-[2-5]$`));
      await until(async () => (await bell(page).getAttribute("data-count")) === "4", "four alerts on the bell");

      // Eleven open alerts: "9+".
      setStatus(["bad-6", "bad-7", "bad-8", "bad-9", "bad-10", "bad-11", "bad-12"].map(crashing));
      await until(async () => (await bell(page).getAttribute("data-count")) === "11", "eleven alerts on the bell");
      assert.equal(await badge(page, id).innerText(), "9+");
      assert.equal((await notes(page)).requests, 0);
      assert.ok((await notes(page)).shown.length >= 13, "a notification per firing");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("with the permission denied firings show their toasts but no notification, and nobody is asked", async () => {
    assert.ok(id, "the first test connected the context");
    const { context, page, errors } = await open({ permission: "denied" });
    try {
      await shown(bell(page), "the alerts bell");
      // The open alerts of the first test repeat after their cooldown of a
      // second, in every pass: the page's stream gets them as one batch.
      await until(async () => (await toastLog(page)).some((t) => t.title === "11 neue Alarme"), "the repeated firings");
      await until(async () => (await bell(page).getAttribute("data-count")) === "11", "eleven alerts on this page's bell");
      const n = await notes(page);
      assert.deepEqual(n.shown, []);
      assert.equal(n.requests, 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the editor stores what its fields say; a rule on an unserved kind is stalled", async () => {
    const { context, page, errors } = await open({ permission: "granted" });
    try {
      await page.evaluate(() => localStorage.removeItem("orvu.layout"));
      await loadServe(page, server.url);
      const button = page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`);
      await shown(button, "the context's hotbar button");
      const openTab = async () => {
        await button.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Alarmregeln…" }).click();
        await shown(page.locator('[data-slot="tab-view"][data-kind="alerts"]'), "the alerts tab");
      };
      await openTab();
      const stored = async (ruleId) => (await rulesOf(page, id)).find((r) => r.id === ruleId);
      const make = async (template) => {
        const before = await page.locator('[data-slot="rule-row"]').count();
        await page.locator(`[data-template="${template}"]`).click();
        await until(async () => (await page.locator('[data-slot="rule-row"]').count()) === before + 1, `the rule of ${template}`);
        return page.locator('[data-slot="rule-row"][data-selected]').getAttribute("data-rule-id");
      };

      const logs = await make("alerts.tpl.logError");
      await slot(page, "rule-words").fill("error, panic, ,");
      await slot(page, "rule-cooldown").fill("");
      await until(async () => {
        const r = await stored(logs);
        return r && r.cooldownSeconds === 60 && JSON.stringify(r.source.condition.contains) === '["error","panic"]';
      }, "the words and the cleared cooldown stored");

      const memory = await make("alerts.tpl.memory");
      await slot(page, "rule-above").fill("1024");
      await until(async () => (await stored(memory))?.source.above === 1073741824, "1024 MiB stored in bytes");
      await slot(page, "rule-above").fill("2048");
      await until(async () => (await stored(memory))?.source.above === 2147483648, "2048 MiB stored in bytes");

      // Both go again; the removed rule's selection is cleared.
      for (const r of [logs, memory]) {
        await page.locator(`[data-slot="rule-row"][data-rule-id="${r}"]`).click();
        await slot(page, "remove-rule").click();
        await shown(slot(page, "pick-rule"), "no rule selected");
        await until(async () => (await stored(r)) === undefined, `rule ${r} removed`);
      }

      // A rule on a kind the cluster does not serve.
      await page.evaluate(
        (c) =>
          window.orvuIpc.commands.alerts.save(c, {
            id: "unserved",
            name: "Widgets",
            severity: "warning",
            source: { source: "resources", gvk: { group: "widgets.example", version: "v1", kind: "Widget" }, namespace: null, predicate: { kind: "statusIs", status: "error" } },
          }),
        id,
      );
      const stalledReason = () =>
        page.evaluate(async (c) => (await window.orvuIpc.commands.alerts.stalled(c)).find((p) => p[0] === "unserved")?.[1], id);
      const first = await until(stalledReason, "the rule on Widgets listed as stalled");
      // Applying it names the failed discovery; the next pass finds no watch
      // and says so instead, and that reason stays.
      const noWatch = "Der Watch für diesen Typ läuft nicht.";
      assert.ok(
        first === noWatch || first.startsWith("Der Typ Widget lässt sich nicht beobachten: "),
        `the first stalled reason: ${first}`,
      );
      const reason = await until(async () => ((await stalledReason()) === noWatch ? noWatch : undefined), "the stalled reason of a pass without the watch");
      // The tab reads the stalled rules when it opens.
      await slot(page, "workspace-tab").filter({ hasText: "Alarme" }).locator('[aria-label="Schließen"]').click();
      await openTab();
      const row = page.locator('[data-slot="rule-row"][data-rule-id="unserved"]');
      await shown(row.locator('[data-slot="rule-stalled-icon"]'), "the warning icon of the stalled rule");
      assert.equal(await row.getAttribute("title"), reason);
      await row.click();
      assert.equal(
        await slot(page, "rule-stalled").innerText(),
        `Diese Regel kann gerade nicht prüfen und meldet deshalb nichts. ${reason}`,
      );
      assert.equal(await slot(page, "matches-empty").innerText(), "Unbekannt — die Regel kann gerade nicht prüfen.");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
  test("after two firings of a pod the alerts tab counts them", async (t) => {
    assert.ok(id, "the first test connected the context");
    const { context, page, errors } = await open({ permission: "granted" });
    try {
      // The count comes from the alert history, which a build without it
      // does not answer at all.
      const missing = await page.evaluate((c) =>
        window.orvuIpc.commands.alerts.recurrence(c, [], null).then(
          () => null,
          (err) => (String(err) === "Command alert_recurrence not found" ? String(err) : null),
        ), id);
      if (missing) {
        t.skip(missing);
        return;
      }
      await page.evaluate(() => localStorage.removeItem("orvu.layout"));
      await loadServe(page, server.url);
      await shown(page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`), "the context's hotbar button");
      const object = `${NS}/bad-13`;
      // The test's own subscription to the alert stream counts the events of
      // a rule that reports each firing once (no repeat within 900 s).
      await page.evaluate(
        async ([c, ns]) => {
          const events = [];
          Object.defineProperty(window, "streamLog", { value: events });
          const channel = new window.orvuIpc.Channel();
          channel.onmessage = (batch) => events.push(...batch);
          await window.orvuIpc.commands.alerts.watch(c, channel);
          await window.orvuIpc.commands.alerts.save(c, {
            id: "twice",
            name: "Zweimal",
            severity: "warning",
            forSeconds: 0,
            cooldownSeconds: 900,
            source: { source: "resources", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: ns, predicate: { kind: "reasonContains", text: "CrashLoopBackOff" } },
          });
        },
        [id, NS],
      );
      const count = (phase) =>
        page.evaluate(([o, p]) => window.streamLog.filter((e) => e.ruleId === "twice" && e.object === o && e.phase === p).length, [object, phase]);
      setStatus([crashing("bad-13")]);
      await until(async () => (await count("firing")) === 1, "the first firing of bad-13");
      setStatus([running("bad-13")]);
      await until(async () => (await count("resolved")) === 1, "bad-13 resolved");
      setStatus([crashing("bad-13")]);
      await until(async () => (await count("firing")) === 2, "the second firing of bad-13");
      // The history holds both once the consumer has written the second.
      const first = await until(
        () =>
          page.evaluate(
            async ([c, o]) => {
              const rec = await window.orvuIpc.commands.alerts.recurrence(c, [["twice", o]], null);
              return rec?.[`twice ${o}`]?.count === 2 ? rec[`twice ${o}`].first : null;
            },
            [id, object],
          ),
        "two firings of bad-13 in the history",
      );
      // The tab asks when it opens with open alerts.
      await openAlertsTab(page, id);
      await page.locator('[data-slot="rule-row"][data-rule-id="twice"]').click();
      const cell = page.locator(`[data-slot="match-row"][data-object="${object}"] [data-slot="match-recurrence"] span`);
      await shown(cell, "the recurrence of bad-13");
      assert.equal(await cell.innerText(), "2×");
      const local = await page.evaluate((s) => new Date(s * 1000).toLocaleString(), first);
      assert.equal(await cell.getAttribute("title"), `Seit ${local} insgesamt 2×`);
      // Pods that fired once under this rule have no count.
      assert.equal(await page.locator(`[data-slot="match-row"][data-object="${NS}/bad-2"] [data-slot="match-recurrence"]`).innerText(), "—");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
