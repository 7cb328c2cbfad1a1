// Browser checks of the list tab on the harness page listtab.html: the node
// allocation merged into node rows while the tab is visible (polled on the
// page's fake clock), the new-object tab the table menu asks for, and the
// change road of the row actions: the scale dialog, and the preview dialog
// whose late answers are dropped.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

export const ready = "#ready";
export const readyState = "attached";

const calls = (page, cmd) => page.evaluate((c) => window.listHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.listHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.listHarness.fail(i, e), [id, err]);
const setTab = (page, tab) => page.evaluate((t) => window.listHarness.setTab(t), tab);
const show = (page, visible) => page.evaluate((v) => window.listHarness.show(v), visible);

async function waitCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.listHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return calls(page, cmd);
}

const row = (name, namespace, columns = {}) => ({ key: `uid-${namespace ?? ""}-${name}`, name, namespace, createdAt: null, status: "ok", reason: null, columns });
const list = (kind, group = "") => ({ kind: "resourceList", context: "c1", gvk: { group, version: "v1", kind }, scope: { kind: "allNamespaces" } });

// Answers the subscribe call of a kind with the rows, and the namespace list.
async function serve(page, kind, rows, namespaces = ["default"]) {
  const subs = await waitCalls(page, "subscribe", 2);
  for (const c of subs) {
    const k = c.args.target.gvk.kind;
    if (k === kind) await answer(page, c.id, { lease: c.id, snapshot: rows, status: { state: "ready" } });
    else if (k === "Namespace")
      await answer(page, c.id, { lease: c.id, snapshot: namespaces.map((n) => row(n, null)), status: { state: "ready" } });
  }
}

// The text of one column of a row, by the column's place in the heading.
async function cell(page, name, col) {
  const cols = await page.locator('[data-slot="table-heading"] [role="columnheader"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-col")));
  return (await page.locator(`[role="row"][data-row-name="${name}"] > *`).nth(cols.indexOf(col)).innerText()).trim();
}

export const tests = [
  {
    name: "Nodes list: node_allocation at once and every 10 s while visible, merged into the nodes it names; a failure empties it; hidden it stops",
    page: "listtab.html",
    async run(page) {
      // Time moves only when the check moves it.
      await stopTime(page, ready, readyState);
      await setTab(page, list("Node"));
      await serve(page, "Node", [row("n1", null, { cpuAllocatable: "4000", podCapacity: "110" }), row("n2", null, { cpuAllocatable: "2000" })]);
      const first = await waitCalls(page, "node_allocation", 1);
      assert.deepEqual(first.map((c) => c.args), [{ context: "c1" }]);
      await answer(page, first[0].id, { n1: { cpuMillis: 750, memoryBytes: 1e9, pods: 2 } });
      await page.waitForFunction(() => document.querySelector('[role="row"][data-row-name="n1"]')?.textContent.includes("0.8/4.0"));
      assert.equal(await cell(page, "n1", "cpuRequested"), "0.8/4.0");
      assert.equal(await cell(page, "n1", "podsUsed"), "2/110");
      assert.equal(await cell(page, "n2", "cpuRequested"), "—");

      await page.clock.runFor(9_999);
      assert.equal((await calls(page, "node_allocation")).length, 1);
      await page.clock.runFor(1);
      const second = await waitCalls(page, "node_allocation", 2);
      await fail(page, second[1].id, "no session");
      await page.waitForFunction(() => !document.querySelector('[role="row"][data-row-name="n1"]')?.textContent.includes("0.8/4.0"));
      assert.equal(await cell(page, "n1", "podsUsed"), "—");

      await show(page, false);
      await page.clock.runFor(35_000);
      assert.equal((await calls(page, "node_allocation")).length, 2, "a hidden list does not ask");
      await show(page, true);
      await waitCalls(page, "node_allocation", 3);
    },
  },
  {
    name: "other kinds never ask for node allocation",
    page: "listtab.html",
    async run(page) {
      await page.clock.install();
      await page.reload();
      await page.waitForSelector(ready, { state: readyState });
      await setTab(page, list("Pod"));
      await serve(page, "Pod", [row("p1", "default")]);
      await page.locator('[role="row"][data-row-name="p1"]').waitFor();
      await page.clock.runFor(25_000);
      assert.equal((await calls(page, "node_allocation")).length, 0);
    },
  },
  {
    name: "the table menu opens a new-object tab in the first filtered namespace; rows carry their actions",
    page: "listtab.html",
    async run(page) {
      await page.evaluate(() => localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ c1: ["team-b", "team-a"] })));
      await page.reload();
      await page.waitForSelector(ready, { state: readyState });
      await setTab(page, list("ConfigMap"));
      await serve(page, "ConfigMap", [row("cm-a", "team-a"), row("cm-b", "team-b"), row("cm-c", "other")], ["other", "team-a", "team-b"]);
      // The filter keeps the rows of the chosen namespaces.
      await page.locator('[role="row"][data-row-name="cm-b"]').waitFor();
      assert.deepEqual(
        await page.locator('[role="row"][data-row-name]').evaluateAll((els) => els.map((e) => e.getAttribute("data-row-name")).sort()),
        ["cm-a", "cm-b"],
      );
      assert.equal(await page.locator('[data-slot="row-actions"]').count(), 2);
      await page.getByRole("button", { name: "Actions for this table" }).click();
      await page.locator('[data-slot="table-menu"] [data-action="create"]').click();
      const opened = await page.evaluate(() => window.listHarness.opened);
      assert.deepEqual(opened, [
        {
          tab: {
            kind: "newObject",
            context: "c1",
            label: "ConfigMap",
            template: "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: neu\n  namespace: team-b\ndata:\n  SCHLUESSEL: wert\n",
          },
          newTab: true,
        },
      ]);
    },
  },
  {
    name: "selection: a descriptor's select picks its row once; a second click clears it; a row gone once ready clears it",
    page: "listtab.html",
    async run(page) {
      const tab = { ...list("Pod"), select: { namespace: "ns", name: "p2" } };
      await setTab(page, tab);
      await serve(page, "Pod", [row("p1", "ns"), row("p2", "ns"), row("p2", "other")]);
      const detail = page.locator('[data-slot="detail-pane"]');
      await page.locator('[data-slot="detail-pane"][data-name="p2"][data-namespace="ns"]').waitFor();
      await page.locator('[role="row"][data-row-name="p2"][aria-selected="true"]').waitFor();
      // Clicking the selected row clears it; the same descriptor does not select again.
      await page.locator('[role="row"][aria-selected="true"]').click();
      await detail.waitFor({ state: "detached" });
      await setTab(page, { ...tab });
      await page.waitForTimeout(200);
      assert.equal(await detail.count(), 0);
      // Another row, then that row goes away on a ready list.
      await page.locator('[role="row"][data-row-name="p1"]').click();
      await page.locator('[data-slot="detail-pane"][data-name="p1"]').waitFor();
      const sub = (await calls(page, "subscribe")).find((c) => c.args.target.gvk.kind === "Pod");
      await page.evaluate(
        ([channel, key]) => window.listHarness.push(channel, { kind: "rows", events: [{ type: "deleted", key }] }),
        [sub.args.channel, "uid-ns-p1"],
      );
      await detail.waitFor({ state: "detached" });
    },
  },
  {
    name: "scale: the dialog starts at the desired count, refuses what is no count 0-1000, and hands its Command to the preview",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Deployment", "apps"));
      await serve(page, "Deployment", [row("web", "shop", { ready: "2/3" })], ["shop"]);
      await page.locator('[role="row"][data-row-name="web"] [data-slot="row-actions"]').click();
      await page.locator('[role="menuitem"][data-action="scale"]').click();
      const field = page.locator('[data-slot="scale-replicas"]');
      await field.waitFor();
      assert.equal(await field.inputValue(), "3");
      assert.equal(await page.locator('[data-slot="scale-description"]').innerText(), "Deployment web in shop. The diff is shown first — nothing runs until you confirm.");
      assert.equal(await page.locator('[data-slot="scale-dialog"]').evaluate((el) => getComputedStyle(el).maxWidth), "384px");
      assert.equal(await page.locator('[data-slot="scale-hint"]').innerText(), "Currently 3.");
      const check = page.locator('[data-slot="scale-check"]');
      for (const bad of ["1001", "-1", "2.5", ""]) {
        await field.fill(bad);
        assert.equal(await check.isDisabled(), true, `${JSON.stringify(bad)} disables Check`);
      }
      await field.fill("0");
      assert.equal(await check.isDisabled(), false);
      assert.equal(await page.locator('[data-slot="scale-hint"]').innerText(), "0 stops the workload without deleting it.");
      await field.fill(" 4 ");
      await field.press("Enter");
      const [asked] = await waitCalls(page, "preview_command", 1);
      assert.deepEqual(asked.args, {
        context: "c1",
        command: { kind: "scale", gvk: { group: "apps", version: "v1", kind: "Deployment" }, namespace: "shop", name: "web", replicas: 4 },
      });
      await page.locator('[data-slot="scale-dialog"]').waitFor({ state: "detached" });
      assert.equal(await page.locator('[data-slot="preview-note"]').innerText(), "Checking…");
      assert.equal(await page.locator('[data-slot="preview-skeleton"] [data-slot="skeleton"]').count(), 4);
      await answer(page, asked.id, {
        id: 5,
        description: "scale Deployment shop/web auf 4",
        risk: "mutating",
        diff: [
          { kind: "context", text: "spec:" },
          { kind: "removed", text: "  replicas: 3" },
          { kind: "added", text: "  replicas: 4" },
        ],
        unchanged: false,
        creates: false,
        typedConfirmation: false,
        confirmationWord: null,
      });
      await page.locator('[data-slot="diff-lines"]').waitFor();
      assert.deepEqual(await page.locator('[data-slot="diff-lines"] > div').allInnerTexts(), ["  spec:", "-   replicas: 3", "+   replicas: 4"]);
      assert.equal(await page.locator('[data-slot="preview-title"]').innerText(), "scale Deployment shop/web auf 4");
      // The diff: 11 px monospace at line height 1.45, wrapped and broken
      // inside long words, added and removed rows on a 10 % tint.
      const look = await page.locator('[data-slot="diff-lines"]').evaluate((el) => {
        const s = getComputedStyle(el);
        const tint = (kind) => getComputedStyle(el.querySelector(`[data-line="${kind}"]`)).backgroundColor;
        return [s.fontSize, s.lineHeight, /mono/i.test(s.fontFamily), s.whiteSpace, s.overflowWrap, tint("added"), tint("removed")];
      });
      assert.deepEqual(look.slice(0, 5), ["11px", "15.95px", true, "pre-wrap", "break-word"]);
      for (const tint of look.slice(5)) assert.match(tint, /\/ 0\.1\)$/, tint);
      const frame = await page.locator('[data-slot="command-preview"]').evaluate((el) => [getComputedStyle(el).maxWidth, getComputedStyle(el).maxHeight]);
      assert.deepEqual(frame, ["672px", "680px"]);
      // Rejecting drops the stored preview and closes.
      await page.locator('[data-slot="preview-reject"]').click();
      const [discard] = await waitCalls(page, "discard_command", 1);
      assert.deepEqual(discard.args, { context: "c1", preview: 5 });
      await page.locator('[data-slot="command-preview"]').waitFor({ state: "detached" });
    },
  },
  {
    name: "preview: an answer after the dialog closed is discarded with its id; a failed execution keeps its text and loads a fresh preview",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Deployment", "apps"));
      await serve(page, "Deployment", [row("web", "shop", { ready: "1/1" })], ["shop"]);
      const restart = async () => {
        await page.locator('[role="row"][data-row-name="web"] [data-slot="row-actions"]').click();
        await page.locator('[role="menuitem"][data-action="restart"]').click();
        await page.locator('[data-slot="command-preview"]').waitFor();
      };
      await restart();
      const [late] = await waitCalls(page, "preview_command", 1);
      assert.equal(late.args.command.kind, "rolloutRestart");
      assert.match(late.args.command.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      await page.keyboard.press("Escape");
      await page.locator('[data-slot="command-preview"]').waitFor({ state: "detached" });
      assert.equal((await calls(page, "discard_command")).length, 0, "nothing to discard before the answer");
      const preview = (id, over = {}) => ({
        id,
        description: "rollout restart Deployment shop/web",
        risk: "mutating",
        diff: [{ kind: "added", text: "x" }],
        unchanged: false,
        creates: false,
        typedConfirmation: false,
        confirmationWord: null,
        ...over,
      });
      await answer(page, late.id, preview(7));
      const [dropped] = await waitCalls(page, "discard_command", 1);
      assert.deepEqual(dropped.args, { context: "c1", preview: 7 });

      await restart();
      const asked = await waitCalls(page, "preview_command", 2);
      await answer(page, asked[1].id, preview(8));
      const execute = page.locator('[data-slot="preview-execute"]');
      await page.waitForFunction(() => !document.querySelector('[data-slot="preview-execute"]')?.disabled);
      await execute.click();
      const [run] = await waitCalls(page, "execute_command", 1);
      assert.deepEqual(run.args, { context: "c1", preview: 8, confirmation: null });
      const changed = "web hat sich seit der Vorschau geändert. Nichts wurde ausgeführt -- bitte erneut prüfen.";
      await fail(page, run.id, changed);
      // The used-up preview is replaced: a fresh one is asked for.
      const again = await waitCalls(page, "preview_command", 3);
      assert.equal(await page.locator('[data-slot="preview-error"]').innerText(), changed);
      await answer(page, again[2].id, preview(9));
      await page.locator('[data-slot="command-preview"][data-preview-id="9"]').waitFor();
      assert.equal(await page.locator('[data-slot="preview-note"]').innerText(), "The preview failed.");
      assert.equal(await page.locator('[data-slot="preview-error"]').innerText(), changed);
      // An unchanged preview cannot run.
      await page.keyboard.press("Escape");
      await waitCalls(page, "discard_command", 2);
      await restart();
      const fourth = await waitCalls(page, "preview_command", 4);
      await answer(page, fourth[3].id, preview(10, { unchanged: true, diff: [{ kind: "context", text: "x" }] }));
      await page.locator('[data-badge="unchanged"]').waitFor();
      assert.equal(await execute.isDisabled(), true);
      assert.equal(await page.locator('[data-slot="preview-error"]').count(), 0, "a new opening starts without the old error");
    },
  },
];
