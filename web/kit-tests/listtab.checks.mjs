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

// ---- the detail pane beside the table ----

// The newest call of a command whose arguments name the object.
async function callFor(page, cmd, name, n = 1) {
  await page.waitForFunction(
    ([c, nm, k]) => window.listHarness.calls(c).filter((x) => x.args.name === nm || x.args.key?.endsWith(`-${nm}`)).length >= k,
    [cmd, name, n],
    { timeout: 5000 },
  );
  // The rows' keys are "uid-<namespace>-<name>".
  const all = (await calls(page, cmd)).filter((x) => x.args.name === name || x.args.key?.endsWith(`-${name}`));
  return all[all.length - 1];
}

// Selects a row and waits for the pane of it.
async function select(page, name) {
  await page.locator(`[role="row"][data-row-name="${name}"]`).click();
  await page.locator(`[data-slot="detail-pane"][data-name="${name}"]`).waitFor();
}

// A colour of the theme as the page computes it, for comparing text colours.
const themeColor = (page, variable) =>
  page.evaluate((v) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${v})`;
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, variable);

const usage = (page) => page.locator('[data-slot="detail-usage"]');
const MIB = 1024 * 1024;

// Bluish pixels (the primary line and its fill) in one pixel column of a
// chart's canvas at a fraction of the plot's width; the grey grid lines do
// not count.
function lineColumn(page, series, fraction) {
  return page.locator(`[data-slot="usage-chart"][data-series="${series}"]`).evaluate((el, f) => {
    const canvas = el.querySelector("canvas");
    const over = el.querySelector(".u-over");
    const ratio = canvas.width / canvas.getBoundingClientRect().width;
    const x = Math.round((over.offsetLeft + f * over.clientWidth) * ratio);
    const top = Math.round(over.offsetTop * ratio);
    const data = canvas.getContext("2d").getImageData(x, top, 1, Math.round(over.clientHeight * ratio)).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i + 2] - data[i] > 40) n++;
    return n;
  }, fraction);
}

tests.push(
  {
    name: "detail usage: a failure in amber, no samples nothing, two a summary with the hint, five the period line and charts with gaps and hover labels",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Pod"));
      await serve(page, "Pod", ["p1", "p2", "p3", "p4"].map((n) => row(n, "ns")));

      await select(page, "p1");
      const m1 = await callFor(page, "metrics_series", "p1");
      assert.deepEqual(m1.args, { context: "c1", namespace: "ns", name: "p1" });
      await fail(page, m1.id, "Command metrics_series not found");
      await page.locator('[data-slot="detail-usage"][data-state="failed"]').waitFor();
      assert.equal(await usage(page).innerText(), "Metrics not readable: Command metrics_series not found");
      assert.equal(await usage(page).evaluate((el) => getComputedStyle(el).color), await themeColor(page, "--color-status-warn"));

      await select(page, "p2");
      await answer(page, (await callFor(page, "metrics_series", "p2")).id, []);
      await page.waitForFunction(() => !document.querySelector('[data-slot="detail-usage"]'));

      const t0 = Date.UTC(2026, 0, 5, 10, 0, 0);
      const sample = (i, over = {}) => ({ at: t0 + i * 15_000, cpuMillis: 100 + i * 50, memoryBytes: (32 + i * 16) * MIB, netRxBytes: null, netTxBytes: null, fsUsedBytes: null, ...over });
      await select(page, "p3");
      await answer(page, (await callFor(page, "metrics_series", "p3")).id, [sample(0), sample(3)]);
      await page.locator('[data-slot="detail-usage"][data-state="summary"]').waitFor();
      assert.equal(
        await usage(page).innerText(),
        "CPU 250m · Memory 80 MiB\nThe history builds up while running — one point every 15 seconds.",
      );

      // Five samples over a minute: CPU low, high, low, high, low; network in
      // with a hole in the middle, network out never measured.
      const cpu = [100, 900, 100, 900, 100];
      const five = [0, 1, 2, 3, 4].map((i) =>
        sample(i, { cpuMillis: cpu[i], netRxBytes: i === 2 ? null : 1536 * (i + 1), fsUsedBytes: i < 4 ? 5 * MIB : null }),
      );
      await select(page, "p4");
      await answer(page, (await callFor(page, "metrics_series", "p4")).id, five);
      await page.locator('[data-slot="detail-usage"][data-state="charts"]').waitFor();
      const expectedPeriod = await page.evaluate(([a, b]) => {
        const hm = (ms) => { const d = new Date(ms); return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`; };
        return `letzte 1 Min (${hm(a)} – ${hm(b)})`;
      }, [five[0].at, five[4].at]);
      const period = page.locator('[data-slot="usage-period"]');
      assert.equal(await period.innerText(), expectedPeriod);
      assert.equal(await period.getAttribute("title"), "One point every 15 seconds, up to one hour");
      const charts = await page.locator('[data-slot="usage-chart"]').evaluateAll((els) =>
        els.map((e) => [e.getAttribute("data-series"), e.querySelector('[data-slot="usage-last"]').textContent]),
      );
      assert.deepEqual(charts, [["cpu", "100m"], ["memory", "96 MiB"], ["netRx", "7.5 KiB/s"], ["fsUsed", "5 MiB"]]);
      // 48 px high, as wide as the pane, with a 44 px y axis.
      const size = await page.locator('[data-series="cpu"] canvas').evaluate((c) => [c.getBoundingClientRect().height, c.closest('[data-slot="usage-chart"]').clientWidth - c.getBoundingClientRect().width]);
      assert.deepEqual(size, [48, 0]);
      // It follows its box when that changes size.
      const chartWidth = () => page.locator('[data-series="cpu"] canvas').evaluate((c) => Math.round(c.getBoundingClientRect().width));
      await usage(page).evaluate((el) => (el.style.width = "200px"));
      await page.waitForFunction(() => Math.round(document.querySelector('[data-series="cpu"] canvas').getBoundingClientRect().width) === 200, null, { timeout: 5000 });
      await usage(page).evaluate((el) => (el.style.width = ""));
      await page.waitForFunction(() => Math.round(document.querySelector('[data-series="cpu"] canvas').getBoundingClientRect().width) > 200, null, { timeout: 5000 });
      assert.ok((await chartWidth()) > 200);
      // The null sample is a gap: nothing drawn in its column; the neighbours are.
      assert.equal(await lineColumn(page, "netRx", 0.5), 0, "no line or fill at the missing sample");
      assert.ok((await lineColumn(page, "netRx", 0.25)) > 0, "the line is drawn where samples are");
      assert.ok((await lineColumn(page, "cpu", 0.5)) > 0, "a series without gaps is drawn there");

      // Hover: the point's local time and value; on a low point the label
      // sits at the top, on a high point at the bottom, kept inside the plot.
      const over = page.locator('[data-series="cpu"] .u-over');
      const box = await over.boundingBox();
      const hoverLabel = page.locator('[data-series="cpu"] [data-slot="sparkline-hover"]');
      const timeOf = (ms) => page.evaluate((v) => { const d = new Date(v); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":"); }, ms);
      const placed = () =>
        hoverLabel.evaluate((el) => {
          const o = el.parentElement.querySelector(".u-over").getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return { edge: el.dataset.edge, inside: r.left >= o.left - 0.5 && r.right <= o.right + 0.5, top: Math.round(r.top - o.top), bottom: Math.round(o.bottom - r.bottom) };
        });
      await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
      await page.waitForFunction(() => document.querySelector('[data-series="cpu"] [data-slot="sparkline-hover"]')?.style.display === "block");
      assert.equal(await hoverLabel.innerText(), `${await timeOf(five[1].at)} · 900m`);
      assert.deepEqual(await placed(), { edge: "bottom", inside: true, top: (await placed()).top, bottom: 0 });
      await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2);
      await page.waitForFunction((t) => document.querySelector('[data-series="cpu"] [data-slot="sparkline-hover"]')?.textContent.endsWith(t), "· 100m");
      assert.equal(await hoverLabel.innerText(), `${await timeOf(five[4].at)} · 100m`);
      const low = await placed();
      assert.equal(low.edge, "top");
      assert.equal(low.top, 0);
      assert.equal(low.inside, true, "the label at the right edge stays inside the plot");
      await page.mouse.move(box.x + box.width / 2, box.y + box.height + 40);
      await page.waitForFunction(() => document.querySelector('[data-series="cpu"] [data-slot="sparkline-hover"]')?.style.display === "none");

      // A new selection keeps the charts until its own answer replaces them.
      await select(page, "p1");
      assert.equal(await page.locator('[data-slot="detail-usage"][data-state="charts"]').count(), 1);
      await answer(page, (await callFor(page, "metrics_series", "p1", 2)).id, [sample(1)]);
      await page.locator('[data-slot="detail-usage"][data-state="summary"]').waitFor();
    },
  },
  {
    name: "detail: five calls at once; answers of the first selection after the second never show; the chosen tab stays; Escape closes",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Deployment", "apps"));
      await serve(page, "Deployment", [row("a", "ns", { ready: "1/1" }), row("b", "ns", { ready: "2/2" })], ["ns"]);
      await select(page, "a");
      const gvk = { group: "apps", version: "v1", kind: "Deployment" };
      const target = { context: "c1", gvk, scope: { kind: "allNamespaces" } };
      const first = {
        get_object_detail: await callFor(page, "get_object_detail", "a"),
        metrics_series: await callFor(page, "metrics_series", "a"),
        get_object_events: await callFor(page, "get_object_events", "a"),
        get_related_pods: await callFor(page, "get_related_pods", "a"),
        object_timeline: await callFor(page, "object_timeline", "a"),
      };
      assert.deepEqual(
        Object.fromEntries(Object.entries(first).map(([k, c]) => [k, c.args])),
        {
          get_object_detail: { target, namespace: "ns", name: "a" },
          metrics_series: { context: "c1", namespace: "ns", name: "a" },
          get_object_events: { context: "c1", namespace: "ns", name: "a", uid: "uid-ns-a" },
          get_related_pods: { target, namespace: "ns", name: "a" },
          object_timeline: { context: "c1", gvk, key: "uid-ns-a" },
        },
      );
      // Loading: the facts skeleton of six bars, the related-pods skeleton.
      assert.equal(await page.locator('[data-slot="facts-skeleton"] [data-slot="skeleton"]').count(), 6);
      await page.locator('[data-slot="related-pods"][data-state="loading"]').waitFor();
      await page.locator('[data-tab="events"]').click();
      await page.locator('[data-slot="events-skeleton"]').waitFor();

      await select(page, "b");
      const revisionsA = await callFor(page, "deployment_revisions", "a");
      const detailA = { yaml: "kind: Deployment\nmetadata:\n  name: a\n", json: { spec: { replicas: 1 }, status: { replicas: 1 } }, ownership: {} };
      const event = (reason, count) => ({ kind: "Normal", reason, message: `m-${reason}`, count, lastSeen: null, source: null });
      await answer(page, first.get_object_detail.id, detailA);
      await answer(page, first.metrics_series.id, [{ at: 1, cpuMillis: 1, memoryBytes: 1 }]);
      await answer(page, first.get_object_events.id, [event("FromA", 1)]);
      await answer(page, first.get_related_pods.id, []);
      await answer(page, first.object_timeline.id, [{ at: 1, field: "ready", from: "0/1", to: "1/1" }]);
      await answer(page, revisionsA.id, [{ revision: 9, name: "a-9", replicas: 1, ready: 1, createdAt: null, images: ["a:9"], changeCause: null, current: true }]);
      // The events tab stays chosen for b, still loading.
      await page.locator('[data-slot="events-skeleton"]').waitFor();
      const tabs = () => page.locator('[data-slot="detail-pane"] [role="tab"]').allInnerTexts();
      assert.deepEqual(await tabs(), ["Overview", "YAML", "Events", "Verlauf"]);

      await answer(page, (await callFor(page, "get_object_events", "b")).id, [event("Pulled", 1), event("Scaled", 2)]);
      await answer(page, (await callFor(page, "object_timeline", "b")).id, [
        { at: 100, field: "ready", from: "", to: "1/2" },
        { at: 200, field: "ready", from: "1/2", to: "2/2" },
      ]);
      await page.waitForFunction(() => [...document.querySelectorAll('[data-slot="detail-pane"] [role="tab"]')].some((t) => t.textContent === "Verlauf (2)"));
      assert.deepEqual(await tabs(), ["Overview", "YAML", "Events (2)", "Verlauf (2)"]);
      assert.deepEqual(await page.locator('[data-slot="event-badge"]').allInnerTexts(), ["Pulled", "Scaled"]);
      assert.equal(await page.locator('[data-slot="event"][data-reason="Pulled"] [data-slot="event-count"]').count(), 0);
      assert.equal(await page.locator('[data-slot="event"][data-reason="Scaled"] [data-slot="event-count"]').innerText(), "×2");
      // The timeline newest first, the old value struck through.
      await page.locator('[data-tab="timeline"]').click();
      const changes = await page.locator('[data-slot="change"]').evaluateAll((els) =>
        els.map((e) => [...e.children].map((c) => c.textContent)),
      );
      assert.deepEqual(changes.map((c) => c.slice(1)), [["ready", "1/2 → 2/2"], ["ready", "1/2"]]);
      for (const [age] of changes) assert.match(age, /^\d+d$/, "an age from the change's time");
      assert.equal(await page.locator('[data-slot="change"] s').count(), 1);

      // Overview of b: nothing of a; a detail failure in red above every tab.
      await page.locator('[data-tab="overview"]').click();
      assert.equal(await page.locator('[data-slot="rollout-history"][data-state="loading"] [data-slot="revision-skeleton"]').count(), 5);
      await fail(page, (await callFor(page, "get_object_detail", "b")).id, "gone from the store");
      const error = page.locator('[data-slot="detail-error"]');
      await error.waitFor();
      assert.equal(await error.innerText(), "gone from the store");
      assert.equal(await error.evaluate((el) => getComputedStyle(el).color), await themeColor(page, "--color-status-error"));
      assert.equal(await page.locator('[data-slot="facts-skeleton"]').count(), 1, "the facts stay loading");
      await page.locator('[data-tab="yaml"]').click();
      await page.locator('[data-slot="yaml-skeleton"]').waitFor();
      assert.equal(await error.count(), 1);
      assert.equal(await page.locator('[data-slot="detail-usage"]').count(), 0, "a's samples never show");
      await page.locator('[data-tab="overview"]').click();
      assert.equal(await page.locator('[data-slot="revision-row"]').count(), 0, "a's revisions never show");
      // A failed related-pods answer hides the section.
      await fail(page, (await callFor(page, "get_related_pods", "b")).id, "forbidden");
      await page.locator('[data-slot="related-pods"]').waitFor({ state: "detached" });

      // A pane in a hidden tab leaves Escape alone; shown again, Escape closes it.
      await show(page, false);
      await page.locator('[data-slot="detail-pane"][data-shown="false"]').waitFor({ state: "attached" });
      await page.keyboard.press("Escape");
      await show(page, true);
      await page.locator('[data-slot="detail-pane"][data-shown="true"]').waitFor();
      await page.locator('[role="row"][data-row-name="b"][aria-selected="true"]').waitFor();
      assert.equal(await page.locator('[data-slot="detail-pane"][data-name="b"]').count(), 1);
      await page.keyboard.press("Escape");
      await page.locator('[data-slot="detail-pane"]').waitFor({ state: "detached" });
      assert.equal(await page.locator('[role="row"][aria-selected="true"]').count(), 0);
    },
  },
  {
    name: "detail facts: replicas without updatedReplicas, Ready False and Unknown chips; YAML read-only; header buttons open tabs",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Node"));
      await serve(page, "Node", [row("n1", null, { roles: "worker" }), row("n2", null)]);
      await select(page, "n1");
      const m = await callFor(page, "metrics_series", "n1");
      assert.equal(m.args.namespace, null, "a node is asked without a namespace");
      const node = (ready) => ({
        yaml: "apiVersion: v1\nkind: Node\nmetadata:\n  name: n1\n  labels:\n    type: kwok\n",
        json: {
          metadata: { name: "n1", labels: { type: "kwok" }, annotations: { note: "x" } },
          status: { conditions: [{ type: "Ready", status: ready, reason: "R", message: "msg" }, { type: "MemoryPressure", status: "False", reason: "KubeletHasSufficientMemory", message: "" }] },
        },
        ownership: {},
      });
      await answer(page, (await callFor(page, "get_object_detail", "n1")).id, node("False"));
      await page.locator('[data-slot="condition"][data-type="Ready"]').waitFor();
      const chips = () =>
        page.locator('[data-slot="condition"]').evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("data-tone"), e.getAttribute("title"), getComputedStyle(e).color]));
      const [ok, error, idle] = [await themeColor(page, "--color-status-ok"), await themeColor(page, "--color-status-error"), await themeColor(page, "--color-status-idle")];
      assert.deepEqual(await chips(), [
        ["Ready ✕", "bad", "R: msg", error],
        ["MemoryPressure ✕", "good", "KubeletHasSufficientMemory", ok],
      ]);
      assert.deepEqual(await page.locator('[data-slot="detail-labels"] span').allInnerTexts(), ["type=kwok"]);
      assert.equal(await page.locator('[data-slot="detail-facts"] [data-fact="column-roles"]').innerText(), "roles\nworker");
      await select(page, "n2");
      await answer(page, (await callFor(page, "get_object_detail", "n2")).id, node("Unknown"));
      await page.waitForFunction(() => document.querySelector('[data-slot="condition"][data-type="Ready"]')?.dataset.tone === "unknown");
      assert.deepEqual((await chips())[0], ["Ready", "unknown", "R: msg", idle]);
      // The YAML tab: the text, line numbers, folding, nothing editable.
      await page.locator('[data-tab="yaml"]').click();
      await page.locator('[data-slot="detail-yaml"] .cm-content').waitFor();
      assert.equal(await page.locator('[data-slot="detail-yaml"] .cm-content').getAttribute("contenteditable"), "false");
      assert.deepEqual(await page.locator('[data-slot="detail-yaml"] .cm-line').allInnerTexts(), ["apiVersion: v1", "kind: Node", "metadata:", "  name: n1", "  labels:", "    type: kwok", "\n"]);
      assert.ok((await page.locator('[data-slot="detail-yaml"] .cm-lineNumbers .cm-gutterElement').count()) >= 6);
      assert.equal(await page.locator('[data-slot="detail-yaml"] .cm-foldGutter').count(), 1);
      assert.equal(await page.locator('[data-slot="detail-yaml"] .cm-activeLine').count(), 0);
      // The YAML theme: the page's background, property names in the primary colour, 12 px monospace.
      const yamlLook = await page.locator('[data-slot="detail-yaml"] .cm-editor').evaluate((el) => {
        const key = [...el.querySelectorAll(".cm-line span")].find((s) => s.textContent === "apiVersion");
        const content = el.querySelector(".cm-content");
        return [getComputedStyle(el).backgroundColor, key && getComputedStyle(key).color, getComputedStyle(el).fontSize, /monospace/.test(getComputedStyle(content).fontFamily)];
      });
      const background = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.backgroundColor = "var(--color-surface-0)";
        document.body.append(probe);
        const c = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return c;
      });
      assert.deepEqual(yamlLook, [background, await themeColor(page, "--color-primary"), "12px", true]);
      // Nodes: edit only, no logs or shell.
      assert.deepEqual(
        await page.locator('[data-slot="detail-pane"] header button').evaluateAll((els) => els.map((e) => e.getAttribute("title"))),
        ["Edit", "Close (Esc)"],
      );

      // A Deployment whose status lacks updatedReplicas.
      await setTab(page, list("Deployment", "apps"));
      await page.waitForFunction(() => window.listHarness.calls("subscribe").some((c) => c.args.target.gvk.kind === "Deployment"), null, { timeout: 5000 });
      const sub = (await calls(page, "subscribe")).find((c) => c.args.target.gvk.kind === "Deployment");
      await answer(page, sub.id, { lease: 99, snapshot: [row("web", "shop")], status: { state: "ready" } });
      await page.locator('[role="row"][data-row-name="web"]').click();
      await page.locator('[data-slot="detail-pane"][data-name="web"]').waitFor();
      const d = (await calls(page, "get_object_detail")).filter((c) => c.args.name === "web").pop();
      await answer(page, d.id, {
        yaml: "",
        json: { spec: { replicas: 3, selector: { matchLabels: { app: "web" } }, strategy: { type: "RollingUpdate" } }, status: { replicas: 3, availableReplicas: 2, unavailableReplicas: 1 } },
        ownership: { controller: { kind: "Thing", name: "owner-1", apiVersion: "x/v1" }, managedBy: { tool: "Helm", release: "shop-rel", namespace: "shop", reverts: true } },
      });
      await page.locator('[data-fact="replicas"]').waitFor();
      assert.equal(await page.locator('[data-fact="replicas"]').innerText(), "Replicas\n3 desired, 3 total, 2 available, 1 unavailable");
      assert.equal(await page.locator('[data-fact="selector"]').innerText(), "Selector\napp=web");
      assert.equal(await page.locator('[data-fact="strategy"]').innerText(), "Strategy\nRollingUpdate");
      assert.equal(
        await page.locator('[data-slot="detail-ownership"]').innerText(),
        "Managed by Helm · shop-rel in shop\nChanges here are reverted on the next sync — change it at the source.\nCreated by Thing owner-1",
      );
      await page.locator('[data-slot="detail-edit"]').click();
      const opened = await page.evaluate(() => window.listHarness.opened);
      assert.deepEqual(opened.pop(), { tab: { kind: "editor", context: "c1", gvk: { group: "apps", version: "v1", kind: "Deployment" }, namespace: "shop", name: "web" }, newTab: true });
    },
  },
  {
    name: "rollout history: skeleton, rows newest first with the current one marked, rollback hands the revision to the preview; no rights no buttons; an empty list no section",
    page: "listtab.html",
    async run(page) {
      await setTab(page, list("Deployment", "apps"));
      await serve(page, "Deployment", [row("web", "shop"), row("api", "shop"), row("new", "shop")], ["shop"]);
      await select(page, "web");
      const revs = await callFor(page, "deployment_revisions", "web");
      assert.deepEqual(revs.args, { context: "c1", namespace: "shop", name: "web" });
      const section = page.locator('[data-slot="rollout-history"]');
      assert.equal(await section.locator("h3").innerText(), "ROLLOUT HISTORY");
      const widths = await section.locator('[data-slot="revision-skeleton"]').evaluateAll((els) =>
        els.map((e) => { const bar = e.querySelector(".flex-1 > [data-slot=skeleton]"); return Math.round((bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width) * 100); }),
      );
      assert.deepEqual(widths, [62, 48, 55, 40, 58]);
      const rev = (revision, current, over = {}) => ({ revision, name: `web-${revision}`, replicas: current ? 2 : 0, ready: current ? 1 : 0, createdAt: null, images: [`web:${revision}`], changeCause: `cause ${revision}`, current, ...over });
      await answer(page, revs.id, [rev(3, true), rev(2, false, { images: [], changeCause: null }), rev(1, false, { images: ["a:1", "b:1"] })]);
      await section.locator('[data-slot="revision-row"]').first().waitFor();
      const rows = await section.locator('[data-slot="revision-row"]').evaluateAll((els) =>
        els.map((e) => [e.dataset.revision, e.getAttribute("title"), e.querySelector('[data-slot="revision-what"]').getAttribute("title"), e.querySelector('[data-slot="revision-what"]').textContent, e.querySelector('[data-slot="revision-replicas"]').textContent, e.querySelector('[data-slot="revision-age"]').textContent, e.querySelector('[data-slot="revision-rollback"]')?.getAttribute("aria-label") ?? null]),
      );
      assert.deepEqual(rows, [
        ["3", "current", "web:3 · cause 3", "web:3cause 3", "1/2", "—", null],
        ["2", null, "", "—", "0/0", "—", "Roll back to revision 2"],
        ["1", null, "a:1, b:1 · cause 1", "a:1, b:1cause 1", "0/0", "—", "Roll back to revision 1"],
      ]);
      await section.locator('[data-revision="2"] [data-slot="revision-rollback"]').click();
      const [rb] = await waitCalls(page, "preview_rollback", 1);
      assert.deepEqual(rb.args, { context: "c1", namespace: "shop", name: "web", revision: 2 });
      await page.locator('[data-slot="command-preview"]').waitFor();
      await page.keyboard.press("Escape");
      await page.locator('[data-slot="command-preview"]').waitFor({ state: "detached" });
      assert.equal(await page.locator('[data-slot="detail-pane"][data-name="web"]').count(), 1, "Escape closed the dialog, not the pane");

      // Without the right to patch: rows, no buttons.
      const access = (await calls(page, "resource_access")).find((c) => c.args.query.gvk.kind === "Deployment" && c.args.query.namespace === "shop");
      await answer(page, access.id, { get: true, list: true, watch: true, patch: false, complete: true });
      await page.waitForFunction(() => document.querySelectorAll('[data-slot="revision-rollback"]').length === 0);
      assert.equal(await section.locator('[data-slot="revision-row"]').count(), 3);

      // Switching quickly: the first answer after the second selection is ignored.
      await select(page, "api");
      await select(page, "new");
      await answer(page, (await callFor(page, "deployment_revisions", "api")).id, [rev(7, true)]);
      const failed = await callFor(page, "deployment_revisions", "new");
      assert.equal(await page.locator('[data-slot="revision-row"]').count(), 0);
      await fail(page, failed.id, "ReplicaSets not retrievable: boom");
      await page.locator('[data-slot="rollout-history-error"]').waitFor();
      assert.equal(await page.locator('[data-slot="rollout-history-error"]').innerText(), "ReplicaSets not retrievable: boom");
      // An empty list: no section at all.
      await select(page, "web");
      await answer(page, (await callFor(page, "deployment_revisions", "web", 2)).id, []);
      await page.locator('[data-slot="rollout-history"]').waitFor({ state: "detached" });
    },
  },
);

tests.push({
  name: "detail ages move on with the page's one-second clock: revisions, related pods and observed changes",
  page: "listtab.html",
  async run(page) {
    await stopTime(page, ready, readyState);
    await setTab(page, list("Deployment", "apps"));
    await serve(page, "Deployment", [row("web", "shop")], ["shop"]);
    await select(page, "web");
    const now = await page.evaluate(() => Date.now());
    const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
    const created = iso(Math.floor(now / 1000) * 1000 - 58_000);
    await answer(page, (await callFor(page, "deployment_revisions", "web")).id, [
      { revision: 1, name: "web-1", replicas: 1, ready: 1, createdAt: created, images: ["web:1"], changeCause: null, current: true },
    ]);
    await answer(page, (await callFor(page, "get_related_pods", "web")).id, [
      { name: "web-1-a", namespace: "shop", status: "ok", reason: null, ready: "1/1", restarts: 0, node: null, createdAt: created },
    ]);
    await answer(page, (await callFor(page, "object_timeline", "web")).id, [{ at: Math.floor(now / 1000) - 58, field: "ready", from: "0/1", to: "1/1" }]);
    const ages = async () => {
      const rev = await page.locator('[data-slot="revision-age"]').innerText();
      const pod = await page.locator('[data-slot="related-pod"] > :last-child').innerText();
      return [rev, pod];
    };
    await page.locator('[data-slot="revision-age"]').waitFor();
    const first = await ages();
    assert.match(first[0], /^5[89]s$/);
    assert.equal(first[1], first[0]);
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('[data-slot="revision-age"]')?.textContent === "1m");
    assert.deepEqual(await ages(), ["1m", "1m"]);
    await page.locator('[data-tab="timeline"]').click();
    const change = page.locator('[data-slot="change"] > :first-child');
    assert.equal(await change.innerText(), "1m");
  },
});

tests.push({
  name: "detail faults: a null detail leaves facts and YAML loading; failed events show their hint; a failed timeline the empty one",
  page: "listtab.html",
  async run(page) {
    await setTab(page, list("Pod"));
    await serve(page, "Pod", [row("p1", "ns")]);
    await select(page, "p1");
    await answer(page, (await callFor(page, "get_object_detail", "p1")).id, null);
    await fail(page, (await callFor(page, "get_object_events", "p1")).id, "events are forbidden");
    await fail(page, (await callFor(page, "object_timeline", "p1")).id, "no session");
    await answer(page, (await callFor(page, "get_related_pods", "p1")).id, null);
    await page.locator('[data-slot="related-pods"]').waitFor({ state: "detached" });
    assert.equal(await page.locator('[data-slot="facts-skeleton"] [data-slot="skeleton"]').count(), 6);
    assert.equal(await page.locator('[data-slot="detail-error"]').count(), 0, "a null detail is no error");
    assert.deepEqual(await page.locator('[data-slot="detail-pane"] [role="tab"]').allInnerTexts(), ["Overview", "YAML", "Events", "Verlauf"]);
    await page.locator('[data-tab="yaml"]').click();
    await page.locator('[data-slot="yaml-skeleton"]').waitFor();
    await page.locator('[data-tab="events"]').click();
    const events = page.locator('[data-slot="detail-events"][data-state="failed"]');
    await events.waitFor();
    assert.equal(await events.innerText(), "Events not readable: events are forbidden");
    assert.equal(await events.evaluate((el) => getComputedStyle(el).color), await themeColor(page, "--color-status-warn"));
    await page.locator('[data-tab="timeline"]').click();
    const timeline = page.locator('[data-slot="detail-timeline"][data-state="empty"]');
    await timeline.waitFor();
    assert.equal(
      await timeline.innerText(),
      "Nothing observed.\n\nRecorded is what the app has seen since connecting — a restart clears it. For the time before that, the events are next door.",
    );
  },
});
