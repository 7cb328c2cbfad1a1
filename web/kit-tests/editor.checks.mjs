// Browser checks of the YAML editor on the harness page editor.html: an
// object not yet in the watch store asked for again while shown (quietly),
// a first failure as a toast, a draft that marks the tab unsaved, Check and a
// refused Execute, a preview discarded when the editor goes, and a failed
// schema answer that gives no completion and is asked for again.
import assert from "node:assert/strict";

export const page = "editor.html";
export const ready = "#ready";
export const readyState = "attached";

const MANIFEST = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: shop\nspec:\n  replicas: 2\n";
const DRAFT_KEY = "orvu.draft.c1.Deployment.shop.web";

const calls = (page, cmd) => page.evaluate((c) => window.editorHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.editorHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.editorHarness.fail(i, e), [id, err]);

// Waits until `cmd` was sent at least `n` times; answers all its calls.
async function waitCalls(page, cmd, n, timeout = 10_000) {
  await page.waitForFunction(([c, k]) => window.editorHarness.calls(c).length >= k, [cmd, n], { timeout });
  return calls(page, cmd);
}

// Answers every get_manifest asked so far (StrictMode asks twice on mount).
async function load(page, text) {
  await waitCalls(page, "get_manifest", 1);
  for (const c of await calls(page, "get_manifest")) await answer(page, c.id, text);
  await page.locator('[data-kind="editor"][data-state="ready"]').waitFor();
}

const editorText = (page) =>
  page.locator(".cm-content").evaluate((el) => [...el.querySelectorAll(".cm-line")].map((l) => l.textContent).join("\n"));

const preview = (id) => ({
  id,
  description: "apply Deployment shop/web",
  risk: "mutating",
  diff: [
    { kind: "removed", text: "  replicas: 2" },
    { kind: "added", text: "  replicas: 25" },
  ],
  unchanged: false,
  creates: false,
  typedConfirmation: false,
  confirmationWord: null,
});

export const tests = [
  {
    name: "editor: a null answer keeps the skeleton and is asked again while shown, quietly; then the manifest loads",
    async run(page) {
      const first = await waitCalls(page, "get_manifest", 1);
      assert.deepEqual(first[0].args, {
        target: { context: "c1", gvk: { group: "apps", version: "v1", kind: "Deployment" }, scope: { kind: "allNamespaces" } },
        namespace: "shop",
        name: "web",
      });
      for (const c of first) await answer(page, c.id, null);
      assert.equal(await page.locator('[data-slot="editor-skeleton"] [data-slot="skeleton"]').count(), 7);
      const again = await waitCalls(page, "get_manifest", first.length + 1);
      await fail(page, again.at(-1).id, "object store not ready");
      const third = await waitCalls(page, "get_manifest", again.length + 1);
      assert.equal(await page.locator("[data-sonner-toast]").count(), 0, "a repeated question stays quiet");
      await answer(page, third.at(-1).id, MANIFEST);
      await page.locator('[data-kind="editor"][data-state="ready"]').waitFor();
      assert.equal(await editorText(page), MANIFEST.replace(/\n$/, "\n"));
      assert.equal(await page.locator('[data-slot="editor-title"]').innerText(), "Deployment · web");
      assert.equal(await page.locator('[data-slot="editor-title"]').getAttribute("title"), "Deployment shop/web");
    },
  },
  {
    name: "editor: the first question's failure is an error toast",
    async run(page) {
      const asked = await waitCalls(page, "get_manifest", 1);
      for (const c of asked) await fail(page, c.id, "kaputt: connection refused");
      await page.locator("[data-sonner-toast]", { hasText: "kaputt: connection refused" }).waitFor();
      assert.equal(await page.locator('[data-kind="editor"]').getAttribute("data-state"), "loading");
    },
  },
  {
    name: "editor: a stored draft is the text and marks the tab unsaved; Check asks for the apply's preview; a refused Execute toasts and drops it",
    async run(page) {
      const draft = MANIFEST.replace("replicas: 2", "replicas: 25");
      await page.evaluate(([k, v]) => localStorage.setItem(k, v), [DRAFT_KEY, draft]);
      await load(page, MANIFEST);
      assert.equal(await editorText(page), draft);
      await page.waitForFunction(() => window.editorHarness.dirty.at(-1) === true);
      await page.locator('[data-badge="changed"]').waitFor();
      await page.locator('[data-slot="editor-check"]').click();
      const [asked] = await waitCalls(page, "preview_command", 1);
      assert.deepEqual(asked.args, {
        context: "c1",
        command: { kind: "apply", gvk: { group: "apps", version: "v1", kind: "Deployment" }, namespace: "shop", name: "web", manifest: draft },
      });
      assert.ok(await page.locator('[data-slot="editor-check"]').isDisabled(), "busy while checking");
      await answer(page, asked.id, preview(31));
      await page.locator('[data-slot="preview-pane"][data-preview-id="31"]').waitFor();
      assert.equal(await page.locator('[data-slot="preview-title"]').innerText(), "apply Deployment shop/web");
      assert.deepEqual(
        await page.locator('[data-slot="diff-lines"] [data-line]').evaluateAll((ls) => ls.map((l) => [l.dataset.line, l.textContent])),
        [
          ["removed", "-   replicas: 2"],
          ["added", "+   replicas: 25"],
        ],
      );
      await page.locator('[data-slot="preview-execute"]').click();
      const [run] = await waitCalls(page, "execute_command", 1);
      assert.deepEqual(run.args, { context: "c1", preview: 31, confirmation: null });
      await fail(page, run.id, "the object changed since the check");
      await page.locator("[data-sonner-toast]", { hasText: "the object changed since the check" }).waitFor();
      await page.locator('[data-slot="preview-pane"]').waitFor({ state: "detached" });
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), DRAFT_KEY), draft, "the draft stays after a failure");
      assert.equal((await calls(page, "discard_command")).length, 0);
    },
  },
  {
    name: "editor: Reset rejects the shown preview; a preview shown when the editor goes is discarded",
    async run(page) {
      await page.evaluate(([k, v]) => localStorage.setItem(k, v), [DRAFT_KEY, MANIFEST.replace("replicas: 2", "replicas: 3")]);
      await load(page, MANIFEST);
      await page.locator('[data-slot="editor-check"]').click();
      const [first] = await waitCalls(page, "preview_command", 1);
      await answer(page, first.id, preview(41));
      await page.locator('[data-slot="preview-pane"][data-preview-id="41"]').waitFor();
      await page.locator('[data-slot="editor-reset"]').click();
      const [discard] = await waitCalls(page, "discard_command", 1);
      assert.deepEqual(discard.args, { context: "c1", preview: 41 });
      assert.equal(await editorText(page), MANIFEST);
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), DRAFT_KEY), null);
      await page.waitForFunction(() => window.editorHarness.dirty.at(-1) === false);

      // Undo takes back the user's own edit, never the text the Reset loaded.
      await page.locator(".cm-line", { hasText: "replicas: 2" }).click();
      await page.keyboard.press("End");
      await page.keyboard.type("7");
      await page.waitForFunction(() => document.querySelector(".cm-content")?.textContent.includes("replicas: 27"));
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => !document.querySelector(".cm-content")?.textContent.includes("replicas: 27"));
      await page.keyboard.press("Control+z");
      assert.equal(await editorText(page), MANIFEST, "a second undo keeps the loaded text");
      await page.keyboard.press("Control+Shift+z");
      await page.waitForFunction(() => document.querySelector(".cm-content")?.textContent.includes("replicas: 27"));
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => !document.querySelector(".cm-content")?.textContent.includes("replicas: 27"));
      // Enter keeps the indentation of the line above.
      await page.keyboard.press("Enter");
      await page.keyboard.type("paused: true");
      await page.waitForFunction(() => [...document.querySelectorAll(".cm-line")].some((l) => l.textContent === "  paused: true"));
      await page.keyboard.press("Control+z");
      await page.waitForFunction(() => ![...document.querySelectorAll(".cm-line")].some((l) => l.textContent.includes("paused")));

      await page.locator(".cm-line", { hasText: "replicas: 2" }).click();
      await page.keyboard.press("End");
      await page.keyboard.type("0");
      await page.locator('[data-slot="editor-check"]').click();
      const second = await waitCalls(page, "preview_command", 2);
      await answer(page, second[1].id, preview(42));
      await page.locator('[data-slot="preview-pane"][data-preview-id="42"]').waitFor();
      await page.evaluate(() => window.editorHarness.setMounted(false));
      const discards = await waitCalls(page, "discard_command", 2);
      assert.deepEqual(discards[1].args, { context: "c1", preview: 42 });
    },
  },
  {
    name: "editor: a failed schema answer gives no completion and is asked for again; fields come with kind, mark and the required first",
    async run(page) {
      await load(page, MANIFEST);
      await page.locator(".cm-line", { hasText: "replicas: 2" }).click();
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Control+Space");
      const first = await waitCalls(page, "schema_fields", 1);
      // One question however often the completion asked while it was pending.
      assert.equal(first.length, 1);
      assert.deepEqual(first[0].args, { context: "c1", gvk: { group: "apps", version: "v1", kind: "Deployment" }, path: ["spec"] });
      await fail(page, first[0].id, "session gone");
      await page.keyboard.press("Control+Space");
      const second = await waitCalls(page, "schema_fields", 2);
      assert.equal(await page.locator(".cm-tooltip-autocomplete").count(), 0);
      await answer(page, second[1].id, [
        { name: "paused", kind: "boolean", required: false, doc: "Pauses the rollout." },
        { name: "selector", kind: "object", required: true, doc: null },
        { name: "template", kind: "object", required: true, doc: null },
      ]);
      await page.locator(".cm-tooltip-autocomplete").waitFor();
      const options = await page
        .locator(".cm-tooltip-autocomplete li")
        .evaluateAll((items) => items.map((li) => [li.querySelector(".cm-completionLabel").textContent, li.querySelector(".cm-completionDetail")?.textContent ?? ""]));
      assert.deepEqual(options, [
        ["selector", "object · Pflicht"],
        ["template", "object · Pflicht"],
        ["paused", "boolean"],
      ]);
    },
  },
];
