// Browser checks of the update badge on the harness page update.html, over a
// scripted update layer: the order of the status answer and the events, what
// counts as an offer, which announcements raise the toast, and how a restart
// that ends the connection differs from one the back end refuses.
import assert from "node:assert/strict";

export const page = "update.html";
export const ready = "#ready";
export const readyState = "attached";

const h = (page, fn, ...args) => page.evaluate(([f, a]) => window.updHarness[f](...a), [fn, args]);
const badge = (page) => page.locator('[data-slot="update-badge"]');
const toasts = (page) => page.locator("[data-sonner-toast]");
const offer = (version) => ({ version, currentVersion: "0.5.0", notes: "### Features\n- more" });

async function mount(page) {
  await h(page, "mount", true);
  await page.waitForFunction(() => window.updHarness.listeners() === 1 && window.updHarness.pending().includes("status"));
}
// Answers every status call still open.
async function answerStatus(page, value) {
  while ((await h(page, "pending")).includes("status")) await h(page, "answer", "status", value);
}
const settle = () => new Promise((r) => setTimeout(r, 300));

export const tests = [
  {
    name: "update badge: one listener while mounted, none after",
    async run(page) {
      await mount(page);
      await settle();
      assert.equal(await h(page, "listeners"), 1);
      await h(page, "mount", false);
      await page.waitForFunction(() => window.updHarness.listeners() === 0);
    },
  },
  {
    name: "update badge: an event is newer than a status answer that arrives after it, either way round",
    async run(page) {
      await mount(page);
      await h(page, "emit", offer("0.6.0"));
      await badge(page).waitFor();
      await answerStatus(page, null);
      await settle();
      assert.equal(await badge(page).innerText(), "Update 0.6.0");

      await h(page, "mount", false);
      await mount(page);
      await h(page, "emit", null);
      await answerStatus(page, offer("0.6.0"));
      await settle();
      assert.equal(await badge(page).count(), 0);
    },
  },
  {
    name: "update badge: a payload without a version text is no offer and takes badge and toast away",
    async run(page) {
      await mount(page);
      await answerStatus(page, null);
      for (const payload of [null, {}, { notes: "x" }, { version: "" }, { version: 5 }, "0.6.0", [offer("0.6.0")]]) {
        await h(page, "emit", offer("0.6.0"));
        await badge(page).waitFor();
        await toasts(page).first().waitFor();
        await h(page, "emit", payload);
        await badge(page).waitFor({ state: "detached" });
        await toasts(page).first().waitFor({ state: "detached" });
      }
      // And a status answer without one shows nothing.
      await h(page, "mount", false);
      await mount(page);
      await answerStatus(page, { notes: "x" });
      await settle();
      assert.equal(await badge(page).count(), 0);
    },
  },
  {
    name: "update badge: only a new offer raises the toast; its install action opens the popover",
    async run(page) {
      await mount(page);
      await answerStatus(page, null);
      await h(page, "emit", offer("0.6.0"));
      const toast = toasts(page).filter({ hasText: "New version 0.6.0 available" });
      await toast.waitFor();
      await toast.locator("[data-close-button]").click();
      await toast.waitFor({ state: "detached" });
      // The same offer again (a manual check): no toast.
      await h(page, "emit", offer("0.6.0"));
      await settle();
      assert.equal(await toasts(page).count(), 0);
      // Other notes make it a new offer.
      await h(page, "emit", { ...offer("0.6.0"), notes: null });
      await toasts(page).filter({ hasText: "New version 0.6.0 available" }).waitFor();
      await page.getByRole("button", { name: "Install" }).click();
      await page.locator('[data-slot="update-popover"]').waitFor();
      // No notes: no link to them.
      assert.equal(await page.locator('[data-slot="update-notes"]').count(), 0);
    },
  },
  {
    name: "update badge: a restart that ends the connection says nothing; a refused one shows the text and can be tried again",
    async run(page) {
      for (const [failure, toastShown] of [
        ["The connection to the back end was lost", false],
        ["could not restart: execv failed", true],
      ]) {
        await mount(page);
        await answerStatus(page, offer("0.6.0"));
        await badge(page).click();
        await page.locator('[data-slot="update-notes"]').click();
        assert.deepEqual(await page.evaluate(() => window.updHarness.notesOpened.splice(0)), ["0.6.0"]);
        await badge(page).click();
        await page.locator('[data-slot="update-install"]').click();
        await h(page, "answer", "install", null);
        const restart = page.locator('[data-slot="update-restart"]');
        await restart.click();
        assert.equal(await restart.isDisabled(), true);
        await h(page, "fail", "relaunch", failure);
        await settle();
        const errors = page.locator('[data-sonner-toast][data-type="error"]');
        if (toastShown) {
          assert.equal(await errors.innerText(), failure);
          assert.equal(await restart.isEnabled(), true);
        } else {
          assert.equal(await errors.count(), 0);
          assert.equal(await restart.isDisabled(), true);
        }
        await h(page, "mount", false);
      }
    },
  },
];
