// The log tab against the real program in --serve and the local test
// cluster, whose node agent serves container logs scripted with
// tests/cluster/logsrc: the 5,000-line cut, colours and the filter, the
// previous run, follow and wrap, a hidden tab, a tab closed while its stream
// starts, the container picker and a disconnect. Tabs come from a saved
// layout.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { needCluster } from "./cluster.mjs";
import { settleBridge, until } from "./root-fixtures.mjs";
import { logList, logsrc as appendLog, logView, openApp, pod, podSuite, restoreTabs, tabByTitle, tabTitles } from "./pod-tabs.mjs";

const NS = `e2e-logs-${process.pid}-${Date.now().toString(36)}`;
const E = "\x1b";

const logsrc = (pod, container, text, ...options) => appendLog(NS, pod, container, text, ...options);
const view = logView;
const list = logList;
const statusWord = (page) => view(page).locator('[data-slot="log-status"]').innerText().then((s) => s.trim());
const counter = (page) => view(page).locator('[data-slot="log-counter"]').innerText().then((s) => s.trim());
const held = (page) =>
  list(page).evaluate((el) => ({ count: Number(el.dataset.count), first: Number(el.dataset.firstSeq), last: Number(el.dataset.lastSeq) }));
const untilStatus = (page, word) =>
  until(async () => (await statusWord(page)) === `● ${word}`, `the status "● ${word}"`, 20_000).catch(async (e) => {
    assert.equal(await statusWord(page), `● ${word}`, e.message);
  });
const untilText = (page, text) => until(async () => (await list(page).innerText()).includes(text), `the line "${text}"`, 20_000);
const starts = (bridge) => bridge.sent.filter((f) => f.cmd === "start_logs");

describe("log tab against the local test cluster", { skip: needCluster }, () => {
  const logTab = (ids, name, extra = {}) => ({ kind: "logs", context: ids.admin, namespace: NS, pod: name, container: null, ...extra });

  const one = (name) => pod(NS, name, [{ name: "main", image: "registry.example/app:1" }]);
  const f = podSuite(NS, [
    one("lg-many"),
    one("lg-ansi"),
    one("lg-runs"),
    one("lg-other"),
    pod(NS, "lg-two", [
      { name: "a", image: "registry.example/app:1" },
      { name: "b", image: "registry.example/app:1" },
    ]),
  ]);

  test("6,000 lines into a running stream: the newest 5,000 are held", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      // The log opens (and reads "live") with its first line.
      logsrc("lg-many", "main", "line 1\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-many")]);
      await untilStatus(page, "live");
      await until(async () => (await held(page)).last === 1, "the first line");
      const request = starts(bridge)[0].args.request;
      assert.deepEqual(request, { namespace: NS, pod: "lg-many", container: "main", follow: true, tailLines: 1000, previous: false });
      logsrc("lg-many", "main", Array.from({ length: 5999 }, (_, i) => `line ${i + 2}\n`).join(""));
      await until(async () => (await held(page)).last === 6000, "seq 6000 to be held", 30_000);
      assert.deepEqual(await held(page), { count: 5000, first: 1001, last: 6000 });
      assert.equal(await counter(page), "5000 Zeilen");
      // Following: the last line is on screen.
      await until(() => list(page).locator('[data-seq="6000"]').isVisible(), "the last line in view");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("colours and the filter; follow and wrap do not restart; scrolling sets follow", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      const lines = [`${E}[1;31mERROR${E}[0m disk full`, "info: all well", `${E}[38;5;1mextended${E}[0m`, `${E}[2Kcursor`];
      for (let i = 0; i < 200; i++) lines.push(`filler ${i}`);
      logsrc("lg-ansi", "main", lines.join("\n") + "\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-ansi")]);
      await untilStatus(page, "live");
      await until(async () => (await held(page)).count === lines.length, "every line");
      const total = lines.length;

      const filter = view(page).getByLabel("Filter logs");
      assert.equal(await filter.getAttribute("placeholder"), "Filter…");
      await filter.fill("  Error ");
      await until(async () => (await counter(page)) === `1 von ${total} Zeilen`, "the filtered counter");
      const word = list(page).locator("span", { hasText: /^ERROR$/ });
      assert.deepEqual((await word.getAttribute("class")).split(" ").sort(), ["font-bold", "text-status-error"]);
      const style = await word.evaluate((el) => ({ weight: getComputedStyle(el).fontWeight, color: getComputedStyle(el).color }));
      assert.equal(style.weight, "700");
      const rest = list(page).locator("span", { hasText: "disk full" });
      assert.equal(await rest.getAttribute("class"), null);
      assert.notEqual(style.color, await rest.evaluate((el) => getComputedStyle(el).color));
      await filter.fill("extended");
      await until(async () => (await counter(page)) === `1 von ${total} Zeilen`, "the line of an ignored extended colour");
      assert.equal(await list(page).locator("span", { hasText: "extended" }).getAttribute("class"), null);
      await filter.fill("");
      await until(async () => (await counter(page)) === `${total} Zeilen`, "the whole counter");
      // Other escape sequences stay in the text.
      assert.ok((await held(page)).count === total);

      // Follow and wrap change nothing about the stream.
      const follow = view(page).getByRole("button", { name: "Follow the end" });
      const wrap = view(page).getByRole("button", { name: "Wrap lines" });
      assert.equal(await follow.getAttribute("aria-pressed"), "true");
      assert.equal(await wrap.getAttribute("aria-pressed"), "false");
      await wrap.click();
      await follow.click();
      await follow.click();
      await settleBridge(page, bridge.sent);
      assert.equal(starts(bridge).length, 1);
      assert.equal(bridge.sent.filter((f) => f.cmd === "stop_logs").length, 0);
      await wrap.click();

      // Scrolling up turns following off, back to the end on.
      await until(() => list(page).locator(`[data-seq="${total}"]`).isVisible(), "the end in view");
      await list(page).hover();
      await page.mouse.wheel(0, -2000);
      await until(async () => (await follow.getAttribute("aria-pressed")) === "false", "follow off after scrolling up");
      await page.mouse.wheel(0, 100000);
      await until(async () => (await follow.getAttribute("aria-pressed")) === "true", "follow on at the end again");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("previous run: restarts with cleared lines; without one the stream fails", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      logsrc("lg-runs", "main", "first run line\n");
      logsrc("lg-runs", "main", "second run line\n", "--restart");
      logsrc("lg-other", "main", "other line\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-runs"), logTab(ids, "lg-other")]);
      await untilStatus(page, "live");
      // lg-other has no previous run.
      await view(page).getByRole("button", { name: "previous run" }).click();
      await untilStatus(page, "Fehler");
      assert.notEqual(await view(page).locator('[data-slot="log-status"]').getAttribute("title"), null);

      await tabByTitle(page, "Logs: lg-runs").click();
      await untilText(page, "second run line");
      const before = starts(bridge).length;
      await view(page).getByRole("button", { name: "previous run" }).click();
      await untilText(page, "first run line");
      assert.doesNotMatch(await list(page).innerText(), /second run line/);
      assert.equal(await view(page).getByRole("button", { name: "previous run" }).getAttribute("aria-pressed"), "true");
      const again = starts(bridge).slice(before);
      assert.equal(again.length, 1);
      assert.equal(again[0].args.request.previous, true);
      // The old stream was stopped with its channel.
      const stops = bridge.sent.filter((f) => f.cmd === "stop_logs");
      assert.ok(stops.some((f) => typeof f.args.channel === "string" && f.args.channel.startsWith("__CHANNEL__:")));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("without the right to read logs: Fehler with the refusal as tooltip", async () => {
    const { page, errors, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      logsrc("lg-other", "main", "other line\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-other", { context: ids["no-exec"] })]);
      await untilStatus(page, "Fehler");
      assert.equal(await view(page).locator('[data-slot="log-status"]').getAttribute("title"), "keine Berechtigung, Logs dieses Pods zu lesen");
      assert.equal(await list(page).innerText(), "Keine Ausgabe");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a hidden tab gets no lines and reloads the ring when shown", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      logsrc("lg-two", "a", "from a\n");
      logsrc("lg-other", "main", "other line\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-two", { container: "a" }), logTab(ids, "lg-other")]);
      await untilStatus(page, "live");
      await tabByTitle(page, "Logs: lg-two").click();
      await untilStatus(page, "live");
      const start = starts(bridge).find((f) => f.args.request.pod === "lg-two");
      const session = bridge.answerOf(start).ok.session;
      await tabByTitle(page, "Logs: lg-other").click();
      await until(
        () => bridge.sent.some((f) => f.cmd === "set_logs_active" && f.args.session === session && f.args.active === false),
        "the hidden tab to tell the back end",
      );
      await until(() => bridge.answers.some((a) => a.id === bridge.sent.findLast((f) => f.cmd === "set_logs_active" && f.args.active === false).id), "its answer");
      const seen = bridge.channelOf(start).length;
      logsrc("lg-two", "a", "while hidden\n");
      // A stream of its own (with timestamps, so not joined) shows when the
      // agent served the line; the hidden tab's stream reads the same log.
      await page.evaluate(([c, ns]) => {
        window.probeLines = [];
        const ch = window.orvuIpc.newChannel();
        ch.onmessage = (m) => m.kind !== "status" && window.probeLines.push(...m.lines.map((l) => l.text));
        return window.orvuIpc.commands.cluster.startLogs(c, { namespace: ns, pod: "lg-two", container: "a", follow: true, timestamps: true }, ch);
      }, [ids.admin, NS]);
      await until(() => page.evaluate(() => window.probeLines.some((t) => t.endsWith("while hidden"))), "the probe stream to see the line");
      const whileHidden = bridge.channelOf(start).slice(seen);
      const shownAt = bridge.sent.length;
      await tabByTitle(page, "Logs: lg-two").click();
      await untilText(page, "while hidden");
      assert.deepEqual(whileHidden.filter((m) => m.kind === "lines"), [], "no lines message while hidden");
      const show = bridge.sent.slice(shownAt).find((f) => f.cmd === "set_logs_active" && f.args.session === session && f.args.active === true);
      assert.ok(show, "showing the tab asks for the ring");
      const ring = await until(() => bridge.answerOf(show), "the ring");
      assert.ok(Array.isArray(ring.ok));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("two containers: the picker restarts on the other and names it in the title", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      logsrc("lg-two", "a", "from a\n");
      logsrc("lg-two", "b", "from b\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-two")]);
      const picker = view(page).getByLabel("Container");
      await picker.waitFor();
      assert.equal(await picker.inputValue(), "a");
      await untilStatus(page, "live");
      await picker.selectOption("b");
      await until(async () => (await tabTitles(page)).includes("Logs: lg-two · b · admin"), "the title with the container");
      await untilText(page, "from b");
      assert.deepEqual(starts(bridge).map((f) => f.args.request.container), ["a", "b"]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a tab closed before start_logs answered stops the session on the answer", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      // Closes the tab right after the page sent start_logs: the answer
      // cannot have arrived yet.
      await page.context().addInitScript(() => {
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (data) {
          send.call(this, data);
          if (typeof data === "string" && data.includes('"cmd":"start_logs"')) {
            WebSocket.prototype.send = send;
            const closeTab = () => {
              const b = document.querySelector('[data-slot="workspace-tab"] [aria-label="Close"]');
              if (b) b.click();
              else requestAnimationFrame(closeTab);
            };
            queueMicrotask(closeTab);
          }
        };
      });
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-other")]);
      await until(async () => (await tabTitles(page)).length === 0, "the tab to close");
      const start = await until(() => starts(bridge)[0], "start_logs");
      const answer = await until(() => bridge.answerOf(start), "the answer of start_logs");
      await until(
        () => bridge.sent.some((f) => f.cmd === "stop_logs" && f.args.session === answer.ok.session),
        "stop_logs of the answered session",
      );
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a disconnect ends the stream: beendet, never live again", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      logsrc("lg-many", "main", "one more\n");
      await restoreTabs(page, f.app.srv.url, [logTab(ids, "lg-many")]);
      await untilStatus(page, "live");
      await page.evaluate((c) => window.orvuIpc.commands.cluster.disconnect(c), ids.admin);
      await untilStatus(page, "beendet");
      await settleBridge(page, bridge.sent);
      assert.equal(await statusWord(page), "● beendet");
      assert.equal(starts(bridge).length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
