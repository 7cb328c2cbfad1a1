// Browser checks of the settings dialog on the harness page settings.html,
// over a scripted transport: what shows before the first snapshot, a failed
// load that keeps what is held, the start-at-login flag on failure, a refused
// switch falling back to the stored value, and the busy flag of overlapping
// assistant-settings writes.
import assert from "node:assert/strict";

export const page = "settings.html";
export const ready = "#ready";
export const readyState = "attached";

const h = (page, fn, ...args) => page.evaluate(([f, a]) => window.setHarness[f](...a), [fn, args]);
const calls = (page, cmd) => h(page, "calls", cmd);
const slot = (page, name) => page.locator(`[data-slot="${name}"]`);
const navItem = (page, key) => page.locator(`[data-slot="settings-nav-item"][data-section="${key}"]`);
const switchOf = (page, name) => page.locator(`[data-slot="labelled-switch"][data-name="${name}"] [data-slot="switch"]`);
const toastWith = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });

const snapshot = (extra = {}) => ({
  language: "de",
  languageChosen: true,
  setupCompleted: true,
  assistant: true,
  tray: false,
  llm: {
    providers: {},
    roles: {},
    safety: { readToolsAuto: true, execInPodEnabled: false, redactSecrets: true, tokenBudget: 100, maxIterations: 20 },
  },
  forward: { bindAddress: "127.0.0.1", closeWhenPodGone: true },
  updater: { checkOnStart: true, lastSeenVersion: null, lastLaunchedVersion: null },
  withCredentials: [],
  ...extra,
});

// Waits for the n-th call of `cmd` and answers its record.
async function waitCall(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.setHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return (await calls(page, cmd))[n - 1];
}
const answer = (page, call, ok) => h(page, "answer", call.id, ok);
const fail = (page, call, err) => h(page, "fail", call.id, err);
async function state(page, name, want) {
  await page.waitForFunction(
    ([n, w]) => document.querySelector(`[data-slot="labelled-switch"][data-name="${n}"] [data-slot="switch"]`)?.getAttribute("data-state") === w,
    [name, want ? "checked" : "unchecked"],
    { timeout: 5000 },
  );
}

async function openWith(page, snap) {
  await h(page, "setProps", { open: true });
  await answer(page, await waitCall(page, "get_settings"), snap);
}

export const tests = [
  {
    name: "settings dialog: before the first snapshot only the assistant section shows the loading text",
    async run(page) {
      await h(page, "setProps", { open: true });
      await waitCall(page, "get_settings");
      await slot(page, "settings-dialog").waitFor();
      assert.equal(await slot(page, "settings-body").innerText(), "");
      await navItem(page, "assistant").click();
      await page.waitForFunction(() => document.querySelector('[data-slot="settings-body"]')?.textContent === "Lädt…");
      for (const key of ["safety", "forward", "updates"]) {
        await navItem(page, key).click();
        assert.equal(await slot(page, "settings-body").innerText(), "", key);
      }
    },
  },
  {
    name: "settings dialog: a failed load is a toast; a later failure keeps the snapshot held",
    async run(page) {
      await h(page, "setProps", { open: true });
      await fail(page, await waitCall(page, "get_settings"), "settings unreadable");
      await toastWith(page, "settings unreadable").waitFor();
      assert.equal(await slot(page, "settings-body").innerText(), "");

      await h(page, "setProps", { open: false });
      await h(page, "setProps", { open: true });
      await answer(page, await waitCall(page, "get_settings", 2), snapshot({ tray: true }));
      await state(page, "tray", true);

      await h(page, "setProps", { open: false });
      await h(page, "setProps", { open: true });
      await fail(page, await waitCall(page, "get_settings", 3), "second failure");
      await toastWith(page, "second failure").waitFor();
      await state(page, "tray", true);
    },
  },
  {
    name: "settings dialog: start at login is off on failure and asked again each time General is shown",
    async run(page) {
      await openWith(page, snapshot());
      await fail(page, await waitCall(page, "autostart_enabled"), "no autostart here");
      await state(page, "autostart", false);

      await navItem(page, "updates").click();
      await navItem(page, "general").click();
      await answer(page, await waitCall(page, "autostart_enabled", 2), true);
      await state(page, "autostart", true);

      // The setter's answer is the flag, whatever was asked.
      await switchOf(page, "autostart").click();
      const set = await waitCall(page, "set_autostart");
      assert.deepEqual(set.args, { enabled: false });
      await answer(page, set, true);
      await state(page, "autostart", true);
    },
  },
  {
    name: "settings dialog: a refused switch shows the stored value again; the assistant callback only after success",
    async run(page) {
      await openWith(page, snapshot());
      await switchOf(page, "tray").click();
      const set = await waitCall(page, "set_tray");
      assert.deepEqual(set.args, { enabled: true });
      await fail(page, set, "settings.json is read-only");
      await toastWith(page, "settings.json is read-only").waitFor();
      await state(page, "tray", false);

      await navItem(page, "assistant").click();
      await switchOf(page, "assistant").click();
      await fail(page, await waitCall(page, "set_assistant_enabled"), "refused");
      await state(page, "assistant", true);
      await switchOf(page, "assistant").click();
      await answer(page, await waitCall(page, "set_assistant_enabled", 2), snapshot({ assistant: false }));
      await slot(page, "assistant-off").waitFor();
      assert.equal(await navItem(page, "safety").count(), 0);
      // The refused change told the root nothing.
      assert.deepEqual(await page.evaluate(() => window.setHarness.events), [["assistant", false]]);
    },
  },
  {
    name: "settings dialog: busy while an assistant-settings write is outstanding, cleared by whichever finishes; the last answer wins",
    async run(page) {
      await openWith(page, snapshot());
      await navItem(page, "safety").click();
      const body = slot(page, "settings-body");
      await switchOf(page, "read-auto").click();
      const first = await waitCall(page, "set_llm_settings");
      assert.equal(first.args.llm.safety.readToolsAuto, false);
      assert.equal(await body.getAttribute("data-busy"), "true");
      await switchOf(page, "redact").click();
      const second = await waitCall(page, "set_llm_settings", 2);
      // The whole settings as held, with the one change applied.
      assert.deepEqual(second.args.llm.safety, { ...snapshot().llm.safety, redactSecrets: false });

      const after = (safety) => snapshot({ llm: { ...snapshot().llm, safety: { ...snapshot().llm.safety, ...safety } } });
      await answer(page, first, after({ readToolsAuto: false }));
      await page.waitForFunction(() => document.querySelector('[data-slot="settings-body"]')?.getAttribute("data-busy") === "false");
      await answer(page, second, after({ readToolsAuto: false, redactSecrets: false }));
      await state(page, "redact", false);
      await state(page, "read-auto", false);
    },
  },
];
