// Browser checks of the shell and log tabs on the harness page podtabs.html,
// against a back end scripted through window.podHarness: a status message
// that beats the start answer, starts that fail, a container list that
// fails, a start answered after its session was torn down.
import assert from "node:assert/strict";

export const page = "podtabs.html";
export const ready = "#ready";
export const readyState = "attached";

const calls = (page, cmd) => page.evaluate((c) => window.podHarness.calls(c), cmd);
async function waitCalls(page, cmd, n) {
  await page.waitForFunction(([c, k]) => window.podHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return calls(page, cmd);
}
const setProps = (page, props) => page.evaluate((p) => window.podHarness.setProps(p), props);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.podHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.podHarness.fail(i, e), [id, err]);
const push = (page, channel, message) => page.evaluate(([c, m]) => window.podHarness.push(c, m), [channel, message]);
const text = (page, selector) => page.locator(selector).innerText().then((s) => s.trim());
const waitText = (page, selector, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent?.trim() === w, [selector, want], { timeout: 5000 });

const SHELL = { kind: "shell", context: "c1", namespace: "n", pod: "p", container: null };
const LOGS = { kind: "logs", context: "c1", namespace: "n", pod: "p", container: null };
const BADGE = '[data-slot="shell-status"]';
const STATUS = '[data-slot="log-status"]';

export const tests = [
  {
    name: "shell: it starts once the container list is known; a running status that beats the start answer stays; a torn-down start is stopped on its answer",
    async run(page) {
      await setProps(page, { tab: SHELL });
      const [list] = await waitCalls(page, "pod_containers", 1);
      // Without a named container the shell waits for the list and starts in its first.
      assert.equal((await calls(page, "start_shell")).length, 0);
      await answer(page, list.id, ["a", "main"]);
      const [first] = await waitCalls(page, "start_shell", 1);
      assert.equal(first.args.request.container, "a");
      await setProps(page, { tab: { ...SHELL, container: "main" } });
      const starts = await waitCalls(page, "start_shell", 2);
      const second = starts[1];
      assert.equal(second.args.request.container, "main");
      // The first session was torn down before its answer: stopped at once.
      await answer(page, first.id, { session: 4, status: { state: "connecting" } });
      const stops = await waitCalls(page, "stop_shell", 1);
      assert.deepEqual(stops[0].args, { context: "c1", session: 4 });
      await push(page, second.args.channel, { kind: "status", status: { state: "running" } });
      await waitText(page, BADGE, "verbunden");
      await answer(page, second.id, { session: 5, status: { state: "connecting" } });
      // Typing goes to the answered session.
      await page.locator(".xterm").click();
      await page.keyboard.type("ä");
      const writes = await waitCalls(page, "write_shell", 1);
      assert.deepEqual(writes[0].args, { context: "c1", session: 5, base64: "w6Q=" });
      assert.equal(await text(page, BADGE), "verbunden");
    },
  },
  {
    name: "shell: a failing start shows its text in red, Fehler with the text as tooltip, and Neu verbinden",
    async run(page) {
      await setProps(page, { tab: SHELL });
      const [list] = await waitCalls(page, "pod_containers", 1);
      await fail(page, list.id, "Pod p nicht lesbar");
      const [start] = await waitCalls(page, "start_shell", 1);
      // No list: no picker, and the API server's default container.
      assert.equal(start.args.request.container, null);
      assert.equal(await page.getByLabel("Container").count(), 0);
      await fail(page, start.id, "Verbindung verweigert");
      await waitText(page, BADGE, "Fehler");
      assert.equal(await page.locator(BADGE).getAttribute("title"), "Verbindung verweigert");
      await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("Verbindung verweigert"));
      const red = await page.locator(".xterm-rows span", { hasText: "Verbindung verweigert" }).first().getAttribute("class");
      assert.match(red ?? "", /xterm-fg-1\b/);
      await page.getByRole("button", { name: "Neu verbinden" }).click();
      await waitCalls(page, "start_shell", 2);
      await waitText(page, BADGE, "verbindet");
    },
  },
  {
    name: "shell: a restored tab writes its two lines, connects only on Verbinden",
    async run(page) {
      await setProps(page, { tab: SHELL, restored: true });
      const [list] = await waitCalls(page, "pod_containers", 1);
      await answer(page, list.id, ["a", "b"]);
      await page.getByLabel("Container").waitFor();
      assert.equal(await page.getByLabel("Container").inputValue(), "a");
      await waitText(page, BADGE, "beendet");
      await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("Sitzung nicht wiederhergestellt"));
      assert.equal((await calls(page, "start_shell")).length, 0);
      await page.getByRole("button", { name: "Verbinden", exact: true }).click();
      const [start] = await waitCalls(page, "start_shell", 1);
      assert.equal(start.args.request.container, "a");
      await page.getByLabel("Container").selectOption("b");
      const tabs = await page.evaluate(() => window.podHarness.tabs);
      assert.deepEqual(tabs.at(-1), { ...{ kind: "shell", context: "c1", namespace: "n", pod: "p" }, container: "b" });
    },
  },
  {
    name: "logs: a failing container list shows its text and starts no stream",
    async run(page) {
      await setProps(page, { tab: LOGS });
      const [list] = await waitCalls(page, "pod_containers", 1);
      await fail(page, list.id, "Pod p nicht lesbar");
      await waitText(page, '[role="alert"]', "Pod p nicht lesbar");
      assert.equal((await calls(page, "start_logs")).length, 0);
      assert.equal(await text(page, '[data-slot="log-list"]'), "Verbindet…");
      assert.equal(await text(page, STATUS), "● verbindet");
    },
  },
  {
    name: "logs: a failing start shows its text on the band and stays connecting; a refused stream shows Fehler",
    async run(page) {
      await setProps(page, { tab: LOGS });
      const [list] = await waitCalls(page, "pod_containers", 1);
      await answer(page, list.id, ["main"]);
      const [start] = await waitCalls(page, "start_logs", 1);
      assert.deepEqual(start.args.request, { namespace: "n", pod: "p", container: "main", follow: true, tailLines: 1000, previous: false });
      await fail(page, start.id, "Kontext nicht verbunden");
      await waitText(page, '[role="alert"]', "Kontext nicht verbunden");
      assert.equal(await text(page, STATUS), "● verbindet");
      assert.equal(await text(page, '[data-slot="log-list"]'), "Verbindet…");

      // A new run (previous) that the back end refuses.
      await page.getByRole("button", { name: "vorheriger Lauf" }).click();
      const [list2] = await waitCalls(page, "pod_containers", 2).then((l) => l.slice(1));
      await answer(page, list2.id, ["main"]);
      const [again] = await waitCalls(page, "start_logs", 2).then((l) => l.slice(1));
      assert.equal(again.args.request.previous, true);
      assert.equal(await page.locator('[role="alert"]').count(), 0);
      await answer(page, again.id, { session: 0, status: { state: "failed", message: "Zu viele Log-Streams" } });
      await waitText(page, STATUS, "● Fehler");
      assert.equal(await page.locator(STATUS).getAttribute("title"), "Zu viele Log-Streams");
      assert.equal(await text(page, '[data-slot="log-list"]'), "Keine Ausgabe");
    },
  },
  {
    name: "logs: a status beats the answer, batches and ring answers cross by seq, a key change stops the viewer",
    async run(page) {
      await setProps(page, { tab: LOGS });
      const [list] = await waitCalls(page, "pod_containers", 1);
      await answer(page, list.id, ["a", "b"]);
      const [start] = await waitCalls(page, "start_logs", 1);
      const ch = start.args.channel;
      await push(page, ch, { kind: "status", status: { state: "streaming" } });
      await answer(page, start.id, { session: 3, status: { state: "connecting" } });
      await waitText(page, STATUS, "● live");
      // Becoming known asks for the ring; its answer crosses a batch.
      const actives = await waitCalls(page, "set_logs_active", 1);
      await push(page, ch, { kind: "lines", lines: [1, 2, 3, 4].map((seq) => ({ seq, text: `l${seq}` })) });
      await answer(page, actives.at(-1).id, [1, 2, 3].map((seq) => ({ seq, text: `l${seq}` })));
      await push(page, ch, { kind: "lines", lines: [3, 4, 5].map((seq) => ({ seq, text: `l${seq}` })) });
      await waitText(page, '[data-slot="log-counter"]', "5 Zeilen");
      const seqs = await page.$$eval("[data-seq]", (els) => els.map((e) => Number(e.dataset.seq)));
      assert.deepEqual(seqs, [1, 2, 3, 4, 5]);
      await page.getByLabel("Container").selectOption("b");
      const stops = await waitCalls(page, "stop_logs", 1);
      assert.deepEqual(stops[0].args, { context: "c1", session: 3, channel: ch });
    },
  },
];
