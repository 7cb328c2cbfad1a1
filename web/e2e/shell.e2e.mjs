// The shell tab against the real program in --serve and the local test
// cluster, whose node agent runs every exec as a real process in a PTY:
// typing and reading, resizing, the end of a shell and reconnecting, the
// container picker of a two-container pod, an image without a shell, a tab
// closed while its shell starts, and a disconnect. Tabs come from a saved
// layout, as after a restart; that they do not connect on their own is part
// of what is checked.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { cluster, needCluster } from "./cluster.mjs";
import { settleBridge, until } from "./root-fixtures.mjs";
import { openApp, pod, podSuite, restoreTabs, shellScreen, shellView, tabTitles, typeLine } from "./pod-tabs.mjs";

const NS = `e2e-shell-${process.pid}-${Date.now().toString(36)}`;
const BARE = `registry.example/e2e-bare-${process.pid}:1`;
const root = join(fileURLToPath(import.meta.url), "../../..");

const view = shellView;
const badge = (page) => view(page).locator('[data-slot="shell-status"]');
const screen = shellScreen;
const untilScreen = (page, pred, what) => until(async () => pred(await screen(page)), what, 20_000);
const untilBadge = (page, label) =>
  until(async () => (await badge(page).innerText()).trim() === label, `the badge "${label}"`, 20_000).catch(async (e) => {
    assert.equal((await badge(page).innerText()).trim(), label, e.message);
  });

const type = typeLine;

// "rows cols" as stty inside the shell prints it now; each call's output
// carries its own mark.
let marks = 0;
async function sttySize(page) {
  const mark = `S${++marks}`;
  await type(page, `echo ${mark}=$(stty size)=`);
  const found = await untilScreen(page, (s) => s.match(new RegExp(`${mark}=(\\d+) (\\d+)=`)), "the shell to print its size");
  return `${found[1]} ${found[2]}`;
}

describe("shell tab against the local test cluster", { skip: needCluster }, () => {
  const shellTab = (ids, name, extra = {}) => ({ kind: "shell", context: ids.admin, namespace: NS, pod: name, container: null, ...extra });

  const f = podSuite(
    NS,
    [
      pod(NS, "sh-one", [{ name: "main", image: "registry.example/app:1" }]),
      pod(NS, "sh-two", [
        { name: "a", image: "registry.example/app:1" },
        { name: "b", image: "registry.example/app:1" },
      ]),
      pod(NS, "sh-bare", [{ name: "main", image: BARE }]),
    ],
    { prepare: () => execFileSync(join(root, "tests/cluster/image"), [cluster.CLUSTER_DIR, BARE]) },
  );

  test("restored, connected, typed, resized, ended and reconnected", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-one")]);
      await untilScreen(
        page,
        (s) => s.includes("Sitzung nicht wiederhergestellt — die Shell endete mit der Anwendung.") && s.includes("Oben rechts auf „Verbinden“ für eine neue Sitzung."),
        "the two grey lines",
      );
      await untilBadge(page, "beendet");
      await settleBridge(page, bridge.sent);
      assert.equal(bridge.sent.filter((f) => f.cmd === "start_shell").length, 0, "a restored tab connects only on request");
      // One container: no picker.
      assert.equal(await view(page).getByLabel("Container").count(), 0);

      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await untilBadge(page, "verbunden");
      await type(page, "echo hi-$((6*7))");
      await untilScreen(page, (s) => s.includes("hi-42"), "the command's output");
      const start = bridge.sent.find((f) => f.cmd === "start_shell");
      assert.deepEqual(Object.keys(start.args.request), ["namespace", "pod", "container", "cols", "rows"]);
      assert.equal(start.args.request.container, "main");

      // Resizing the window resizes the terminal and the shell's PTY.
      const first = await sttySize(page);
      assert.equal(first, `${start.args.request.rows} ${start.args.request.cols}`);
      await page.setViewportSize({ width: 900, height: 500 });
      await until(() => bridge.sent.some((f) => f.cmd === "resize_shell"), "a resize_shell call");
      // The terminal may be fitted more than once while the page settles: the
      // shell's size follows the last resize.
      const second = await until(async () => {
        const size = await sttySize(page);
        const last = bridge.sent.filter((f) => f.cmd === "resize_shell").at(-1).args;
        return size === `${last.rows} ${last.cols}` ? size : null;
      }, "stty to report the size of the last resize", 30_000);
      assert.notEqual(second, first);

      await type(page, "exit");
      await untilScreen(page, (s) => s.includes("— Sitzung beendet —"), "the end line");
      await untilBadge(page, "beendet");
      await view(page).getByRole("button", { name: "Neu verbinden", exact: true }).click();
      await untilBadge(page, "verbunden");
      // A fresh terminal for the fresh shell.
      assert.doesNotMatch(await screen(page), /hi-42/);
      await type(page, "echo again-$((2+3))");
      await untilScreen(page, (s) => s.includes("again-5"), "the new shell's output");
      assert.equal(bridge.sent.filter((f) => f.cmd === "start_shell").length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("two containers: the picker appears, a pick restarts the shell there and names it in the title", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-two")]);
      const picker = view(page).getByLabel("Container");
      await picker.waitFor();
      assert.equal(await picker.inputValue(), "a");
      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await untilBadge(page, "verbunden");
      await type(page, "pwd");
      await untilScreen(page, (s) => /\/sh-two\/a\s*$/m.test(s), "the shell to run in container a");

      await picker.selectOption("b");
      await until(async () => (await tabTitles(page)).includes("Shell: sh-two · b · admin"), "the title with the container");
      await untilBadge(page, "verbunden");
      await type(page, "pwd");
      await untilScreen(page, (s) => /\/sh-two\/b\s*$/m.test(s), "the shell to run in container b");
      const starts = bridge.sent.filter((f) => f.cmd === "start_shell").map((f) => f.args.request.container);
      assert.deepEqual(starts, ["a", "b"]);
      // The shell of container a was stopped.
      const firstId = bridge.answerOf(bridge.sent.find((f) => f.cmd === "start_shell")).ok.session;
      await until(() => bridge.sent.some((f) => f.cmd === "stop_shell" && f.args.session === firstId), "a's shell to be stopped");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("an image without a shell: Fehler with the distroless hint as tooltip", async () => {
    const { page, errors, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-bare")]);
      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await untilBadge(page, "Fehler");
      assert.match(await badge(page).getAttribute("title"), /distroless/);
      await view(page).getByRole("button", { name: "Neu verbinden", exact: true }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("without the right to exec: Fehler with the API server's refusal", async () => {
    const { page, errors, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-one", { context: ids["no-exec"] })]);
      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await untilBadge(page, "Fehler");
      assert.equal(await badge(page).getAttribute("title"), "keine Berechtigung fuer exec in diesem Pod");
      await untilScreen(page, (s) => s.includes("keine Berechtigung fuer exec in diesem Pod"), "the refusal in the terminal");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a tab closed while start_shell runs leaves no shell behind", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-one")]);
      await untilBadge(page, "beendet");
      // The tab closes right after the page sent start_shell: its answer
      // cannot have arrived yet.
      await page.evaluate(() => {
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (data) {
          send.call(this, data);
          if (typeof data === "string" && data.includes('"cmd":"start_shell"')) {
            WebSocket.prototype.send = send;
            queueMicrotask(() => document.querySelector('[data-slot="workspace-tab"] [aria-label="Close"]').click());
          }
        };
      });
      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await until(async () => (await tabTitles(page)).length === 0, "the tab to close");
      const start = await until(() => bridge.sent.find((f) => f.cmd === "start_shell"), "start_shell");
      const answer = await until(() => bridge.answerOf(start), "the answer of start_shell");
      const id = answer.ok.session;
      await until(() => bridge.sent.some((f) => f.cmd === "stop_shell" && f.args.session === id), "stop_shell of the answered id");
      const stop = bridge.sent.find((f) => f.cmd === "stop_shell" && f.args.session === id);
      assert.ok(bridge.sent.indexOf(stop) > bridge.sent.indexOf(start));
      const left = await until(
        async () => {
          const r = await page.evaluate(([c, s]) => window.orvuIpc.commands.cluster.shellScrollback(c, s), [ids.admin, id]);
          return r === null ? "gone" : null;
        },
        "shell_scrollback of the stopped shell to answer null",
      );
      assert.equal(left, "gone");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a disconnect ends the shell, and the tab stays ended", async () => {
    const { page, errors, bridge, ids, close } = await openApp(f.browser, f.app.srv);
    try {
      await restoreTabs(page, f.app.srv.url, [shellTab(ids, "sh-one")]);
      await view(page).getByRole("button", { name: "Verbinden", exact: true }).click();
      await untilBadge(page, "verbunden");
      await page.evaluate((c) => window.orvuIpc.commands.cluster.disconnect(c), ids.admin);
      await untilScreen(page, (s) => s.includes("— Sitzung beendet —"), "the end line after the disconnect");
      await untilBadge(page, "beendet");
      await settleBridge(page, bridge.sent);
      assert.equal((await badge(page).innerText()).trim(), "beendet");
      assert.equal(bridge.sent.filter((f) => f.cmd === "start_shell").length, 1);
      await view(page).getByRole("button", { name: "Neu verbinden", exact: true }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
