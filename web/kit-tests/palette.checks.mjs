// Browser checks of the command palette on the harness page palette.html:
// the fixed group order under queries, the highlight, the object search's
// delay and its void answers (on the page's own stopped clock), running the
// entries, and the assistant's entries while it is enabled.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

export const page = "palette.html";
export const ready = "#ready";
export const readyState = "attached";

const h = (page, fn, ...args) => page.evaluate(([f, a]) => window.setHarness[f](...a), [fn, args]);
const setProps = (page, props) => h(page, "setProps", props);
const events = (page) => page.evaluate(() => window.setHarness.events.slice());
const searches = (page) => h(page, "calls", "search_objects");
const field = (page) => page.locator('[data-slot="command-input"]');

const ctx = (id, extra = {}) => ({
  id,
  contextName: id,
  clusterName: "test",
  displayName: null,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "connected",
  ...extra,
});
const CONTEXTS = [ctx("alpha", { displayName: "Alpha" }), ctx("beta", { isProduction: true })];
const WITH_CONTEXT = { open: true, lang: "en", contexts: CONTEXTS, hasContext: true, viewContextId: "alpha" };

const hit = (kind, name, namespace, status = "ok", group = "") => ({
  gvk: { group, version: "v1", kind },
  row: { key: `${namespace}/${name}`, name, namespace, createdAt: null, status, reason: null, columns: {} },
});

// The shown groups in document order, each with its entries' ids.
const layoutOf = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("[cmdk-group]:not([hidden])")].map((g) => [
      g.getAttribute("data-group"),
      [...g.querySelectorAll("[cmdk-item]")].map((e) => e.getAttribute("data-entry")),
    ]),
  );
const highlighted = (page) => page.evaluate(() => document.querySelector('[cmdk-item][data-selected="true"]')?.getAttribute("data-entry") ?? null);

// Waits until `read` gives `want` (compared as JSON); a failure names what it
// waited for and what it saw last.
async function settles(read, want, what, timeoutMs = 5000) {
  const t0 = Date.now();
  let last;
  for (;;) {
    last = await read();
    if (JSON.stringify(last) === JSON.stringify(want)) return;
    if (Date.now() - t0 > timeoutMs) assert.fail(`timed out waiting for ${what}: last ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const groupsAre = (page, want, what) => settles(async () => (await layoutOf(page)).map(([g]) => g), want, what);
const entriesAre = (page, group, want, what) =>
  settles(async () => (await layoutOf(page)).find(([g]) => g === group)?.[1] ?? null, want, what);

// Types into the field and waits until the field holds `value`.
async function typeTo(page, text, value) {
  await field(page).pressSequentially(text);
  await settles(() => field(page).inputValue(), value, `the field to read ${JSON.stringify(value)}`);
}
async function retype(page, value) {
  await field(page).fill("");
  if (value) await typeTo(page, value, value);
}
// Lets the palette's delay pass on the page's clock and waits for the n-th
// search, whose record it answers.
async function nthSearch(page, n) {
  await page.clock.runFor(120);
  await settles(async () => (await searches(page)).length, n, `search ${n}`);
  return (await searches(page))[n - 1];
}

const BUILT_IN = ["res.cluster", "res.workloads", "res.config", "res.network", "res.access", "res.storage"].map((k) => `catalog:${k}`);

export const tests = [
  {
    name: "palette: screen-reader texts, fixed group order; apps and set order the workloads without moving a group",
    async run(page) {
      await setProps(page, WITH_CONTEXT);
      await page.getByRole("dialog", { name: "Commands" }).waitFor();
      assert.equal(await page.locator('[data-slot="dialog-description"]').innerText(), "Resources, clusters and actions");
      // Title and description are for assistive technology only.
      assert.match(await page.locator('[data-slot="dialog-header"]').getAttribute("class"), /\bsr-only\b/);
      assert.equal(await field(page).getAttribute("placeholder"), "Resource, cluster or question…");
      await groupsAre(page, [...BUILT_IN, "clusters", "actions"], "the groups of an empty query");
      await settles(() => highlighted(page), "res:/v1/Node", "the highlight on res:/v1/Node");

      await typeTo(page, "apps", "apps");
      await settles(() => layoutOf(page), [
        ["catalog:res.workloads", ["res:apps/v1/DaemonSet", "res:apps/v1/Deployment", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"]],
        ["objects", ["hint"]],
      ], "the workloads for apps");
      await settles(() => highlighted(page), "res:apps/v1/DaemonSet", "the highlight on res:apps/v1/DaemonSet");
      assert.equal(await page.locator('[data-entry="res:apps/v1/DaemonSet"] [data-slot="palette-group"]').innerText(), "apps");

      // "set": the settings action scores higher than any workload, yet its
      // group stays behind the workloads.
      await retype(page, "set");
      await settles(() => layoutOf(page), [
        ["catalog:res.workloads", ["res:apps/v1/DaemonSet", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"]],
        ["actions", ["action:settings"]],
        ["objects", ["hint"]],
      ], "the groups for set");
      await settles(() => highlighted(page), "res:apps/v1/DaemonSet", "the highlight on res:apps/v1/DaemonSet");

      // An empty query again: nothing filtered or reordered.
      await retype(page, "");
      await groupsAre(page, [...BUILT_IN, "clusters", "actions"], "the groups after clearing");
      await entriesAre(page, "catalog:res.workloads", ["/v1/Pod", "apps/v1/Deployment", "apps/v1/StatefulSet", "apps/v1/DaemonSet", "apps/v1/ReplicaSet", "batch/v1/Job", "batch/v1/CronJob"].map((k) => `res:${k}`), "the table order");

      // Enter runs the highlighted entry: close, clear, open the list.
      await retype(page, "daemon");
      await settles(() => highlighted(page), "res:apps/v1/DaemonSet", "DaemonSets highlighted");
      await page.keyboard.press("Enter");
      await settles(() => events(page), [["close"], ["openList", { group: "apps", version: "v1", kind: "DaemonSet" }]], "the list opened");
      await setProps(page, { open: true });
      await groupsAre(page, [...BUILT_IN, "clusters", "actions"], "all groups after reopening");
      assert.equal(await field(page).inputValue(), "");
    },
  },
  {
    name: "palette: the object search waits 120 ms, asks once with the trimmed query and limit 20; only the latest answer counts",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, WITH_CONTEXT);
      await field(page).waitFor();
      // One character filters but never searches.
      await typeTo(page, "n", "n");
      await page.clock.runFor(1000);
      assert.deepEqual(await searches(page), []);
      assert.ok(!(await layoutOf(page)).some(([g]) => g === "objects"), "no object group for one character");

      await typeTo(page, "g ", "ng ");
      await entriesAre(page, "objects", ["hint"], "the hint while waiting");
      await page.clock.runFor(119);
      assert.deepEqual(await searches(page), []);
      await page.clock.runFor(1);
      await settles(async () => (await searches(page)).map((c) => c.args), [{ context: "alpha", query: "ng", limit: 20 }], "one search");

      // Typing again within the delay restarts it; the earlier search's
      // answer no longer counts.
      await typeTo(page, "i", "ng i");
      await page.clock.runFor(60);
      await typeTo(page, "n", "ng in");
      await page.clock.runFor(119);
      assert.equal((await searches(page)).length, 1);
      await page.clock.runFor(1);
      await settles(async () => (await searches(page)).map((c) => c.args.query), ["ng", "ng in"], "the second search");
      const [first, second] = await searches(page);
      // Both answers in one go, the late one last: were it taken, it would win.
      await page.evaluate(
        ([a, b]) => {
          window.setHarness.answer(b.id, b.hits);
          window.setHarness.answer(a.id, a.hits);
        },
        [
          { id: first.id, hits: [hit("Pod", "ng in-stale", "default")] },
          { id: second.id, hits: [hit("Pod", "ng in-1", "default")] },
        ],
      );
      await entriesAre(page, "objects", ["obj:Pod/default/ng in-1"], "the latest answer's hit");

      // The hint can never be highlighted: keys and the pointer pass it by.
      await retype(page, "zz");
      await nthSearch(page, 3);
      await entriesAre(page, "objects", ["hint"], "the hint alone");
      for (const key of ["ArrowDown", "ArrowUp", "Home", "End"]) {
        await page.keyboard.press(key);
        assert.equal(await highlighted(page), null, key);
      }
      await page.locator('[data-entry="hint"]').hover({ force: true });
      assert.equal(await highlighted(page), null, "hover");
      assert.equal(await page.locator('[data-entry="hint"]').getAttribute("aria-disabled"), "true");
    },
  },
  {
    name: "palette: hits show their dot, name and kind · namespace; a failed search falls back to the hint; a chosen hit opens its object",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, WITH_CONTEXT);
      await typeTo(page, "we", "we");
      await h(page, "answer", (await nthSearch(page, 1)).id, [hit("Pod", "web-0", "team-a", "error")]);
      await entriesAre(page, "objects", ["obj:Pod/team-a/web-0"], "the hit");
      await typeTo(page, "b", "web");
      await h(page, "fail", (await nthSearch(page, 2)).id, "no session");
      await entriesAre(page, "objects", ["hint"], "the hint after a failure");

      await retype(page, "web");
      await h(page, "answer", (await nthSearch(page, 3)).id, [
        hit("Deployment", "web", "team-a", "warning", "apps"),
        hit("Pod", "web-0", "team-a", "error"),
        hit("Node", "web-node", null, "unknown"),
        hit("Pod", `web-${"x".repeat(300)}`, "team-a"),
      ]);
      const ids = ["obj:Deployment/team-a/web", "obj:Pod/team-a/web-0", "obj:Node/-/web-node"];
      await entriesAre(page, "objects", [...ids, `obj:Pod/team-a/web-${"x".repeat(300)}`], "four hits");
      const looks = await page.evaluate((list) =>
        list.map((id) => {
          const e = document.querySelector(`[data-entry="${id}"]`);
          const dot = e.querySelector('[data-slot="status-dot"]');
          return [e.innerText.replace(/\s+/g, " ").trim(), getComputedStyle(dot).backgroundColor];
        }), ids);
      const colour = (v) => page.evaluate((name) => {
        const probe = document.createElement("span");
        probe.style.backgroundColor = `var(${name})`;
        document.body.append(probe);
        const c = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return c;
      }, v);
      assert.deepEqual(looks, [
        ["web Deployment · team-a", await colour("--color-status-warn")],
        ["web-0 Pod · team-a", await colour("--color-status-error")],
        ["web-node Node", await colour("--color-status-ok")],
      ]);
      // A long name is cut with an ellipsis; the kind and namespace stay whole.
      const long = await page.evaluate(() => {
        const e = document.querySelectorAll('[data-group="objects"] [cmdk-item]')[3];
        const name = e.querySelector('[data-slot="status-dot"] + span');
        const kind = e.querySelector('[data-slot="palette-kind"]');
        return [getComputedStyle(name).textOverflow, name.scrollWidth > name.clientWidth, kind.scrollWidth <= kind.clientWidth, kind.innerText];
      });
      assert.deepEqual(long, ["ellipsis", true, true, "Pod · team-a"]);
      await settles(() => highlighted(page), ids[0], `the highlight on ${ids[0]}`);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await settles(() => highlighted(page), ids[2], `the highlight on ${ids[2]}`);
      await page.keyboard.press("Enter");
      await settles(() => events(page), [["close"], ["openObject", { group: "", version: "v1", kind: "Node" }, null, "web-node"]], "the object opened");
    },
  },
  {
    name: "palette: Escape keeps the query and clears the hits; an answer after closing is ignored; reopening searches again",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, WITH_CONTEXT);
      await typeTo(page, "ngi", "ngi");
      const first = await nthSearch(page, 1);
      await page.keyboard.press("Escape");
      await settles(() => events(page), [["close"]], "the palette closed");
      await page.locator('[data-slot="command-input"]').waitFor({ state: "detached" });
      // The late answer and the reopening in one go: were the answer taken,
      // the reopened palette would show its hit.
      await page.evaluate((id) => {
        window.setHarness.answer(id, [{ gvk: { group: "", version: "v1", kind: "Pod" }, row: { key: "k", name: "ngi-late", namespace: "default", status: "ok" } }]);
        window.setHarness.setProps({ open: true });
      }, first.id);
      await settles(() => field(page).inputValue(), "ngi", "the kept query");
      await entriesAre(page, "objects", ["hint"], "the hint, not the late hit");
      await page.clock.runFor(119);
      assert.equal((await searches(page)).length, 1);
      await page.clock.runFor(1);
      await settles(async () => (await searches(page)).map((c) => c.args.query), ["ngi", "ngi"], "the search after reopening");
    },
  },
  {
    name: "palette: a change of view context voids the answer outstanding and searches in the new one",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, WITH_CONTEXT);
      await typeTo(page, "ngi", "ngi");
      const first = await nthSearch(page, 1);
      await setProps(page, { viewContextId: "beta" });
      const second = await nthSearch(page, 2);
      assert.deepEqual(second.args, { context: "beta", query: "ngi", limit: 20 });
      // Both answers in one go, the old context's last: were it taken, it
      // would win.
      await page.evaluate(
        ([a, b]) => {
          window.setHarness.answer(b.id, b.hits);
          window.setHarness.answer(a.id, a.hits);
        },
        [
          { id: first.id, hits: [hit("Pod", "ngi-alpha", "default")] },
          { id: second.id, hits: [hit("Pod", "ngi-beta", "default")] },
        ],
      );
      await entriesAre(page, "objects", ["obj:Pod/default/ngi-beta"], "the new context's hit");
    },
  },
  {
    name: "palette: without a context only clusters and actions, no search; the production badge; choosing a cluster selects it",
    async run(page) {
      await stopTime(page, ready, readyState);
      await setProps(page, { ...WITH_CONTEXT, hasContext: false, viewContextId: null });
      await groupsAre(page, ["clusters", "actions"], "clusters and actions");
      await entriesAre(page, "actions", ["action:settings", "action:addKubeconfig"], "no alerts entry");
      const badge = page.locator('[data-entry="ctx:beta"] [data-slot="production"]');
      assert.equal(await badge.innerText(), "Production");
      assert.equal(await page.locator('[data-entry="ctx:alpha"] [data-slot="production"]').count(), 0);
      await typeTo(page, "beta", "beta");
      await page.clock.runFor(1000);
      assert.deepEqual(await searches(page), []);
      await settles(() => layoutOf(page), [["clusters", ["ctx:beta"]]], "beta alone");
      await page.locator('[data-entry="ctx:beta"]').click();
      await settles(() => events(page), [["close"], ["selectContext", "beta"]], "beta selected");
    },
  },
  {
    name: "palette: the assistant's entries while it is enabled; blanks hide nothing and ask nothing",
    async run(page) {
      await setProps(page, { ...WITH_CONTEXT, lang: "de", assistant: true });
      await entriesAre(page, "actions", ["action:assistant", "action:alerts", "action:settings", "action:addKubeconfig"], "the actions");
      const texts = await page.locator('[data-group="actions"] [cmdk-item]').allInnerTexts();
      assert.deepEqual(texts.map((t) => t.replace(/\s+/g, " ").trim()), ["Assistent ⌘K", "Alarme", "Einstellungen ⌘,", "Kubeconfig hinzufügen…"]);

      await typeTo(page, "   ", "   ");
      await groupsAre(page, [...BUILT_IN, "clusters", "actions"], "every group for blanks");

      await retype(page, " warum ");
      await settles(() => layoutOf(page), [["objects", ["hint"]], ["ask", ["ask"]]], "the question");
      assert.equal(await page.locator('[data-group="ask"] [cmdk-group-heading]').innerText(), "Assistent");
      assert.equal((await page.locator('[data-entry="ask"]').innerText()).trim(), "„warum\" fragen");
      await settles(() => highlighted(page), "ask", "the highlight on ask");
      await page.keyboard.press("Enter");
      await settles(() => events(page), [["close"], ["ask", "warum"]], "the question asked");

      await setProps(page, { open: true });
      await typeTo(page, "einst", "einst");
      await settles(() => highlighted(page), "action:settings", "settings highlighted");
      await page.keyboard.press("Enter");
      await settles(async () => (await events(page)).slice(2), [["close"], ["openSettings"]], "the settings opened");
    },
  },
];
