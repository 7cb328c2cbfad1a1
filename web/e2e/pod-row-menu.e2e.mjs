// A Pod row's menu in the program's own page against the real program in
// --serve and the local test cluster: Logs opens a log tab of that pod that
// shows its lines, Shell a shell tab that runs what is typed, and the forward
// entry the forward dialog on that pod with its declared port. Each entry is
// chosen from the context menu and from the row's drop-down.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { needCluster } from "./cluster.mjs";
import { entry, rowOf, shown, slot } from "./page-parts.mjs";
import { until } from "./root-fixtures.mjs";
import { logList, logsrc, openApp, pod, podSuite, shellScreen, shellView, tabByTitle, tabTitles, typeLine } from "./pod-tabs.mjs";

const NS = `e2e-rowmenu-${process.pid}-${Date.now().toString(36)}`;
const POD = "rm-web";

// The two ways to a row's menu.
const MENUS = [
  ["context", (page) => rowOf(page, POD).click({ button: "right" })],
  ["dropdown", (page) => rowOf(page, POD).locator('[data-slot="row-actions"]').click()],
];

// Opens the row's menu the given way and picks the entry `action`.
async function choose(page, [how, open], action) {
  await open(page);
  const menu = slot(page, "row-menu");
  await shown(menu, `the row's ${how} menu`);
  assert.equal(await menu.getAttribute("data-menu"), how);
  await menu.locator(`[data-action="${action}"]`).click();
  await shown(menu, `the ${how} menu to close`, "detached");
}

// The page with the Pods list of the test's namespace open.
async function openPods(f) {
  const app = await openApp(f.browser, f.app.srv, { namespace: NS });
  await entry(app.page, "/v1/Pod").click();
  await shown(rowOf(app.page, POD), "the Pod row");
  return app;
}

// Picks `action` from each of the row's menus: each time the tab `title`
// opens, `check(how, n)` looks into it (n counts the menus), and the tab is
// closed again, which brings the list back to the front.
async function eachMenuOpens(page, action, title, check) {
  for (const [n, menu] of MENUS.entries()) {
    await choose(page, menu, action);
    await until(async () => (await tabTitles(page)).includes(title), `the tab "${title}" from the ${menu[0]} menu`, 20_000);
    await check(menu[0], n);
    await tabByTitle(page, title).locator('[aria-label="Close"]').click();
    await until(async () => !(await tabTitles(page)).includes(title), `the tab "${title}" to close`);
    await shown(rowOf(page, POD), "the Pod row again");
  }
}

describe("a Pod row's menu opens its log tab, shell tab and forward dialog", { skip: needCluster }, () => {
  const f = podSuite(NS, [pod(NS, POD, [{ name: "main", image: "registry.example/app:1", ports: [{ name: "http", containerPort: 8080 }] }])]);

  // [entry, the tab's title, the call that starts its stream, what the tab must show]
  const TABS = [
    [
      "logs",
      `Logs: ${POD} · admin`,
      "start_logs",
      async (page, how) => {
        // Written after the tab opened: the tab follows the log.
        const line = `from the ${how} menu`;
        logsrc(NS, POD, "main", `${line}\n`);
        await until(async () => (await logList(page).innerText()).includes(line), `the line "${line}"`, 20_000);
      },
    ],
    [
      "shell",
      `Shell: ${POD} · admin`,
      "start_shell",
      async (page, how, n) => {
        const badge = shellView(page).locator('[data-slot="shell-status"]');
        await until(async () => (await badge.innerText()).trim() === "verbunden", "the badge verbunden", 20_000);
        // The node agent runs the shell in the container's own directory.
        await typeLine(page, `echo ${how}-$((${n} + 40)) $PWD`);
        const output = new RegExp(`${how}-${n + 40} \\S*/${POD}/main`);
        await until(async () => output.test(await shellScreen(page)), "the command's output", 20_000);
      },
    ],
  ];
  for (const [action, title, call, check] of TABS)
    test(`${action}: a tab "${title}" opens from either menu and shows the pod's ${action}`, async () => {
      const { page, errors, bridge, close } = await openPods(f);
      try {
        await eachMenuOpens(page, action, title, async (how, n) => {
          await check(page, how, n);
          const start = bridge.sent.filter((s) => s.cmd === call).at(-1);
          assert.deepEqual([start.args.request.namespace, start.args.request.pod, start.args.request.container], [NS, POD, "main"]);
        });
        assert.equal(bridge.sent.filter((s) => s.cmd === call).length, MENUS.length, `one ${call} per opening`);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

  test("Forward port…: the forward dialog opens on the pod and offers its declared port", async () => {
    const { page, errors, ids, close } = await openPods(f);
    try {
      for (const menu of MENUS) {
        await choose(page, menu, "forward");
        await shown(slot(page, "forward-dialog"), "the forward dialog");
        assert.match(await slot(page, "forward-description").innerText(), new RegExp(`^Pod ${POD} in ${NS}\\.`));
        await until(async () => (await slot(page, "forward-suggestion").count()) === 1, "one suggestion", 20_000);
        assert.equal((await slot(page, "forward-suggestion").innerText()).replace(/\s+/g, " "), "8080 · http");
        assert.equal(await slot(page, "forward-remote").inputValue(), "8080");
        await page.keyboard.press("Escape");
        await shown(slot(page, "forward-dialog"), "the forward dialog to close", "hidden");
      }
      // Closing the dialog started nothing.
      assert.deepEqual(await page.evaluate((c) => window.orvuIpc.commands.forward.list(c), ids.admin), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
