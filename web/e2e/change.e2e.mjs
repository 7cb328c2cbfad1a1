// The change road from the resource table against the real program in
// --serve and the local test cluster: the row menus of the application, the
// rights of a read-only identity, the scale dialog and the preview dialog up
// to the write, which kubectl then reads back; the typed confirmation of a
// delete on a production context and the fresh preview after the object
// changed in between; a discarded preview that can no longer run; cordon,
// uncordon and a DaemonSet's restart.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { entry, rowOf, shown, slot, toastWith } from "./page-parts.mjs";
import { recordFrames, tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `change-e2e-${RUN}`;
const NODE = `change-node-${RUN}`;
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const jsonpath = (args, path) => kubectl(["get", ...args, "-o", `jsonpath=${path}`]);

// Connecting, discovering and the dry runs take long on a loaded machine.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);

const dialog = (page) => slot(page, "command-preview");

// The open row menu as [label, disabled, missing-right text, look] and "---".
async function menuEntries(page) {
  const menu = slot(page, "row-menu");
  await shown(menu, "the row menu");
  return menu.evaluate((el) =>
    [...el.querySelectorAll('[role="menuitem"], [role="separator"]')].map((i) =>
      i.getAttribute("role") === "separator"
        ? "---"
        : [i.textContent, i.hasAttribute("data-disabled"), i.closest('[data-slot="disabled-hint"]')?.getAttribute("title") ?? null, i.getAttribute("data-variant")],
    ),
  );
}

// Picks an entry of a row's drop-down.
async function choose(page, name, action) {
  await rowOf(page, name).locator('[data-slot="row-actions"]').click();
  await slot(page, "row-menu").locator(`[data-action="${action}"]`).click();
}

// Waits for the preview dialog to show a preview and answers its id.
async function previewShown(page, what) {
  await until(async () => (await dialog(page).getAttribute("data-state-preview")) === "shown", what).catch(async (e) => {
    const err = await slot(page, "preview-error").allInnerTexts();
    throw new Error(`${e.message}; errors: ${JSON.stringify(err)}`);
  });
  return Number(await dialog(page).getAttribute("data-preview-id"));
}

async function execute(page) {
  await until(async () => !(await slot(page, "preview-execute").isDisabled()), "Execute to be enabled");
  await slot(page, "preview-execute").click();
}

describe("changes from the resource table", { skip: needCluster }, () => {
  let browser;
  let dir;
  let kube;
  let srv;
  let readOnly;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    const labels = (app) => ({ selector: { matchLabels: { app } }, template: { metadata: { labels: { app } }, spec: { containers: [{ name: "main", image: "change-e2e" }] } } });
    for (const name of ["web", "api"])
      apply({ apiVersion: "apps/v1", kind: "Deployment", metadata: { name, namespace: NS }, spec: { replicas: 2, ...labels(name) } });
    // On the test's own node only: a cluster with many nodes would otherwise fill the
    // Pod list with agent pods and scroll "solo" out of the rendered rows.
    const agent = labels("agent");
    agent.template.spec.nodeSelector = { "kubernetes.io/hostname": NODE };
    apply({ apiVersion: "apps/v1", kind: "DaemonSet", metadata: { name: "agent", namespace: NS }, spec: agent });
    apply({ apiVersion: "v1", kind: "ConfigMap", metadata: { name: "settings", namespace: NS }, data: { mode: "a" } });
    apply({ apiVersion: "v1", kind: "Pod", metadata: { name: "solo", namespace: NS }, spec: { containers: [{ name: "main", image: "change-e2e" }] } });
    apply({ apiVersion: "v1", kind: "Node", metadata: { name: NODE, labels: { type: "kwok", "kubernetes.io/hostname": NODE } } });

    dir = tempDir("orvu-e2e-change-");
    // Two contexts of the same cluster and identity; the second is marked
    // production before anything connects (the flag is read at connect).
    kube = writeKubeconfig(dir.dir, ["work", "prod"]);
    srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) =>
        writeConfig(home, {
          settings: { language: "de", setupCompleted: true },
          contexts: { [kube.ids.work]: { pinned: true }, [kube.ids.prod]: { pinned: true, isProduction: true } },
        }),
    });
    const noExec = join(dir.dir, "no-exec.kubeconfig");
    writeFileSync(noExec, kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "no-exec"]), { mode: 0o600 });
    readOnly = await startServe([], {
      env: { KUBECONFIG: noExec },
      prepare: (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true } }),
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const s of [srv, readOnly]) if (s) assert.equal(await s.stop(), 0);
    dir?.remove();
    if (cluster) {
      kubectl(["delete", "node", NODE, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
    }
  });

  // A page of `server` with the namespace filter on the test's namespace, an
  // empty workspace, the context named `name` (else the first) selected and
  // connected, and the list of `kind` open.
  async function open(server, kindKey, { contextName = null, locale = "de-DE" } = {}) {
    const context = await browser.newContext({ locale, viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const sent = recordFrames(page);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    const id = await page.evaluate(
      async ([ns, name]) => {
        const s = await window.orvuIpc.commands.contexts.listContexts();
        const c = name ? s.contexts.find((x) => x.contextName === name) : s.contexts[0];
        localStorage.removeItem("orvu.layout");
        localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
        return c.id;
      },
      [NS, contextName],
    );
    await loadServe(page, server.url);
    await shown(slot(page, "status-bar"), "the status bar");
    if (contextName) await page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`).click();
    await shown(entry(page, kindKey), `the sidebar entry ${kindKey}`);
    await entry(page, kindKey).click();
    return { page, sent, errors, id, close: () => context.close() };
  }

  test("a Deployment row offers Explain, Edit, Scale…, Restart rollout and Delete… as context menu and drop-down; clicks inside select nothing", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      const expected = [
        ["Erklären", false, null, "default"],
        "---",
        ["Bearbeiten", false, null, "default"],
        ["Skalieren…", false, null, "default"],
        ["Rollout neu starten", false, null, "default"],
        "---",
        ["Löschen…", false, null, "destructive"],
      ];
      await rowOf(page, "web").click({ button: "right" });
      assert.deepEqual(await menuEntries(page), expected);
      await page.keyboard.press("Escape");
      await shown(slot(page, "row-menu"), "the context menu to close", "detached");
      const button = rowOf(page, "web").locator('[data-slot="row-actions"]');
      assert.equal(await button.getAttribute("aria-label"), "Aktionen für web");
      await button.click();
      assert.deepEqual(await menuEntries(page), expected);
      await page.keyboard.press("Escape");
      await shown(slot(page, "row-menu"), "the drop-down to close", "detached");
      // Neither the button nor its menu selected the row: no detail pane.
      assert.equal(await slot(page, "detail-pane").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the read-only identity sees Scale, Restart and Delete disabled with the missing right in the row's namespace, and no forward for a Pod", async () => {
    const { page, errors, close } = await open(readOnly, "apps/v1/Deployment", { locale: "en-US" });
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      await rowOf(page, "web").locator('[data-slot="row-actions"]').click();
      const patch = `You lack the right to “patch deployments” in ${NS}.`;
      await until(async () => (await menuEntries(page)).some((e) => e[0] === "Delete…" && e[1]), "the access answer to disable Delete");
      assert.deepEqual(await menuEntries(page), [
        ["Explain", false, null, "default"],
        "---",
        ["Edit", false, null, "default"],
        ["Scale…", true, patch, "default"],
        ["Restart rollout", true, patch, "default"],
        "---",
        ["Delete…", true, `You lack the right to “delete deployments” in ${NS}.`, "default"],
      ]);
      await page.keyboard.press("Escape");

      await entry(page, "/v1/Pod").click();
      await shown(rowOf(page, "solo"), "the Pod row");
      await rowOf(page, "solo").locator('[data-slot="row-actions"]').click();
      await until(async () => (await menuEntries(page)).some((e) => e[0] === "Forward port…" && e[1]), "the access answer to disable the forward");
      const forward = (await menuEntries(page)).find((e) => e[0] === "Forward port…");
      assert.deepEqual(forward, ["Forward port…", true, `You lack the right to “create pods/portforward” in ${NS}.`, "default"]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("scale 2 to 3: the dialog opens with 2, the diff shows the replica lines, kubectl reads 3; the current count is unchanged and cannot run", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      await choose(page, "web", "scale");
      await shown(slot(page, "scale-dialog"), "the scale dialog");
      assert.equal(await slot(page, "scale-replicas").inputValue(), "2");
      await slot(page, "scale-replicas").fill("3");
      await slot(page, "scale-check").click();
      await previewShown(page, "the scale preview");
      assert.equal(await slot(page, "preview-title").innerText(), `scale Deployment ${NS}/web auf 3`);
      const lines = await slot(page, "diff-lines").locator(":scope > div").allInnerTexts();
      assert.ok(lines.includes("-   replicas: 2"), lines.join("\n"));
      assert.ok(lines.includes("+   replicas: 3"), lines.join("\n"));
      await execute(page);
      await shown(toastWith(page, `scale Deployment ${NS}/web auf 3`), "the success toast");
      await shown(dialog(page), "the dialog to close", "detached");
      assert.equal(jsonpath(["deployment", "-n", NS, "web"], "{.spec.replicas}"), "3");

      // Scaling to the count it has changes nothing: Execute stays off.
      await until(async () => (await rowOf(page, "web").innerText()).includes("/3"), "the row to read the desired 3");
      await choose(page, "web", "scale");
      assert.equal(await slot(page, "scale-replicas").inputValue(), "3");
      await slot(page, "scale-replicas").press("Enter");
      await previewShown(page, "the unchanged preview");
      await shown(page.locator('[data-badge="unchanged"]'), "the unchanged badge");
      assert.equal(await page.locator('[data-badge="unchanged"]').innerText(), "Keine Änderung — das Objekt steht bereits so da.");
      assert.equal(await slot(page, "preview-execute").isDisabled(), true);
      await slot(page, "preview-reject").click();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("delete on the production context: typed name; a change in between gives a fresh preview, the typed text stays; then it deletes", async () => {
    const { page, sent, errors, close } = await open(srv, "/v1/ConfigMap", { contextName: "prod" });
    try {
      await shown(rowOf(page, "settings"), "the ConfigMap row");
      await choose(page, "settings", "delete");
      const first = await previewShown(page, "the delete preview");
      assert.equal(await slot(page, "preview-title").innerText(), `delete ConfigMap ${NS}/settings`);
      await shown(slot(page, "preview-warning"), "the warning triangle");
      assert.equal(await page.locator('[data-badge="destructive"]').innerText(), "destruktiv");
      const field = slot(page, "preview-confirm");
      assert.equal(await field.getAttribute("placeholder"), "settings");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-slot")), "preview-confirm");
      const executeButton = slot(page, "preview-execute");
      assert.equal(await executeButton.isDisabled(), true);
      await field.fill("settings ");
      assert.equal(await executeButton.isDisabled(), true, "a trailing blank keeps Execute off");
      await field.fill("setting");
      assert.equal(await executeButton.isDisabled(), true);
      await field.fill("settings");
      assert.equal(await executeButton.isDisabled(), false);
      assert.equal(await executeButton.getAttribute("data-variant"), "destructive");

      // Someone changes the object after the preview.
      kubectl(["patch", "configmap", "-n", NS, "settings", "--type=merge", "-p", JSON.stringify({ data: { mode: "b" } })]);
      await executeButton.click();
      await shown(slot(page, "preview-error"), "the failure text");
      assert.equal(await slot(page, "preview-error").innerText(), "settings hat sich seit der Vorschau geändert. Nichts wurde ausgeführt -- bitte erneut prüfen.");
      const second = await until(async () => {
        const id = Number((await dialog(page).getAttribute("data-preview-id")) || 0);
        return id !== 0 && id !== first ? id : 0;
      }, "a fresh preview with a new id");
      assert.ok(second > first);
      assert.equal(await slot(page, "preview-note").innerText(), "Die Vorschau ist fehlgeschlagen.");
      assert.equal(await field.inputValue(), "settings");
      assert.equal(jsonpath(["configmap", "-n", NS, "settings"], "{.data.mode}"), "b", "nothing was deleted");

      // Enter in the field carries it out, as the button does.
      await until(async () => !(await executeButton.isDisabled()), "Execute to be enabled on the fresh preview");
      await field.press("Enter");
      await shown(toastWith(page, `delete ConfigMap ${NS}/settings`), "the success toast");
      await until(() => kubectl(["get", "configmap", "-n", NS, "settings", "--ignore-not-found", "-o", "name"]).trim() === "", "the ConfigMap to be gone");
      const runs = sent.filter((f) => f.cmd === "execute_command").map((f) => f.args);
      assert.deepEqual(runs.map((a) => [a.preview, a.confirmation]), [
        [first, "settings"],
        [second, "settings"],
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("Escape discards the preview: executing its id afterwards answers that it expired", async () => {
    const { page, sent, errors, id, close } = await open(srv, "apps/v1/Deployment");
    try {
      await shown(rowOf(page, "api"), "the Deployment row");
      await choose(page, "api", "restart");
      const shownId = await previewShown(page, "the restart preview");
      const asked = sent.find((f) => f.cmd === "preview_command").args.command;
      assert.equal(asked.kind, "rolloutRestart");
      await page.keyboard.press("Escape");
      await shown(dialog(page), "the dialog to close", "detached");
      await until(() => sent.some((f) => f.cmd === "discard_command" && f.args.preview === shownId), "the discard of the shown preview");
      const answer = await page.evaluate(
        ([c, p]) => window.orvuIpc.commands.cluster.executeCommand(c, p, null).then((ok) => ({ ok }), (err) => ({ err })),
        [id, shownId],
      );
      assert.deepEqual(answer, { err: "Vorschau abgelaufen — bitte erneut prüfen" });
      assert.equal(jsonpath(["deployment", "-n", NS, "api"], "{.spec.template.metadata.annotations}"), "", "nothing was stamped");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("cordon then uncordon the test's node; a DaemonSet restart stamps restartedAt", async () => {
    const { page, sent, errors, close } = await open(srv, "/v1/Node");
    try {
      await shown(rowOf(page, NODE), "the node row");
      await choose(page, NODE, "cordon");
      await previewShown(page, "the cordon preview");
      assert.equal(await slot(page, "preview-title").innerText(), `cordon Node ${NODE}`);
      await execute(page);
      await shown(dialog(page), "the dialog to close", "detached");
      assert.equal(jsonpath(["node", NODE], "{.spec.unschedulable}"), "true");
      await until(async () => (await rowOf(page, NODE).innerText()).includes("cordoned"), "the row to read cordoned");
      await rowOf(page, NODE).locator('[data-slot="row-actions"]').click();
      const uncordon = slot(page, "row-menu").locator('[data-action="cordon"]');
      assert.equal(await uncordon.innerText(), "Uncordon");
      await uncordon.click();
      await previewShown(page, "the uncordon preview");
      assert.equal(await slot(page, "preview-title").innerText(), `uncordon Node ${NODE}`);
      await execute(page);
      await shown(dialog(page), "the dialog to close", "detached");
      assert.notEqual(jsonpath(["node", NODE], "{.spec.unschedulable}"), "true");

      await entry(page, "apps/v1/DaemonSet").click();
      await shown(rowOf(page, "agent"), "the DaemonSet row");
      await rowOf(page, "agent").locator('[data-slot="row-actions"]').click();
      assert.equal(await slot(page, "row-menu").locator('[data-action="scale"]').count(), 0, "a DaemonSet is not scaled");
      await slot(page, "row-menu").locator('[data-action="restart"]').click();
      await previewShown(page, "the restart preview");
      const stamp = sent.filter((f) => f.cmd === "preview_command").at(-1).args.command.timestamp;
      assert.match(stamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      await execute(page);
      await shown(dialog(page), "the dialog to close", "detached");
      assert.equal(
        jsonpath(["daemonset", "-n", NS, "agent"], "{.spec.template.metadata.annotations.kubectl\\.kubernetes\\.io/restartedAt}"),
        stamp,
      );
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
