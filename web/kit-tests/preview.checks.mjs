// Browser checks of the command preview dialog fed by a preview source on the
// harness page preview.html: the rollback's preview shown and executed, a
// late answer after the parent closed it discarded with its id, and a failed
// source kept as the error the close callback hands on.
import assert from "node:assert/strict";

export const page = "preview.html";
export const ready = "#ready";
export const readyState = "attached";

const calls = (page, cmd) => page.evaluate((c) => window.previewHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.previewHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.previewHarness.fail(i, e), [id, err]);
const closed = (page) => page.evaluate(() => window.previewHarness.closed);

async function waitCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.previewHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return calls(page, cmd);
}

const rollback = (id) => ({
  id,
  description: "rollout undo Deployment shop/web --to-revision=4",
  risk: "mutating",
  diff: [
    { kind: "removed", text: "    image: web:2" },
    { kind: "added", text: "    image: web:1" },
  ],
  unchanged: false,
  creates: false,
  typedConfirmation: false,
  confirmationWord: null,
});

export const tests = [
  {
    name: "preview source: the rollback's preview is asked for, titled by its description and executed",
    async run(page) {
      await page.evaluate(() => window.previewHarness.open(4));
      const [asked] = await waitCalls(page, "preview_rollback", 1);
      assert.deepEqual(asked.args, { context: "c1", namespace: "shop", name: "web", revision: 4 });
      await page.locator('[data-slot="command-preview"]').waitFor();
      assert.equal(await page.locator('[data-slot="preview-title"]').innerText(), "Änderung");
      assert.equal(await page.locator('[data-slot="preview-note"]').innerText(), "Wird geprüft…");
      await answer(page, asked.id, rollback(11));
      await page.locator('[data-slot="command-preview"][data-preview-id="11"]').waitFor();
      assert.equal(await page.locator('[data-slot="preview-title"]').innerText(), "rollout undo Deployment shop/web --to-revision=4");
      assert.equal(
        await page.locator('[data-slot="preview-note"]').innerText(),
        "Vom API-Server geprüft (Server-Side Dry-Run). Ausgeführt wird genau diese Änderung.",
      );
      await page.locator('[data-slot="preview-execute"]').click();
      const [run] = await waitCalls(page, "execute_command", 1);
      assert.deepEqual(run.args, { context: "c1", preview: 11, confirmation: null });
      await answer(page, run.id, { description: "rollout undo Deployment shop/web --to-revision=4", risk: "mutating", succeeded: true, message: null });
      await page.locator("[data-sonner-toast]", { hasText: "rollout undo Deployment shop/web --to-revision=4" }).waitFor();
      assert.deepEqual(await closed(page), [[true, "rollout undo Deployment shop/web --to-revision=4"]]);
      assert.equal((await calls(page, "discard_command")).length, 0);
    },
  },
  {
    name: "preview source: closed by its parent while loading, the late preview is discarded with its id",
    async run(page) {
      await page.evaluate(() => window.previewHarness.open(5));
      const [asked] = await waitCalls(page, "preview_rollback", 1);
      await page.locator('[data-slot="command-preview"]').waitFor();
      await page.evaluate(() => window.previewHarness.close());
      await page.locator('[data-slot="command-preview"]').waitFor({ state: "detached" });
      await answer(page, asked.id, rollback(12));
      const [discard] = await waitCalls(page, "discard_command", 1);
      assert.deepEqual(discard.args, { context: "c1", preview: 12 });
    },
  },
  {
    name: "preview source: a failure is shown unchanged and handed on when rejected",
    async run(page) {
      await page.evaluate(() => window.previewHarness.open(9));
      const [asked] = await waitCalls(page, "preview_rollback", 1);
      await fail(page, asked.id, "Revision 9 von web gibt es nicht");
      await page.locator('[data-slot="preview-error"]').waitFor();
      assert.equal(await page.locator('[data-slot="preview-error"]').innerText(), "Revision 9 von web gibt es nicht");
      assert.equal(await page.locator('[data-slot="preview-note"]').innerText(), "Die Vorschau ist fehlgeschlagen.");
      assert.equal(await page.locator('[data-slot="preview-execute"]').isDisabled(), true);
      await page.locator('[data-slot="preview-reject"]').click();
      assert.deepEqual(await closed(page), [[false, "Revision 9 von web gibt es nicht"]]);
      assert.equal((await calls(page, "discard_command")).length, 0, "nothing was stored to discard");
    },
  },
];
