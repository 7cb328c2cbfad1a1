// Browser checks of the alert views on the harness page alerts.html: the alert
// watcher (streams per context, open alerts, toasts, system notifications and
// their permission), the bell and the alerts tab with its rule editor, over a
// scripted transport. The notification permission and the user's answer to a
// request are scripted; every notification shown is recorded.
import assert from "node:assert/strict";

export const page = "alerts.html";
export const ready = "#ready";
export const readyState = "attached";

const h = (page, fn, ...args) => page.evaluate(([f, a]) => window.alertsHarness[f](...a), [fn, args]);
const slot = (page, name) => page.locator(`[data-slot="${name}"]`);
const calls = (page, cmd) => h(page, "calls", cmd);
const recorded = (page) => page.evaluate(() => window.alertsHarness.events.map((e) => [...e]));
const notes = (page) => page.evaluate(() => ({ ...window.alertsHarness.notifications, shown: [...window.alertsHarness.notifications.shown] }));
const setNotes = (page, change) => page.evaluate((c) => Object.assign(window.alertsHarness.notifications, c), change);
const toasts = (page) => page.locator("[data-sonner-toast]");
const toastWith = (page, text) => toasts(page).filter({ hasText: text });

async function until(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 5000 });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}
async function waitCalls(page, cmd, n, what = `${n} ${cmd} call(s)`) {
  await until(page, ([c, k]) => window.alertsHarness.calls(c).length >= k, [cmd, n], what);
  return calls(page, cmd);
}
// The latest watch_alerts call of a context, answered.
async function stream(page, id, nth = 1) {
  await until(page, ([i, k]) => window.alertsHarness.calls("watch_alerts").filter((c) => c.args.id === i).length >= k, [id, nth], `watch_alerts ${nth} for ${id}`);
  const all = (await calls(page, "watch_alerts")).filter((c) => c.args.id === id);
  const call = all[all.length - 1];
  await h(page, "answer", call.id, null);
  return call.args.channel;
}
const push = (page, channel, batch) => h(page, "push", channel, batch);
const ev = (ruleId, object, phase, extra = {}) => ({
  ruleId,
  ruleName: `Regel ${ruleId}`,
  severity: "warning",
  object,
  phase,
  reason: null,
  since: Math.floor(Date.now() / 1000) - 90,
  ...extra,
});
const openIds = async (page, ctx) => (await h(page, "open"))[ctx]?.map((a) => `${a.ruleId}:${a.object}`) ?? [];

const podRule = (id, extra = {}) => ({
  id,
  name: `Regel ${id}`,
  enabled: true,
  severity: "warning",
  source: { source: "resources", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: null, predicate: { kind: "statusIs", status: "error" } },
  forSeconds: 0,
  cooldownSeconds: 900,
  investigate: false,
  ...extra,
});

// Opens the tab of c1 and answers its three loads.
async function openTab(page, { rules = [], stalled = [], diagnoses = [] } = {}, props = {}) {
  await h(page, "setProps", { context: "c1", ...props });
  const [list] = await waitCalls(page, "list_alert_rules", 1);
  await h(page, "answer", list.id, rules);
  const [st] = await waitCalls(page, "stalled_alert_rules", 1);
  await h(page, "answer", st.id, stalled);
  const [d] = await waitCalls(page, "list_diagnoses", 1);
  await h(page, "answer", d.id, diagnoses);
}
const lastSaved = async (page) => {
  const all = await calls(page, "save_alert_rule");
  return all[all.length - 1]?.args.rule;
};
async function choose(page, trigger, value) {
  await slot(page, trigger).click();
  await page.locator(`[role="option"][data-value="${value}"]`).click();
}

export const tests = [
  {
    name: "watcher: one stream per connected context; open alerts newest first; toasts per batch; replaced streams ignored",
    async run(page) {
      await setNotes(page, { permission: "granted" });
      await h(page, "setProps", { contextIds: ["c1", "c2"], context: "c1" });
      const c1 = await stream(page, "c1");
      await stream(page, "c2");

      await push(page, c1, [ev("crash", "shop/web-0", "firing", { severity: "critical", reason: "CrashLoopBackOff" }), ev("x", "shop/gone", "resolved")]);
      await toastWith(page, "Regel crash").waitFor();
      const crash = toastWith(page, "Regel crash");
      assert.equal(await crash.getAttribute("data-type"), "error");
      assert.match(await crash.innerText(), /shop\/web-0 — CrashLoopBackOff/);
      assert.equal(await toastWith(page, "Regel x behoben").getAttribute("data-type"), "success");
      assert.match(await toastWith(page, "Regel x behoben").innerText(), /shop\/gone/);
      assert.deepEqual((await notes(page)).shown, [{ title: "Regel crash", body: "shop/web-0 — CrashLoopBackOff" }]);
      const bell = slot(page, "alert-bell");
      assert.equal(await bell.getAttribute("data-count"), "1");
      assert.equal(await bell.getAttribute("data-tone"), "error");
      assert.equal(await bell.getAttribute("aria-label"), "Alarme (1)");

      // Four firings in one batch: one summary with three lines.
      await push(page, c1, ["a", "b", "c", "d"].map((r, i) => ev(r, `shop/p-${i}`, "firing")));
      const many = toastWith(page, "4 neue Alarme");
      await many.waitFor();
      assert.equal(await many.getAttribute("data-type"), "warning");
      assert.match(await many.innerText(), /Regel a · shop\/p-0\nRegel b · shop\/p-1\nRegel c · shop\/p-2/);
      assert.doesNotMatch(await many.innerText(), /shop\/p-3/);
      assert.equal((await notes(page)).shown.length, 5);
      assert.deepEqual(await openIds(page, "c1"), ["d:shop/p-3", "c:shop/p-2", "b:shop/p-1", "a:shop/p-0", "crash:shop/web-0"]);
      // A repeated firing goes to the front again.
      await push(page, c1, [ev("b", "shop/p-1", "firing")]);
      await until(page, () => window.alertsHarness.open().c1[0].ruleId === "b", null, "the repeated alert in front");

      // c2 disconnects: c1's stream is opened anew; the old one is no longer heard.
      await h(page, "setProps", { contextIds: ["c1"] });
      const c1b = await stream(page, "c1", 2);
      assert.notEqual(c1b, c1);
      await push(page, c1, [ev("crash", "shop/web-0", "resolved")]);
      await push(page, c1b, [ev("a", "shop/p-0", "resolved")]);
      await until(page, () => window.alertsHarness.open().c1.length === 4, null, "the new stream's resolution");
      assert.deepEqual(await openIds(page, "c1"), ["b:shop/p-1", "d:shop/p-3", "c:shop/p-2", "crash:shop/web-0"]);
      assert.equal(await bell.getAttribute("data-count"), "4");

      // A stream that cannot be had is reported on the console.
      await h(page, "setProps", { contextIds: ["c1", "c3"] });
      await until(page, () => window.alertsHarness.calls("watch_alerts").some((c) => c.args.id === "c3"), null, "the stream of c3");
      const c3 = (await calls(page, "watch_alerts")).find((c) => c.args.id === "c3");
      const logged = page.waitForEvent("console", { predicate: (m) => m.text().includes("alerts not subscribed"), timeout: 5000 });
      await h(page, "fail", c3.id, "Context c3 nicht gefunden");
      const line = await logged;
      assert.equal(line.type(), "error");
      assert.match(line.text(), /alerts not subscribed Context c3 nicht gefunden/);
    },
  },
  {
    name: "watcher: a denied permission shows nothing and asks nobody; an undecided one asks the shell, then the user each time",
    async run(page) {
      await setNotes(page, { permission: "denied", answer: "granted" });
      await h(page, "setProps", { contextIds: ["c1"], context: "c1" });
      const c1 = await stream(page, "c1");
      await push(page, c1, [ev("a", "shop/a", "firing")]);
      await toastWith(page, "Regel a").waitFor();
      assert.equal((await notes(page)).requests, 0);
      assert.equal((await notes(page)).shown.length, 0);
      assert.equal((await calls(page, "plugin:notification|is_permission_granted")).length, 0);

      // Undecided; the shell does not grant and the user declines.
      await setNotes(page, { permission: "default", answer: "default" });
      await push(page, c1, [ev("b", "shop/b", "firing", { reason: "x" })]);
      let [ask] = await waitCalls(page, "plugin:notification|is_permission_granted", 1);
      await h(page, "answer", ask.id, false);
      await until(page, () => window.alertsHarness.notifications.requests === 1, null, "the first permission request");
      // Still missing: asked again with the next firing, and granted now.
      await setNotes(page, { answer: "granted" });
      await push(page, c1, [ev("c", "shop/c", "firing")]);
      ask = (await waitCalls(page, "plugin:notification|is_permission_granted", 2))[1];
      await h(page, "answer", ask.id, null);
      await until(page, () => window.alertsHarness.notifications.shown.length === 1, null, "the notification after the grant");
      const n = await notes(page);
      assert.equal(n.requests, 2);
      assert.deepEqual(n.shown, [{ title: "Regel c", body: "shop/c" }]);
      // Granted now: decided, nobody is asked again.
      await push(page, c1, [ev("d", "shop/d", "firing")]);
      await until(page, () => window.alertsHarness.notifications.shown.length === 2, null, "the next notification");
      assert.equal((await calls(page, "plugin:notification|is_permission_granted")).length, 2);
      assert.equal((await notes(page)).requests, 2);
    },
  },
  {
    name: "bell: acknowledging removes at once and calls acknowledge_alert; all of them; the empty hint; manage rules",
    async run(page) {
      await setNotes(page, { permission: "denied" });
      await h(page, "setProps", { contextIds: ["c1"], context: "c1" });
      const c1 = await stream(page, "c1");
      const bell = slot(page, "alert-bell");
      assert.equal(await bell.getAttribute("data-tone"), "none");
      await push(page, c1, [
        ev("a", "shop/a", "firing", { reason: "OOMKilled" }),
        ev("b", "team-a/a-pod-with-a-very-long-name-that-is-cut-in-the-list-of-the-popover-0", "firing", { severity: "info" }),
        ev("c", "shop/c", "firing"),
      ]);
      await until(page, () => document.querySelector('[data-slot="alert-bell"]').getAttribute("data-count") === "3", null, "three alerts on the bell");
      assert.equal(await bell.getAttribute("data-tone"), "warning");
      await bell.click();
      const items = slot(page, "alert-item");
      await items.first().waitFor();
      assert.equal(await items.count(), 3);
      const long = page.locator('[data-slot="alert-item"][data-rule-id="b"] [data-slot="alert-object"]');
      assert.equal(await long.getAttribute("title"), "team-a/a-pod-with-a-very-long-name-that-is-cut-in-the-list-of-the-popover-0");
      assert.ok(await long.evaluate((el) => el.scrollWidth > el.clientWidth), "the long object is cut");
      assert.equal(await page.locator('[data-rule-id="c"] [data-slot="severity-dot"]').getAttribute("data-severity"), "warning");
      assert.equal(await page.locator('[data-slot="alert-item"][data-rule-id="a"] [data-slot="alert-reason"]').innerText(), "OOMKilled");

      await page.locator('[data-slot="alert-item"][data-rule-id="a"] [data-slot="acknowledge"]').click();
      await until(page, () => document.querySelectorAll('[data-slot="alert-item"]').length === 2, null, "the acknowledged alert gone");
      const [ack] = await waitCalls(page, "acknowledge_alert", 1);
      assert.deepEqual(ack.args, { context: "c1", ruleId: "a", object: "shop/a" });

      await slot(page, "acknowledge-all").click();
      await slot(page, "alerts-none").waitFor();
      assert.match(await slot(page, "alerts-none").innerText(), /^Nichts Offenes\./);
      const acks = (await waitCalls(page, "acknowledge_alert", 3)).map((c) => `${c.args.ruleId}:${c.args.object}`);
      assert.deepEqual(acks.slice(1).sort(), ["b:team-a/a-pod-with-a-very-long-name-that-is-cut-in-the-list-of-the-popover-0", "c:shop/c"]);
      assert.equal(await bell.getAttribute("data-count"), "0");
      assert.equal(await slot(page, "acknowledge-all").count(), 0);

      await slot(page, "manage-rules").click();
      await slot(page, "alert-popover").waitFor({ state: "detached" });
      assert.deepEqual(await recorded(page), [["manage"]]);
    },
  },
  {
    name: "alerts tab: a failing rule list is an error toast; stalled and diagnosis failures are ignored",
    async run(page) {
      await h(page, "setProps", { context: "c1" });
      const [list] = await waitCalls(page, "list_alert_rules", 1);
      await h(page, "fail", list.id, "Context c1 nicht gefunden");
      const [st] = await waitCalls(page, "stalled_alert_rules", 1);
      await h(page, "fail", st.id, "kaputt");
      const [d] = await waitCalls(page, "list_diagnoses", 1);
      await h(page, "fail", d.id, "kaputt");
      const toast = toastWith(page, "Context c1 nicht gefunden");
      await toast.waitFor();
      assert.equal(await toast.getAttribute("data-type"), "error");
      assert.equal(await toastWith(page, "kaputt").count(), 0);
      assert.match(await slot(page, "rules-empty").innerText(), /^Keine Regeln\./);
      assert.equal(await slot(page, "pick-rule").innerText(), "Eine Regel wählen — oder unten eine aus einer Vorlage anlegen.");
    },
  },
  {
    name: "alerts tab: a template creates, saves and selects a rule; a second one in the same millisecond replaces it",
    async run(page) {
      // The page's clock stands still: both clicks fall in one millisecond.
      await page.clock.setFixedTime(new Date("2026-03-01T10:00:00.123Z"));
      await page.reload();
      await page.waitForSelector(ready, { state: readyState });
      await openTab(page, {}, { lang: "en" });
      const ms = await page.evaluate(() => Date.now());
      assert.equal(ms, Date.parse("2026-03-01T10:00:00.123Z"));
      const id = "r" + ms.toString(36);
      assert.deepEqual(
        await slot(page, "template").allInnerTexts(),
        ["Pod in error state", "CrashLoopBackOff", "Error in the log", "Memory above threshold", "Many restarts"],
      );
      await page.locator('[data-template="alerts.tpl.memory"]').click();
      const [save] = await waitCalls(page, "save_alert_rule", 1);
      assert.deepEqual(save.args, {
        id: "c1",
        rule: {
          id,
          name: "Memory above 1 GiB",
          enabled: true,
          severity: "warning",
          source: { source: "metrics", target: "pod", namespace: null, namePrefix: "", measure: "memory", above: 1073741824 },
          forSeconds: 300,
          cooldownSeconds: 3600,
          investigate: false,
        },
      });
      await page.locator(`[data-slot="rule-row"][data-rule-id="${id}"][data-selected]`).waitFor();
      assert.equal(await slot(page, "rule-above").inputValue(), "1024");
      assert.equal(await slot(page, "rule-name").inputValue(), "Memory above 1 GiB");

      // Same millisecond: same id; the list keeps one rule, the second.
      await page.locator('[data-template="alerts.tpl.crashLoop"]').click();
      const [, second] = await waitCalls(page, "save_alert_rule", 2);
      assert.equal(second.args.rule.id, id);
      assert.equal(await slot(page, "rule-row").count(), 1);
      assert.equal(await slot(page, "rule-reason").inputValue(), "CrashLoopBackOff");
      await h(page, "answer", save.id, [save.args.rule]);
      await h(page, "answer", second.id, [second.args.rule]);
      // Only the answer to the latest save counts.
      assert.equal(await slot(page, "rule-row").innerText(), "CrashLoopBackOff");
      assert.equal(await slot(page, "rule-count").innerText(), "1");
    },
  },
  {
    name: "rule editor: words, numbers and thresholds store what the fields say; a failed save is a toast",
    async run(page) {
      const logs = podRule("logs", {
        name: "Fehler im Log",
        source: { source: "logs", namespace: "default", podPrefix: "", condition: { contains: ["error"], windowSeconds: 60, minHits: 5 } },
      });
      await openTab(page, { rules: [logs, podRule("mem", { source: { source: "metrics", target: "pod", namespace: "team-a", namePrefix: "api-", measure: "memory", above: 536870912 } })] });
      await page.locator('[data-slot="rule-row"][data-rule-id="logs"]').click();
      assert.equal(await slot(page, "rule-words").getAttribute("placeholder"), "error, panic");
      assert.equal(await slot(page, "rule-pods").getAttribute("title"), "Leer heißt: alle Pods des Namespace.");
      await slot(page, "rule-words").fill("error, panic, ,");
      assert.deepEqual((await lastSaved(page)).source.condition.contains, ["error", "panic"]);
      // What was typed stays in the field while it means the stored words.
      assert.equal(await slot(page, "rule-words").inputValue(), "error, panic, ,");
      await slot(page, "rule-cooldown").fill("");
      assert.equal((await lastSaved(page)).cooldownSeconds, 60);
      assert.equal(await slot(page, "rule-cooldown").inputValue(), "");
      await slot(page, "rule-for").fill("abc");
      assert.equal((await lastSaved(page)).forSeconds, 0);
      await slot(page, "rule-min-hits").fill("");
      await slot(page, "rule-window").fill("2.5");
      const c = (await lastSaved(page)).source.condition;
      assert.deepEqual([c.minHits, c.windowSeconds], [1, 60]);
      await choose(page, "rule-severity", "critical");
      assert.equal((await lastSaved(page)).severity, "critical");
      assert.equal(await slot(page, "severity-icon").getAttribute("data-severity"), "critical");

      await page.locator('[data-slot="rule-row"][data-rule-id="mem"]').click();
      assert.equal(await slot(page, "rule-above").inputValue(), "512");
      await slot(page, "rule-above").fill("1024");
      let saved = await lastSaved(page);
      assert.equal(saved.source.above, 1073741824);
      assert.equal(saved.source.namePrefix, "api-");
      await slot(page, "rule-namespace").fill("");
      assert.equal((await lastSaved(page)).source.namespace, null);
      await choose(page, "rule-measure", "cpu");
      await slot(page, "rule-above").fill("250");
      saved = await lastSaved(page);
      assert.deepEqual([saved.source.measure, saved.source.above], ["cpu", 250]);
      await choose(page, "rule-target", "node");
      assert.equal(await slot(page, "rule-namespace").count(), 0);
      assert.equal((await lastSaved(page)).source.target, "node");

      const all = await calls(page, "save_alert_rule");
      await h(page, "fail", all[all.length - 1].id, "contexts.json nicht schreibbar");
      assert.equal(await toastWith(page, "contexts.json nicht schreibbar").getAttribute("data-type"), "error");
    },
  },
  {
    name: "rule editor: predicates and the kind picker; the investigate switch only with the assistant; removing clears the selection",
    async run(page) {
      await openTab(page, { rules: [podRule("p")] }, { assistant: false });
      await page.locator('[data-slot="rule-row"][data-rule-id="p"]').click();
      assert.equal(await slot(page, "rule-investigate").count(), 0);
      await choose(page, "rule-predicate", "columnAbove");
      assert.deepEqual((await lastSaved(page)).source.predicate, { kind: "columnAbove", column: "restarts", value: 5 });
      await slot(page, "rule-value").fill("x");
      assert.equal((await lastSaved(page)).source.predicate.value, 0);
      await slot(page, "rule-value").fill("7.5");
      assert.equal((await lastSaved(page)).source.predicate.value, 7.5);
      await choose(page, "rule-predicate", "reasonContains");
      assert.deepEqual((await lastSaved(page)).source.predicate, { kind: "reasonContains", text: "" });
      assert.equal(await slot(page, "rule-reason").getAttribute("placeholder"), "CrashLoopBackOff");
      await choose(page, "rule-predicate", "statusIs");
      await choose(page, "rule-status", "unknown");
      assert.deepEqual((await lastSaved(page)).source.predicate, { kind: "statusIs", status: "unknown" });
      await choose(page, "rule-kind", "apps/v1/Deployment");
      assert.deepEqual((await lastSaved(page)).source.gvk, { group: "apps", version: "v1", kind: "Deployment" });
      await slot(page, "rule-enabled").click();
      assert.equal((await lastSaved(page)).enabled, false);
      assert.equal(await page.locator('[data-slot="rule-row"][data-rule-id="p"]').evaluate((el) => getComputedStyle(el).opacity), "0.5");

      await h(page, "setProps", { assistant: true });
      await slot(page, "rule-investigate").click();
      assert.equal((await lastSaved(page)).investigate, true);

      await slot(page, "remove-rule").click();
      const [del] = await waitCalls(page, "delete_alert_rule", 1);
      assert.deepEqual(del.args, { id: "c1", ruleId: "p" });
      await slot(page, "pick-rule").waitFor();
      await h(page, "answer", del.id, []);
      await slot(page, "rules-empty").waitFor();
    },
  },
  {
    name: "alerts tab: a stalled rule shows its warning; matches with age, recurrence, incident link and diagnosis",
    async run(page) {
      await setNotes(page, { permission: "denied" });
      const crash = podRule("crash", { name: "Absturz", severity: "critical", investigate: true });
      await openTab(
        page,
        {
          rules: [crash, podRule("w", { source: { source: "resources", gvk: { group: "x.example", version: "v1", kind: "Widget" }, namespace: null, predicate: { kind: "statusIs", status: "error" } } }), podRule("quiet")],
          stalled: [["w", "Die Überwachung dieser Ressourcenart läuft nicht."]],
          diagnoses: [{ session: 12, ruleId: "crash", object: "shop/web-0", firedAt: 200 }, { session: 3, ruleId: "crash", object: "shop/web-0", firedAt: 100 }],
        },
        { contextIds: ["c1"] },
      );
      const c1 = await stream(page, "c1");

      // The stalled rule: warning icon with its reason, the warning line and frame.
      const w = page.locator('[data-slot="rule-row"][data-rule-id="w"]');
      await w.locator('[data-slot="rule-stalled-icon"]').waitFor();
      assert.equal(await w.getAttribute("title"), "Die Überwachung dieser Ressourcenart läuft nicht.");
      await w.click();
      assert.equal(await slot(page, "rule-stalled").innerText(), "Diese Regel kann gerade nicht prüfen und meldet deshalb nichts. Die Überwachung dieser Ressourcenart läuft nicht.");
      assert.equal(await slot(page, "rule-editor").getAttribute("data-stalled"), "true");
      assert.equal(await slot(page, "matches-empty").innerText(), "Unbekannt — die Regel kann gerade nicht prüfen.");
      await page.locator('[data-slot="rule-row"][data-rule-id="quiet"]').click();
      assert.equal(await slot(page, "matches-empty").innerText(), "Die Regel läuft und findet gerade keinen Treffer.");

      const since = Math.floor(Date.now() / 1000) - 125;
      await push(page, c1, [
        ev("crash", "shop/web-0", "firing", { ruleName: "Absturz", severity: "critical", reason: "CrashLoopBackOff", since }),
        ev("crash", "shop/web-1", "firing", { ruleName: "Absturz", severity: "critical", since }),
      ]);
      const [rec] = await waitCalls(page, "alert_recurrence", 1);
      assert.deepEqual(rec.args, { context: "c1", objects: [["crash", "shop/web-1"], ["crash", "shop/web-0"]], window: null });
      await h(page, "answer", rec.id, { "crash shop/web-0": { count: 2, first: since - 3600 } });

      const row = page.locator('[data-slot="rule-row"][data-rule-id="crash"]');
      assert.equal(await row.locator('[data-slot="rule-open-count"]').innerText(), "2");
      await row.click();
      assert.equal(await slot(page, "match-count").innerText(), " (2)");
      const web0 = page.locator('[data-slot="match-row"][data-object="shop/web-0"]');
      const web1 = page.locator('[data-slot="match-row"][data-object="shop/web-1"]');
      assert.equal(await web0.locator('[data-slot="match-reason"]').innerText(), "CrashLoopBackOff");
      assert.equal(await web1.locator('[data-slot="match-reason"]').innerText(), "—");
      assert.match(await web0.locator('[data-slot="match-since"]').innerText(), /^2m/);
      assert.equal(await web0.locator('[data-slot="match-since"]').getAttribute("title"), await page.evaluate((s) => new Date(s * 1000).toLocaleString(), since));
      const times = web0.locator('[data-slot="match-recurrence"] span');
      await times.waitFor();
      assert.equal(await times.innerText(), "2×");
      assert.equal(await times.getAttribute("title"), `Seit ${await page.evaluate((s) => new Date(s * 1000).toLocaleString(), since - 3600)} insgesamt 2×`);
      assert.equal(await web1.locator('[data-slot="match-recurrence"]').innerText(), "—");
      // The newest diagnosis of the pair; the other pair's is still running.
      await web0.locator('[data-slot="open-diagnosis"]').click();
      assert.equal(await web1.locator('[data-slot="diagnosis-running"]').innerText(), "läuft…");
      await web1.locator('[data-slot="match-object"]').click();
      assert.deepEqual(await recorded(page), [["diagnosis", "12"], ["incident", "crash", "shop/web-1"]]);

      // A finished investigation reloads the list.
      const [listen] = await waitCalls(page, "plugin:event|listen", 1);
      await h(page, "answer", listen.id, 1);
      await h(page, "emit", listen.args.handler, 13);
      const [, again] = await waitCalls(page, "list_diagnoses", 2);
      await h(page, "answer", again.id, [{ session: 13, ruleId: "crash", object: "shop/web-1", firedAt: 300 }]);
      await web1.locator('[data-slot="open-diagnosis"]').click();
      assert.deepEqual((await recorded(page)).at(-1), ["diagnosis", "13"]);

      // Without the assistant there is nothing in the last column.
      await h(page, "setProps", { assistant: false });
      await until(page, () => document.querySelectorAll('[data-slot="open-diagnosis"]').length === 0, null, "no diagnosis without the assistant");
      assert.deepEqual(await page.locator('[data-slot="match-diagnosis"]').allInnerTexts(), ["—", "—"]);

      // Resolved: the open list empties and the recurrence is dropped.
      await push(page, c1, [ev("crash", "shop/web-0", "resolved"), ev("crash", "shop/web-1", "resolved")]);
      await slot(page, "matches-empty").waitFor();
      assert.equal((await calls(page, "alert_recurrence")).length, 1);
    },
  },
];
