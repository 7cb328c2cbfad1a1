// Browser checks of the live-data pieces on the harness page live.html: the
// subscription hook, the namespace filter with its picker and the resource
// tree, each against a back end the check scripts through window.liveHarness
// (the page's real bridge and command wrappers over a scripted transport).
import assert from "node:assert/strict";

export const ready = "#ready";
export const readyState = "attached";

const calls = (page, cmd) => page.evaluate((c) => window.liveHarness.calls(c), cmd);

// Waits until `cmd` was called at least n times; answers the calls.
async function waitCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.liveHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return calls(page, cmd);
}

const setProps = (page, props) => page.evaluate((p) => window.liveHarness.setProps(p), props);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.liveHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.liveHarness.fail(i, e), [id, err]);
const push = (page, channel, message) => page.evaluate(([c, m]) => window.liveHarness.push(c, m), [channel, message]);

const row = (key, namespace = "default") => ({
  key,
  name: key,
  namespace,
  createdAt: null,
  status: "ok",
  reason: null,
  columns: {},
});

const PODS = { context: "c1", gvk: { group: "", version: "v1", kind: "Pod" }, scope: { kind: "allNamespaces" } };
const NAMESPACES = { context: "c1", gvk: { group: "", version: "v1", kind: "Namespace" }, scope: { kind: "allNamespaces" } };

async function rowNames(page) {
  return page.$$eval("#rows li", (els) => els.map((e) => e.textContent));
}

async function waitRows(page, names) {
  await page.waitForFunction((n) => JSON.stringify([...document.querySelectorAll("#rows li")].map((e) => e.textContent)) === JSON.stringify(n), names, {
    timeout: 5000,
  });
}

async function resolveColor(page, css) {
  return page.evaluate((value) => {
    const el = document.createElement("div");
    el.style.color = value;
    document.body.append(el);
    const out = getComputedStyle(el).color;
    el.remove();
    return out;
  }, css);
}

const cs = (locator, prop) => locator.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), prop);

async function tooltipOf(page, locator) {
  await locator.hover();
  const tip = page.getByRole("tooltip");
  await tip.waitFor({ state: "attached", timeout: 5000 });
  const text = await tip.textContent();
  // Away from the trigger, and on until the tooltip noticed that the pointer
  // also left the grace area between trigger and tooltip.
  for (let i = 0; (await tip.count()) > 0; i++) {
    assert.ok(i < 100, "the tooltip did not close");
    await page.mouse.move(1200 - (i % 2) * 10, 790);
    await page.waitForTimeout(50);
  }
  return text;
}

const entry = (page, key) => page.locator(`[data-entry="${key}"]`);

const DISCOVERY = [
  { group: "", version: "v1", kind: "Pod", plural: "pods", namespaced: true },
  { group: "zeta.example.com", version: "v1", kind: "Zebra", plural: "zebras", namespaced: true },
  { group: "networking.k8s.io", version: "v1", kind: "NetworkPolicy", plural: "networkpolicies", namespaced: true },
  { group: "policy", version: "v1", kind: "PodDisruptionBudget", plural: "poddisruptionbudgets", namespaced: true },
  { group: "alpha.example.com", version: "v1", kind: "Widget", plural: "widgets", namespaced: true },
  { group: "alpha.example.com", version: "v1beta1", kind: "Widget", plural: "widgets", namespaced: true },
  { group: "alpha.example.com", version: "v1", kind: "Gadget", plural: "gadgetry", namespaced: false },
];

export const tests = [
  {
    name: "tab visibility follows the panel; without one it is visible; a replaced panel is no longer listened to",
    page: "live.html?scene=visible",
    async run(page) {
      const text = () => page.textContent("#visible");
      assert.equal(await text(), "true");
      await page.evaluate(() => {
        window.first = window.makePanel(false);
        window.liveHarness.setProps({ panel: window.first });
      });
      await page.waitForFunction(() => document.querySelector("#visible").textContent === "false");
      await page.evaluate(() => window.first.show(true));
      await page.waitForFunction(() => document.querySelector("#visible").textContent === "true");
      await page.evaluate(() => window.first.show(false));
      await page.waitForFunction(() => document.querySelector("#visible").textContent === "false");
      await page.evaluate(() => {
        window.second = window.makePanel(true);
        window.liveHarness.setProps({ panel: window.second });
      });
      await page.waitForFunction(() => document.querySelector("#visible").textContent === "true");
      // The old panel's listener goes in the effect's cleanup, which may run
      // after the new text is drawn.
      await page.waitForFunction(() => window.first.listeners() === 0, null, { timeout: 5000 });
      await page.evaluate(() => window.first.show(false));
      assert.equal(await text(), "true");
      await page.evaluate(() => window.liveHarness.setProps({ panel: null }));
      await page.waitForFunction(() => window.second.listeners() === 0, null, { timeout: 5000 });
      assert.equal(await text(), "true");
    },
  },
  {
    name: "subscription: a new object of the same target keeps it; another namespace ends it; unmounting gives the lease back",
    page: "live.html?scene=subscription",
    async run(page) {
      await setProps(page, { target: PODS });
      const [first] = await waitCalls(page, "subscribe", 1);
      assert.deepEqual(first.args.target, PODS);
      await answer(page, first.id, { lease: 11, snapshot: [row("a"), row("b")], status: { state: "ready" } });
      await waitRows(page, ["a", "b"]);
      const renders = await page.evaluate(() => window.liveHarness.renders);
      await setProps(page, { target: structuredClone(PODS), unrelated: 1 });
      await page.waitForFunction((r) => window.liveHarness.renders > r, renders);
      assert.equal((await calls(page, "subscribe")).length, 1);
      assert.equal((await calls(page, "unsubscribe")).length, 0);
      assert.deepEqual(await rowNames(page), ["a", "b"]);

      const inTeam = { ...PODS, scope: { kind: "namespace", namespace: "team-a" } };
      await setProps(page, { target: inTeam });
      const subs = await waitCalls(page, "subscribe", 2);
      assert.deepEqual(subs[1].args.target, inTeam);
      assert.deepEqual((await calls(page, "unsubscribe")).map((c) => c.args), [{ context: "c1", lease: 11 }]);
      await waitRows(page, []);
      assert.equal(await page.textContent("#status"), '{"state":"loading"}');
      await answer(page, subs[1].id, { lease: 12, snapshot: [row("c", "team-a")], status: { state: "ready" } });
      await waitRows(page, ["c"]);
      await setProps(page, { unmounted: true });
      await page.waitForFunction(() => window.liveHarness.calls("unsubscribe").length === 2);
      assert.deepEqual((await calls(page, "unsubscribe"))[1].args, { context: "c1", lease: 12 });
    },
  },
  {
    name: "subscription: hidden while rows change, shown again: one snapshot; status applies while hidden; a late answer is given back",
    page: "live.html?scene=subscription",
    async run(page) {
      await setProps(page, { target: PODS, active: true });
      const [sub] = await waitCalls(page, "subscribe", 1);
      await answer(page, sub.id, { lease: 3, snapshot: [row("a")], status: { state: "ready" } });
      await waitRows(page, ["a"]);
      await setProps(page, { active: false });
      await page.waitForSelector('#subscription[data-active="false"]', { state: "attached" });
      await push(page, sub.args.channel, { kind: "rows", events: [{ type: "applied", row: row("b") }] });
      await push(page, sub.args.channel, { kind: "status", status: { state: "degraded", message: "cut off" } });
      await page.waitForFunction(() => document.querySelector("#status").textContent.includes("degraded"));
      assert.deepEqual(await rowNames(page), ["a"]);
      assert.equal((await calls(page, "snapshot")).length, 0);
      await setProps(page, { active: true });
      const [snap] = await waitCalls(page, "snapshot", 1);
      assert.deepEqual(snap.args, { target: PODS });
      await answer(page, snap.id, [row("a"), row("b")]);
      await waitRows(page, ["a", "b"]);
      // Live again: messages apply at once.
      await push(page, sub.args.channel, { kind: "rows", events: [{ type: "deleted", key: "a" }] });
      await waitRows(page, ["b"]);

      // A target that goes away ends its subscription but keeps what it showed.
      await setProps(page, { target: null });
      await page.waitForFunction(() => window.liveHarness.calls("unsubscribe").length === 1);
      assert.deepEqual(await rowNames(page), ["b"]);

      // Subscribe again and leave before the answer: exactly one unsubscribe
      // with the lease of that answer.
      await setProps(page, { target: { ...PODS, context: "c2" } });
      const subs = await waitCalls(page, "subscribe", 2);
      await setProps(page, { target: null });
      await answer(page, subs[1].id, { lease: 77, snapshot: [row("late")], status: { state: "ready" } });
      await page.waitForFunction(() => window.liveHarness.calls("unsubscribe").length === 2);
      assert.deepEqual((await calls(page, "unsubscribe"))[1].args, { context: "c2", lease: 77 });
      assert.equal((await calls(page, "snapshot")).length, 1);
    },
  },
  {
    name: "subscription: a failed subscribe shows the back end's text",
    page: "live.html?scene=subscription",
    async run(page) {
      await setProps(page, { target: PODS });
      const [sub] = await waitCalls(page, "subscribe", 1);
      await fail(page, sub.id, "Verbindung abgelehnt");
      await page.waitForFunction(() => document.querySelector("#error").textContent === "Verbindung abgelehnt");
      assert.equal(await page.textContent("#status"), '{"state":"loading"}');
    },
  },
  {
    name: "namespace picker: label, search, toggling in order, all, reset, and the stored filter across a reload",
    page: "live.html?scene=picker",
    async run(page) {
      await page.evaluate(() => localStorage.clear());
      await setProps(page, { context: "c1" });
      const [sub] = await waitCalls(page, "subscribe", 1);
      assert.deepEqual(sub.args.target, NAMESPACES);
      await answer(page, sub.id, {
        lease: 1,
        snapshot: ["team-b", "default", "kube-system", "Alpha"].map((n) => row(n, null)),
        status: { state: "ready" },
      });
      const trigger = page.getByRole("combobox", { name: "Namespace-Filter" });
      await trigger.waitFor();
      assert.equal((await trigger.textContent()).trim(), "Alle Namespaces");
      assert.equal(await cs(trigger, "color"), await resolveColor(page, "var(--color-muted-foreground)"));
      assert.equal(await cs(trigger, "max-width"), "256px");
      assert.equal(await page.getByTitle("Filter zurücksetzen").count(), 0);

      await trigger.click();
      const popover = page.locator("[data-slot=popover-content]");
      await popover.waitFor();
      assert.equal((await popover.boundingBox()).width, 256);
      const triggerBox = await trigger.boundingBox();
      assert.ok(Math.abs((await popover.boundingBox()).x - triggerBox.x) < 1, "aligned to the start");
      assert.equal(await page.getByPlaceholder("Namespace suchen…").count(), 1);
      const items = popover.locator("[cmdk-item]");
      assert.deepEqual(await items.allTextContents(), ["Alle Namespaces", "Alpha", "default", "kube-system", "team-b"]);
      assert.equal(await items.nth(0).getAttribute("data-value"), "__alle__");
      const checked = () => popover.locator("[cmdk-item]:has(svg[data-checked])").allTextContents();
      assert.deepEqual(await checked(), ["Alle Namespaces"]);

      await items.filter({ hasText: "team-b" }).click();
      await items.filter({ hasText: "default" }).click();
      assert.ok(await popover.isVisible(), "the popover stays open after a choice");
      assert.equal(await page.textContent("#selection"), '["team-b","default"]');
      assert.equal((await trigger.textContent()).trim(), "2 Namespaces");
      assert.deepEqual(await checked(), ["default", "team-b"]);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("orvu.namespaceFilters"))), { c1: ["team-b", "default"] });
      assert.equal(await cs(trigger, "color"), await resolveColor(page, "var(--color-foreground)"));
      await items.filter({ hasText: "team-b" }).click();
      assert.equal(await page.textContent("#selection"), '["default"]');
      assert.equal((await trigger.textContent()).trim(), "default");

      await page.getByPlaceholder("Namespace suchen…").fill("zzz");
      await popover.getByText("Keine Treffer").waitFor();
      await page.getByPlaceholder("Namespace suchen…").fill("kube");
      await items.filter({ hasText: "kube-system" }).click();
      assert.equal(await page.textContent("#selection"), '["default","kube-system"]');
      await page.getByPlaceholder("Namespace suchen…").fill("");
      await items.filter({ hasText: "Alle Namespaces" }).click();
      assert.equal(await page.textContent("#selection"), "[]");
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("orvu.namespaceFilters"))), {});

      await items.filter({ hasText: "Alpha" }).click();
      await page.keyboard.press("Escape");
      await popover.waitFor({ state: "detached" });
      const reset = page.getByTitle("Filter zurücksetzen");
      await reset.click();
      assert.equal(await page.textContent("#selection"), "[]");
      assert.equal(await reset.count(), 0);

      // The choice survives a reload; an unreadable stored value starts empty.
      await trigger.click();
      await items.filter({ hasText: "kube-system" }).click();
      await page.reload();
      await page.waitForSelector("#ready", { state: "attached" });
      await setProps(page, { context: "c1" });
      await page.waitForFunction(() => document.querySelector("#selection").textContent === '["kube-system"]');
      await page.evaluate(() => localStorage.setItem("orvu.namespaceFilters", "{broken"));
      await page.reload();
      await page.waitForSelector("#ready", { state: "attached" });
      await setProps(page, { context: "c1" });
      assert.equal(await page.textContent("#selection"), "[]");
    },
  },
  {
    name: "namespace picker: forbidden Namespaces offer the namespaces of the shown rows; English texts; the label stays German",
    page: "live.html?scene=picker",
    async run(page) {
      await setProps(page, {
        context: "c1",
        lang: "en",
        fallbackRows: [row("p1", "team-b"), row("p2", "team-a"), row("p3", "team-b"), row("n1", null)],
      });
      const [sub] = await waitCalls(page, "subscribe", 1);
      await answer(page, sub.id, { lease: 1, snapshot: [], status: { state: "forbidden", message: "forbidden" } });
      const trigger = page.getByRole("combobox", { name: "Namespace filter" });
      assert.equal((await trigger.textContent()).trim(), "Alle Namespaces");
      await trigger.click();
      const items = page.locator("[data-slot=popover-content] [cmdk-item]");
      await items.first().waitFor();
      await page.waitForFunction(() => document.querySelectorAll("[data-slot=popover-content] [cmdk-item]").length === 3);
      assert.deepEqual(await items.allTextContents(), ["All namespaces", "team-a", "team-b"]);
      assert.equal(await page.getByPlaceholder("Search namespace…").count(), 1);
      await items.filter({ hasText: "team-a" }).click();
      await items.filter({ hasText: "team-b" }).click();
      assert.equal((await trigger.textContent()).trim(), "2 Namespaces");
      assert.equal(await page.getByTitle("Reset filter").count(), 1);
    },
  },
  {
    name: "resource tree: six built-in groups open in order, the overview item, labels, hints and clicks",
    page: "live.html?scene=sidebar",
    async run(page) {
      const tree = page.getByRole("navigation", { name: "Ressourcen" });
      await tree.waitFor();
      const headings = await page.locator("[data-group-toggle]").allTextContents();
      assert.deepEqual(headings, ["Cluster", "Workloads", "Konfiguration", "Netzwerk", "Zugriff", "Speicher"]);
      assert.equal(await page.locator("[data-group-toggle]").nth(4).getAttribute("title"), "Zugriff");
      for (const t of await page.locator("[data-group-toggle]").all()) assert.equal(await t.getAttribute("aria-expanded"), "true");
      const labels = await page.locator("[data-entry]").allTextContents();
      assert.deepEqual(labels, [
        "Übersicht",
        "Nodes", "Namespaces", "Events",
        "Pods", "Deployments", "StatefulSets", "DaemonSets", "ReplicaSets", "Jobs", "CronJobs",
        "ConfigMaps", "Secrets",
        "Services", "Ingresses",
        "ServiceAccounts", "Roles", "RoleBindings", "ClusterRoles", "ClusterRoleBindings",
        "PVCs", "PVs", "StorageClasses",
      ]);
      assert.equal(await tooltipOf(page, entry(page, "/v1/Pod")), "Pods — Cmd/Ctrl- oder Mittelklick öffnet einen neuen Tab");
      await setProps(page, { lang: "en" });
      await page.getByRole("navigation", { name: "Resources" }).waitFor();
      assert.equal(await tooltipOf(page, entry(page, "apps/v1/Deployment")), "Deployments — Cmd/Ctrl- oder Mittelklick öffnet einen neuen Tab");
      assert.deepEqual((await page.locator("[data-group-toggle]").allTextContents()).slice(2, 4), ["Configuration", "Network"]);

      await entry(page, "/v1/Pod").click();
      await entry(page, "/v1/Pod").click({ modifiers: ["Control"] });
      await entry(page, "apps/v1/Deployment").click({ modifiers: ["Meta"] });
      await entry(page, "batch/v1/Job").click({ button: "middle" });
      await entry(page, "overview").click();
      await entry(page, "overview").click({ button: "middle" });
      await entry(page, "overview").click({ modifiers: ["Control"] });
      assert.deepEqual(await page.evaluate(() => window.liveHarness.opened), [
        { kind: "Pod", group: "", version: "v1", newTab: false },
        { kind: "Pod", group: "", version: "v1", newTab: true },
        { kind: "Deployment", group: "apps", version: "v1", newTab: true },
        { kind: "Job", group: "batch", version: "v1", newTab: true },
        { overview: true, newTab: false },
        { overview: true, newTab: true },
        { overview: true, newTab: true },
      ]);

      // The active marker.
      const active = () => page.locator("[data-entry][data-active=true]").evaluateAll((els) => els.map((e) => e.dataset.entry));
      assert.deepEqual(await active(), []);
      await setProps(page, { activeGvk: "/v1/Pod" });
      await page.waitForFunction(() => document.querySelector('[data-entry="/v1/Pod"]').dataset.active === "true");
      assert.deepEqual(await active(), ["/v1/Pod"]);
      await setProps(page, { activeGvk: "overview" });
      await page.waitForFunction(() => document.querySelector('[data-entry="overview"]').dataset.active === "true");
      assert.deepEqual(await active(), ["overview"]);

      // Collapsing a built-in group hides its entries.
      await page.locator("[data-group-toggle]", { hasText: "Workloads" }).click();
      await entry(page, "/v1/Pod").waitFor({ state: "hidden" });
    },
  },
  {
    name: "resource tree: without a context it is dimmed, ignores the pointer and has no overview item",
    page: "live.html?scene=sidebar",
    async run(page) {
      await setProps(page, { disabled: true, withOverview: false });
      const tree = page.locator("[data-slot=resource-tree]");
      await page.waitForFunction(() => document.querySelector("[data-slot=resource-tree]").getAttribute("aria-disabled") === "true");
      assert.equal(await cs(tree, "opacity"), "0.4");
      assert.equal(await cs(tree, "pointer-events"), "none");
      assert.equal(await entry(page, "overview").count(), 0);
      assert.equal(await page.locator("[data-group-toggle]").count(), 6);
      await entry(page, "/v1/Pod").click({ force: true });
      await entry(page, "/v1/Pod").click({ force: true, button: "middle" });
      await entry(page, "/v1/Pod").press("Enter");
      assert.deepEqual(await page.evaluate(() => window.liveHarness.opened), []);
      assert.equal((await calls(page, "listable")).length, 0, "no context, no question");
    },
  },
  {
    name: "resource tree: custom groups sorted and collapsed with a turning chevron; Kubernetes' own groups absent",
    page: "live.html?scene=sidebar",
    async run(page) {
      await setProps(page, { apiResources: DISCOVERY });
      const triggers = page.locator("[data-group-toggle]");
      await page.waitForFunction(() => document.querySelectorAll("[data-group-toggle]").length === 8);
      assert.deepEqual((await triggers.allTextContents()).slice(6), ["alpha.example.com", "zeta.example.com"]);
      const alpha = triggers.nth(6);
      assert.equal(await alpha.getAttribute("aria-expanded"), "false");
      assert.equal(await entry(page, "alpha.example.com/v1/Widget").count(), 0);
      const chevron = alpha.locator("svg");
      assert.equal(await cs(chevron, "rotate"), "none");
      await alpha.click();
      await entry(page, "alpha.example.com/v1/Widget").waitFor();
      // A quarter turn once open (after its transition).
      await page.waitForFunction(
        () => getComputedStyle(document.querySelectorAll("[data-group-toggle]")[6].querySelector("svg")).rotate === "90deg",
      );
      assert.equal(await cs(triggers.nth(0).locator("svg"), "rotate"), "90deg", "an open built-in group's chevron");
      const inAlpha = page.locator('[data-group="alpha.example.com"] [data-entry]');
      assert.deepEqual(await inAlpha.allTextContents(), ["Widget", "Widget", "Gadget"]);
      assert.deepEqual(await inAlpha.evaluateAll((els) => els.map((e) => e.dataset.entry)), [
        "alpha.example.com/v1/Widget",
        "alpha.example.com/v1beta1/Widget",
        "alpha.example.com/v1/Gadget",
      ]);
      for (const gone of ["networking.k8s.io/v1/NetworkPolicy", "policy/v1/PodDisruptionBudget"])
        assert.equal(await entry(page, gone).count(), 0, gone);
      assert.equal(await entry(page, "/v1/Pod").count(), 1, "a built-in kind is listed once");
      await entry(page, "alpha.example.com/v1beta1/Widget").click();
      assert.deepEqual(await page.evaluate(() => window.liveHarness.opened), [
        { kind: "Widget", group: "alpha.example.com", version: "v1beta1", newTab: false },
      ]);
    },
  },
  {
    name: "resource tree: kinds the user may not list are muted with the missing right, per namespace; stale and failed answers change nothing",
    page: "live.html?scene=sidebar",
    async run(page) {
      await setProps(page, { context: "c1", apiResources: DISCOVERY });
      // Asked once the custom groups are in, with every kind in tree order.
      const asked = await page.waitForFunction(() => {
        const c = window.liveHarness.calls("listable");
        const last = c[c.length - 1];
        return last && last.args.query.gvks.length === 26 ? c : null;
      }).then((h) => h.jsonValue());
      const q = asked[asked.length - 1];
      assert.equal(q.args.query.context, "c1");
      assert.equal(q.args.query.namespace, null);
      const keys = q.args.query.gvks.map((g) => `${g.group}/${g.version}/${g.kind}`);
      assert.deepEqual(keys.slice(0, 4), ["/v1/Node", "/v1/Namespace", "/v1/Event", "/v1/Pod"]);
      assert.deepEqual(keys.slice(22), [
        "alpha.example.com/v1/Widget",
        "alpha.example.com/v1beta1/Widget",
        "alpha.example.com/v1/Gadget",
        "zeta.example.com/v1/Zebra",
      ]);
      await answer(page, q.id, { "/v1/Secret": false, "/v1/Pod": true, "alpha.example.com/v1/Gadget": false });
      await page.waitForFunction(() => document.querySelector('[data-entry="/v1/Secret"]').dataset.unlistable === "true");
      const secrets = entry(page, "/v1/Secret");
      assert.equal(await cs(secrets, "opacity"), "0.5");
      assert.equal(await cs(secrets, "color"), await resolveColor(page, "var(--color-muted-foreground)"));
      assert.equal(await entry(page, "/v1/Pod").getAttribute("data-unlistable"), null);
      assert.equal(await tooltipOf(page, secrets), "Dir fehlt das Recht „list secrets\" im Cluster.");
      await page.locator("[data-group-toggle]", { hasText: "alpha.example.com" }).click();
      assert.equal(await tooltipOf(page, entry(page, "alpha.example.com/v1/Gadget")), "Dir fehlt das Recht „list gadgetry\" im Cluster.");
      await secrets.click();
      assert.deepEqual(await page.evaluate(() => window.liveHarness.opened), [{ kind: "Secret", group: "", version: "v1", newTab: false }]);

      // One namespace: asked with it. Answers of an earlier question are dropped.
      const before = (await calls(page, "listable")).length;
      await setProps(page, { namespace: "team-a" });
      const [qa] = (await waitCalls(page, "listable", before + 1)).slice(before);
      assert.equal(qa.args.query.namespace, "team-a");
      await setProps(page, { namespace: "team-b" });
      const [qb] = (await waitCalls(page, "listable", before + 2)).slice(before + 1);
      assert.equal(qb.args.query.namespace, "team-b");
      await answer(page, qb.id, { "/v1/ConfigMap": false });
      await page.waitForFunction(() => document.querySelector('[data-entry="/v1/ConfigMap"]').dataset.unlistable === "true");
      await answer(page, qa.id, { "/v1/Pod": false });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.equal(await entry(page, "/v1/Pod").getAttribute("data-unlistable"), null, "a stale answer was dropped");
      assert.equal(await entry(page, "/v1/Secret").getAttribute("data-unlistable"), null);
      await setProps(page, { lang: "en" });
      await page.getByRole("navigation", { name: "Resources" }).waitFor();
      assert.equal(await tooltipOf(page, entry(page, "/v1/ConfigMap")), "You lack the right to “list configmaps” in team-b.");

      // A failed question marks nothing.
      await setProps(page, { namespace: null });
      const all = await calls(page, "listable");
      await fail(page, all[all.length - 1].id, "the cluster is unreachable");
      await page.waitForFunction(() => document.querySelectorAll("[data-unlistable]").length === 0);
    },
  },
];
