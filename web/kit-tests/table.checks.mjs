// Browser checks of the resource table on the harness page table.html, against
// a back end the check scripts through window.tableHarness (the page's real
// bridge and command wrappers over a scripted transport); the table's
// handlers record what they receive in tableHarness.events.
import assert from "node:assert/strict";

export const page = "table.html";
export const ready = "#ready";
export const readyState = "attached";

const setProps = (page, props) => page.evaluate((p) => window.tableHarness.setProps(p), props);
const makeRows = (page, n, namespaces) => page.evaluate(([k, ns]) => window.tableHarness.makeRows(k, ns), [n, namespaces]);
const calls = (page, cmd) => page.evaluate((c) => window.tableHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.tableHarness.answer(i, o), [id, ok]);
const events = (page) => page.evaluate(() => window.tableHarness.events.slice());

async function waitCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.tableHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return calls(page, cmd);
}

const row = (name, extra = {}) => ({
  key: `uid-${name}`,
  name,
  namespace: "default",
  createdAt: "2026-01-01T00:00:00Z",
  status: "ok",
  reason: null,
  columns: {},
  ...extra,
});

const shownNames = (page) => page.$$eval('[role="row"][data-key]', (els) => els.map((e) => e.getAttribute("data-row-name")));
const count = (page) => page.locator('[data-slot="table-count"]').textContent();
const DENY_DELETE = { get: true, list: true, watch: true, create: false, update: true, patch: true, delete: false, exec: true, logs: true, portForward: true, complete: true };

async function menuEntries(page) {
  const menu = page.locator('[data-slot="row-menu"]');
  await menu.waitFor();
  return menu.evaluate((el) =>
    [...el.querySelectorAll('[role="menuitem"], [role="separator"]')].map((i) =>
      i.getAttribute("role") === "separator"
        ? "---"
        : [i.textContent, i.hasAttribute("data-disabled"), i.closest('[data-slot="disabled-hint"]')?.getAttribute("title") ?? null, i.getAttribute("data-variant")],
    ),
  );
}

export const tests = [
  {
    name: "table: the filter matches the namespace and the reason, and the count shows what it hides",
    async run(page) {
      await setProps(page, {
        rows: [
          row("coredns", { namespace: "kube-system" }),
          row("web", { namespace: "shop" }),
          row("db", { namespace: "shop", status: "error", reason: "CrashLoopBackOff" }),
        ],
      });
      await page.locator('[data-slot="table-count"]').waitFor();
      assert.equal(await count(page), "3 Objekte");
      const filter = page.getByRole("textbox", { name: "Filtern" });
      assert.equal(await filter.getAttribute("placeholder"), "Filtern…");
      await filter.fill("  KUBE");
      await page.waitForFunction(() => document.querySelectorAll('[role="row"][data-key]').length === 1);
      assert.deepEqual(await shownNames(page), ["coredns"]);
      assert.equal(await count(page), "1 von 3");
      await filter.fill("crashloop");
      await page.waitForFunction(() => document.querySelector('[role="row"][data-key]')?.getAttribute("data-row-name") === "db");
      await filter.fill("nothing-like-this");
      await page.getByText("Nichts passt zum Filter").waitFor();
    },
  },
  {
    name: "table: heading clicks sort ascending, then flip, with the arrow on the sorted column",
    async run(page) {
      await setProps(page, {
        rows: [
          row("b", { createdAt: "2020-01-01T00:00:00Z" }),
          row("c", { createdAt: "2026-01-01T00:00:00Z", status: "error", reason: "x" }),
          row("a", { createdAt: "2024-01-01T00:00:00Z" }),
        ],
      });
      await page.locator('[role="row"][data-key]').first().waitFor();
      assert.deepEqual(await shownNames(page), ["c", "a", "b"], "status first, then name");
      const name = page.locator('[data-slot="table-heading"] [data-col="name"]');
      const age = page.locator('[data-slot="table-heading"] [data-col="age"]');
      await name.click();
      assert.equal(await name.textContent(), "Name ▴");
      assert.deepEqual(await shownNames(page), ["a", "b", "c"]);
      await name.click();
      assert.equal(await name.textContent(), "Name ▾");
      assert.deepEqual(await shownNames(page), ["c", "b", "a"]);
      await age.click();
      assert.equal(await name.textContent(), "Name");
      assert.equal(await age.textContent(), "Alter ▴");
      assert.deepEqual(await shownNames(page), ["c", "a", "b"], "youngest first");
    },
  },
  {
    name: "table: a 5,000-row table renders only a window of rows and scrolls back to the top on a new sort",
    async run(page) {
      await makeRows(page, 5000);
      await page.locator('[role="row"][data-key]').first().waitFor();
      const body = page.locator('[data-slot="table-body"]');
      const rendered = async () => page.locator('[role="row"][data-key]').count();
      const visible = Math.ceil((await body.evaluate((el) => el.clientHeight)) / 28);
      assert.ok((await rendered()) <= visible + 24, `rendered ${await rendered()} of ${visible} visible`);
      assert.equal(await count(page), "5000 Objekte");
      await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.waitForFunction(() => [...document.querySelectorAll('[role="row"][data-key]')].some((e) => e.getAttribute("data-row-name") === "pod-04999"));
      assert.ok((await rendered()) <= visible + 24);
      await page.locator('[data-slot="table-heading"] [data-col="name"]').click();
      await page.waitForFunction(() => document.querySelector('[data-slot="table-body"]').scrollTop === 0);
      await page.waitForFunction(() => document.querySelector('[role="row"][data-key]')?.getAttribute("data-row-name") === "pod-00000");
    },
  },
  {
    name: "table: a row click selects, the context menu and the ellipsis menu offer the same actions and do not select",
    async run(page) {
      await setProps(page, { rows: [row("web", { namespace: "shop" })], without: ["onCreate"] });
      const r = page.locator('[role="row"][data-key="uid-web"]');
      await r.click();
      assert.deepEqual((await events(page)).map((e) => e[0]), ["onSelect"]);
      await setProps(page, { selectedKey: "uid-web" });
      assert.equal(await r.getAttribute("aria-selected"), "true");

      await r.click({ button: "right" });
      const [q] = await waitCalls(page, "resource_access", 1);
      assert.deepEqual(q.args, { query: { context: "ctx:1", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: "shop" } });
      await answer(page, q.id, DENY_DELETE);
      await page.waitForFunction(() => document.querySelector('[data-slot="row-menu"] [data-action="delete"]')?.hasAttribute("data-disabled"));
      const fromContext = await menuEntries(page);
      assert.deepEqual(fromContext, [
        ["Erklären", false, null, "default"],
        "---",
        ["Bearbeiten", false, null, "default"],
        ["Logs", false, null, "default"],
        ["Shell", false, null, "default"],
        ["Port weiterleiten…", false, null, "default"],
        "---",
        ["Löschen…", true, "Dir fehlt das Recht „delete pods\" in shop.", "default"],
      ]);
      await page.locator('[data-slot="row-menu"] [data-action="shell"]').click();
      await page.locator('[data-slot="row-menu"]').waitFor({ state: "detached" });
      assert.deepEqual((await events(page)).map((e) => e[0]), ["onSelect", "onShell"], "the menu click selected nothing");

      const button = page.getByRole("button", { name: "Aktionen für web" });
      await button.click();
      // The answer is cached: no second question.
      assert.equal((await calls(page, "resource_access")).length, 1);
      assert.deepEqual(await menuEntries(page), fromContext);
      const width = await page.locator('[data-slot="row-menu"]').evaluate((el) => el.getBoundingClientRect().width);
      assert.equal(width, 13 * 16);
      await page.locator('[data-slot="row-menu"] [data-action="edit"]').click();
      const ev = await events(page);
      assert.deepEqual(ev.map((e) => e[0]), ["onSelect", "onShell", "onEdit"]);
      assert.equal(ev[2][1].name, "web");
    },
  },
  {
    name: "table: row commands reach onCommand as command objects; a cordoned node offers Uncordon",
    async run(page) {
      await setProps(page, {
        kind: "Node",
        gvk: { group: "", version: "v1", kind: "Node" },
        showNamespace: false,
        rows: [row("n1", { namespace: null, columns: { scheduling: "cordoned" } })],
      });
      await page.getByRole("button", { name: "Aktionen für n1" }).click();
      const [q] = await waitCalls(page, "resource_access", 1);
      assert.equal(q.args.query.namespace, null);
      await answer(page, q.id, { ...DENY_DELETE, delete: true });
      const uncordon = page.locator('[data-slot="row-menu"] [data-action="cordon"]');
      assert.equal(await uncordon.textContent(), "Uncordon");
      await uncordon.click();
      await page.getByRole("button", { name: "Aktionen für n1" }).click();
      await page.locator('[data-slot="row-menu"] [data-action="delete"]').click();
      assert.deepEqual(
        (await events(page)).map((e) => e[1]),
        [
          { kind: "cordon", name: "n1", cordon: false },
          { kind: "delete", gvk: { group: "", version: "v1", kind: "Node" }, namespace: null, name: "n1" },
        ],
      );
    },
  },
  {
    name: "table: without a command or an edit handler rows have no actions",
    async run(page) {
      await setProps(page, { rows: [row("web")], without: ["onCommand", "onCreate"] });
      await page.locator('[role="row"][data-key]').first().waitFor();
      assert.equal(await page.getByRole("button", { name: "Aktionen für web" }).count(), 0);
      await page.locator('[role="row"][data-key]').first().click({ button: "right" });
      await page.waitForTimeout(100);
      assert.equal(await page.locator('[data-slot="row-menu"]').count(), 0);
    },
  },
  {
    name: "table: CSV export offers the suggested name, writes the header and the shown lines, and a cancel writes nothing",
    async run(page) {
      await setProps(page, {
        rows: [row("a,1", { namespace: "shop" }), row("=b", { namespace: "shop" }), row("c", { namespace: "other" }), row("d", { namespace: "shop" })],
      });
      await page.getByRole("textbox", { name: "Filtern" }).fill("shop");
      await page.getByRole("button", { name: "Aktionen für diese Tabelle" }).click();
      const exportItem = page.locator('[data-slot="table-menu"] [data-action="export"]');
      assert.equal(await exportItem.textContent(), "Als CSV exportieren (3)");
      await exportItem.click();
      const [save] = await waitCalls(page, "plugin:dialog|save", 1);
      assert.match(save.args.options.defaultPath, /^Pod-ctx-1-\d{8}-\d{4}\.csv$/);
      assert.deepEqual(save.args.options.filters, [{ name: "CSV", extensions: ["csv"] }]);
      await answer(page, save.id, "/home/u/pods.csv");
      const [write] = await waitCalls(page, "write_text_file", 1);
      assert.equal(write.args.path, "/home/u/pods.csv");
      const lines = write.args.contents.split("\r\n");
      assert.equal(lines[0], "Status,Name,Namespace,Bereit,Neustarts,OOM,QoS,Node,Alter,Grund");
      // Shown order: status, then name ("=" sorts before letters).
      assert.deepEqual(
        lines.slice(1).map((l) => l.replace(/,\d+[smhd],$/, "")),
        ["ok,'=b,shop,,,,,", 'ok,"a,1",shop,,,,,', "ok,d,shop,,,,,"],
      );
      await answer(page, write.id, null);
      await page.getByText("3 Zeilen exportiert.").waitFor();

      await page.getByRole("button", { name: "Aktionen für diese Tabelle" }).click();
      await page.locator('[data-slot="table-menu"] [data-action="export"]').click();
      const saves = await waitCalls(page, "plugin:dialog|save", 2);
      await answer(page, saves[1].id, null);
      await page.waitForTimeout(200);
      assert.equal((await calls(page, "write_text_file")).length, 1, "a cancelled dialog writes nothing");
    },
  },
  {
    name: "table: a failed write shows its text in an error toast; no shown row disables the export",
    async run(page) {
      await setProps(page, { rows: [row("a")] });
      await page.getByRole("button", { name: "Aktionen für diese Tabelle" }).click();
      await page.locator('[data-slot="table-menu"] [data-action="export"]').click();
      const [save] = await waitCalls(page, "plugin:dialog|save", 1);
      await answer(page, save.id, "/nope/x.csv");
      const [write] = await waitCalls(page, "write_text_file", 1);
      await page.evaluate((id) => window.tableHarness.fail(id, "Datei nicht schreibbar"), write.id);
      await page.getByText("Datei nicht schreibbar").waitFor();
      await page.getByRole("textbox", { name: "Filtern" }).fill("zzz");
      await page.getByRole("button", { name: "Aktionen für diese Tabelle" }).click();
      const item = page.locator('[data-slot="table-menu"] [data-action="export"]');
      assert.equal(await item.textContent(), "Als CSV exportieren (0)");
      assert.ok(await item.evaluate((el) => el.hasAttribute("data-disabled")));
    },
  },
  {
    name: "table: the new-object entry is disabled with the missing right when create is denied in full",
    async run(page) {
      await setProps(page, { rows: [row("a")], namespace: "shop", lang: "en" });
      const [q] = await waitCalls(page, "resource_access", 1);
      assert.deepEqual(q.args.query, { context: "ctx:1", gvk: { group: "", version: "v1", kind: "Pod" }, namespace: "shop" });
      await answer(page, q.id, DENY_DELETE);
      await page.getByRole("button", { name: "Actions for this table" }).click();
      const create = page.locator('[data-slot="table-menu"] [data-action="create"]');
      assert.equal(await create.textContent(), "New Pod…");
      await page.waitForFunction(() => document.querySelector('[data-slot="table-menu"] [data-action="create"]')?.hasAttribute("data-disabled"));
      assert.equal(await page.locator('[data-slot="table-menu"] [data-slot="disabled-hint"]').getAttribute("title"), "You lack the right to “create pods” in shop.");
    },
  },
  {
    name: "table: status indicator, error band and the empty bodies",
    async run(page) {
      await setProps(page, { rows: [], status: { state: "loading" } });
      const ind = page.locator('[data-slot="table-indicator"]');
      assert.equal(await ind.textContent(), "● lädt");
      await page.getByText("Lädt…").waitFor();
      await setProps(page, { status: { state: "degraded", message: "watch failed: EOF" }, error: "Abo fehlgeschlagen" });
      assert.equal(await ind.textContent(), "● Verbindung verloren — Wiederaufbau läuft");
      assert.equal(await ind.getAttribute("title"), "watch failed: EOF");
      assert.equal(await page.getByRole("alert").textContent(), "Abo fehlgeschlagen");
      await page.getByText("Keine Objekte").waitFor();
      await setProps(page, {
        status: { state: "forbidden", message: 'ingresses.networking.k8s.io is forbidden' },
        error: null,
        kind: "Ingress",
        gvk: { group: "networking.k8s.io", version: "v1", kind: "Ingress" },
      });
      assert.equal(await ind.textContent(), "● keine Berechtigung");
      await page.getByText("Du darfst Ingress hier nicht auflisten.").waitFor();
      await page.getByText("Dir fehlt das Recht „list ingresses\". Die Tabelle ist deshalb leer — nicht, weil es nichts gibt.").waitFor();
      const msg = page.getByText("ingresses.networking.k8s.io is forbidden");
      assert.match(await msg.evaluate((el) => getComputedStyle(el).fontFamily), /mono/i);
      // Not live before the first snapshot is in, and never once the lease is gone.
      await setProps(page, { status: { state: "ready" }, lease: "pending", rows: [row("a")] });
      assert.equal(await ind.textContent(), "● lädt");
      await setProps(page, { lease: "held" });
      assert.equal(await ind.textContent(), "● live");
      await setProps(page, { lease: "gone", error: "Subscription abgelaufen — Tab neu öffnen" });
      assert.equal(await ind.getAttribute("data-state"), "expired");
      assert.equal(await ind.textContent(), "● Subscription abgelaufen — Tab neu öffnen");
      assert.match(await ind.getAttribute("class"), /text-status-error/);
    },
  },
  {
    name: "table: cpu and memory cells with their tooltips, and sideways scrolling below the minimum width",
    async run(page) {
      await setProps(page, {
        width: 500,
        rows: [row("p", { namespace: "shop", columns: { cpuLimit: "1000", memRequest: String(64 * 1024 * 1024) } })],
        metrics: { "pod/shop/p": { cpuMillis: 950, memoryBytes: 128 * 1024 * 1024 } },
      });
      const cpu = page.locator('[role="row"][data-key] [data-tone]').first();
      await cpu.waitFor();
      assert.equal(await cpu.textContent(), "950m");
      assert.equal(await cpu.getAttribute("title"), "kein Request · Limit 1.0 Kerne · 95 % des Limits");
      assert.equal(await cpu.getAttribute("data-tone"), "error");
      const mem = page.locator('[role="row"][data-key] [data-tone]').nth(1);
      assert.equal(await mem.textContent(), "128 MiB");
      assert.equal(await mem.getAttribute("title"), "Request 64 MiB · kein Limit gesetzt");
      const body = page.locator('[data-slot="table-body"]');
      assert.ok(await body.evaluate((el) => el.scrollWidth > el.clientWidth), "the pane scrolls sideways");
    },
  },
];
