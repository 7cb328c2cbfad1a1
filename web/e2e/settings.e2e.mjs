// The settings dialog in headless Chromium against the real program in
// --serve with a private HOME: every change is read back from settings.json,
// llm.json and the XDG autostart folder, and the frames the page sends are
// recorded from the bridge.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServe } from "./serve.mjs";
import { openHarness, ownPage, readSettings, settleBridge, until, writeConfig } from "./root-fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const llmPath = (home) => join(home, ".config", "orvu", "llm.json");
const readLlm = (home) => JSON.parse(readFileSync(llmPath(home), "utf8"));
const autostartEntry = (home) => join(home, ".config", "autostart", "dev.zelto.orvu.k8s.desktop");

// A provider and a role that must survive every change the dialog makes.
const llm = {
  providers: { local: { kind: "openAiCompatible", enabled: true, baseUrl: "http://127.0.0.1:11434/v1", models: ["m1"] } },
  roles: { chat: { provider: "local", model: "m1" } },
  safety: { readToolsAuto: true, execInPodEnabled: false, redactSecrets: true, tokenBudget: 5000, maxIterations: 20 },
};

const serve = (settings = {}) =>
  startServe([], {
    prepare: (home) => {
      writeConfig(home, {
        settings: {
          language: "de",
          setupCompleted: true,
          forward: { bindAddress: "127.0.0.1", closeWhenPodGone: true },
          updater: { checkOnStart: true, lastSeenVersion: "0.9.0", lastLaunchedVersion: "0.9.1" },
          ...settings,
        },
      });
      mkdirSync(join(home, ".config", "orvu"), { recursive: true });
      writeFileSync(llmPath(home), JSON.stringify(llm, null, 2));
    },
  });

const slot = (page, name) => page.locator(`[data-slot="${name}"]`);
const dialog = (page) => slot(page, "settings-dialog");
const navItem = (page, key) => page.locator(`[data-slot="settings-nav-item"][data-section="${key}"]`);
const row = (page, name) => page.locator(`[data-slot="labelled-switch"][data-name="${name}"]`);
const switchOf = (page, name) => row(page, name).locator('[data-slot="switch"]');
const toastWith = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });
const framesOf = (sent, cmd) => sent.filter((f) => f.cmd === cmd);

// Waits for `locator` to reach `state`; a failure names what it waited for.
async function shown(locator, what, state = "visible") {
  try {
    await locator.waitFor({ state, timeout: 10_000 });
  } catch (e) {
    throw new Error(`timed out waiting for ${what} (${e.message.split("\n")[0]})`);
  }
}

async function checked(page, name, want) {
  await until(async () => (await switchOf(page, name).getAttribute("data-state")) === (want ? "checked" : "unchecked"), `the ${name} switch to be ${want ? "on" : "off"}`);
}

// The program with its page, the dialog open on `section`.
async function openSettings(settings, section) {
  const srv = await serve(settings);
  const { context, page, sent, errors } = await openHarness(browser, srv, ownPage);
  await page.keyboard.press("Control+Comma");
  await shown(dialog(page), "the settings dialog");
  if (section) {
    await navItem(page, section).click();
    await shown(slot(page, `settings-${section}`), `the ${section} section`);
  }
  return {
    srv,
    page,
    sent,
    errors,
    async close() {
      await context.close();
      await srv.stop();
    },
  };
}

describe("settings dialog", { concurrency: true }, () => {
  test("Ctrl+, opens it on General; it reopens on the section last used", async () => {
    const s = await openSettings();
    try {
      const { page } = s;
      await shown(slot(page, "settings-general"), "the general section");
      assert.equal(await navItem(page, "general").getAttribute("aria-current"), "page");
      await navItem(page, "updates").click();
      await shown(slot(page, "settings-updates"), "the updates section");
      await page.keyboard.press("Escape");
      await shown(dialog(page), "the dialog to close", "hidden");
      await page.keyboard.press("Control+Comma");
      await shown(slot(page, "settings-updates"), "the updates section after reopening");
      assert.equal(await navItem(page, "updates").getAttribute("aria-current"), "page");
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  test("bind address: empty stores 127.0.0.1, the exposed warning shows while typing, the stored value again sends nothing", async () => {
    const s = await openSettings({ forward: { bindAddress: "10.0.0.7", closeWhenPodGone: true } }, "forward");
    try {
      const { page, srv, sent } = s;
      const field = slot(page, "bind-address");
      const note = slot(page, "bind-note");
      assert.equal(await field.inputValue(), "10.0.0.7");
      assert.equal(await note.getAttribute("data-exposed"), "true");

      await field.fill("");
      assert.equal(await note.getAttribute("data-exposed"), "false");
      await field.blur();
      await until(() => readSettings(srv.home).forward?.bindAddress === "127.0.0.1", "127.0.0.1 in settings.json");
      assert.equal(readSettings(srv.home).forward.closeWhenPodGone, true);
      // The answer resets the field to the stored address.
      await until(async () => (await field.inputValue()) === "127.0.0.1", "the field to show the stored 127.0.0.1");

      await field.fill("0.0.0.0");
      // Still focused: the warning shows before anything is stored.
      assert.equal(await note.getAttribute("data-exposed"), "true");
      assert.match(await note.innerText(), /von anderen Geräten erreichbar/);
      await field.blur();
      await until(() => readSettings(srv.home).forward?.bindAddress === "0.0.0.0", "0.0.0.0 in settings.json");

      await settleBridge(page, sent);
      const before = framesOf(sent, "set_forward_settings").length;
      await field.fill(" 0.0.0.0 ");
      await field.blur();
      await settleBridge(page, sent);
      assert.equal(framesOf(sent, "set_forward_settings").length, before, "retyping the stored address sent a frame");

      // The switch sends the held address with only the flag changed.
      await switchOf(page, "close-on-pod-gone").click();
      await until(() => readSettings(srv.home).forward?.closeWhenPodGone === false, "closeWhenPodGone false in settings.json");
      assert.deepEqual(framesOf(sent, "set_forward_settings").at(-1).args, { forward: { bindAddress: "0.0.0.0", closeWhenPodGone: false } });
    } finally {
      await s.close();
    }
  });

  test("safety limits: cleared fields store 1 and 0, a decimal is refused, fast typing ends with the last value", async () => {
    const s = await openSettings({}, "safety");
    try {
      const { page, srv } = s;
      const steps = slot(page, "max-iterations");
      const budget = slot(page, "token-budget");
      assert.equal(await budget.inputValue(), "5000");

      await steps.fill("");
      await until(() => readLlm(srv.home).safety.maxIterations === 1, "maxIterations 1 in llm.json");
      await budget.fill("");
      await until(() => readLlm(srv.home).safety.tokenBudget === 0, "tokenBudget 0 in llm.json");
      await until(async () => (await budget.inputValue()) === "0", "the budget field to show the stored 0");

      await budget.fill("2.5");
      await shown(toastWith(page, "tokenBudget"), "the refusal of 2.5 as a toast");
      await until(async () => (await budget.inputValue()) === "0", "the budget field to show the stored value again");
      assert.equal(readLlm(srv.home).safety.tokenBudget, 0);

      await budget.fill("");
      await budget.pressSequentially("987654");
      await until(() => readLlm(srv.home).safety.tokenBudget === 987654, "the last typed budget in llm.json");
      await until(async () => (await budget.inputValue()) === "987654", "the field to show the last typed budget");

      // The providers and roles went back unchanged with every write.
      const stored = readLlm(srv.home);
      assert.deepEqual(stored.providers.local.models, ["m1"]);
      assert.deepEqual(stored.roles.chat, { provider: "local", model: "m1" });
    } finally {
      await s.close();
    }
  });

  test("switching the assistant off hides Safety at once, shows the off note and keeps the providers", async () => {
    const s = await openSettings({}, "assistant");
    try {
      const { page, srv } = s;
      await shown(navItem(page, "safety"), "the safety entry");
      await switchOf(page, "assistant").click();
      await shown(slot(page, "assistant-off"), "the off note");
      await shown(navItem(page, "safety"), "the safety entry to leave", "detached");
      await until(() => readSettings(srv.home).assistant === false, "assistant false in settings.json");
      assert.deepEqual(Object.keys(readLlm(srv.home).providers), ["local"]);
      // The root hides the assistant's controls.
      await shown(slot(page, "assistant-toggle"), "the status bar's assistant button to leave", "detached");
    } finally {
      await s.close();
    }
  });

  test("English switches the interface and is stored; the German-only hints stay German", async () => {
    const s = await openSettings({}, "general");
    try {
      const { page, srv } = s;
      await slot(page, "language-select").click();
      await page.getByRole("option", { name: "English" }).click();
      await until(() => readSettings(srv.home).language === "en", '"en" in settings.json');
      await shown(dialog(page).getByRole("heading", { name: "Settings" }), "the English title");
      await navItem(page, "safety").click();
      await shown(row(page, "exec-in-pod").getByText("Allow commands inside pods"), "the English label");
      await shown(row(page, "exec-in-pod").getByText(/Der Assistent darf einzelne Kommandos/), "the German hint");
      await navItem(page, "updates").click();
      await shown(row(page, "check-on-start").getByText(/Fragt einen Server nach einer neueren Fassung/), "the German hint");
    } finally {
      await s.close();
    }
  });

  test("start at login creates and removes the autostart entry; the switch shows the answer", async () => {
    const s = await openSettings({}, "general");
    try {
      const { page, srv } = s;
      await checked(page, "autostart", false);
      await switchOf(page, "autostart").click();
      await until(() => existsSync(autostartEntry(srv.home)), "the autostart entry");
      await checked(page, "autostart", true);
      // Read again when the section is shown again.
      await navItem(page, "updates").click();
      await navItem(page, "general").click();
      await checked(page, "autostart", true);
      await switchOf(page, "autostart").click();
      await until(() => !existsSync(autostartEntry(srv.home)), "the autostart entry to be removed");
      await checked(page, "autostart", false);
    } finally {
      await s.close();
    }
  });

  test("check at start off keeps the version marks; a click on a row's label toggles its switch", async () => {
    const s = await openSettings({ tray: false }, "updates");
    try {
      const { page, srv } = s;
      // The start itself records the running version as the last launched one.
      const marks = ({ lastSeenVersion, lastLaunchedVersion }) => ({ lastSeenVersion, lastLaunchedVersion });
      const held = marks(readSettings(srv.home).updater);
      assert.equal(held.lastSeenVersion, "0.9.0");
      await switchOf(page, "check-on-start").click();
      await until(() => readSettings(srv.home).updater?.checkOnStart === false, "checkOnStart false in settings.json");
      assert.deepEqual(marks(readSettings(srv.home).updater), held);

      await navItem(page, "general").click();
      await row(page, "tray").getByText("In der Menüleiste weiterlaufen").click();
      await until(() => readSettings(srv.home).tray === true, "tray true in settings.json");
      await checked(page, "tray", true);
      // The hint is part of the row as well.
      await row(page, "tray").getByText(/Das Fenster zu schließen/).click();
      await until(() => readSettings(srv.home).tray === false, "tray false in settings.json");
      await checked(page, "tray", false);
    } finally {
      await s.close();
    }
  });
});
