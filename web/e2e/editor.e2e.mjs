// The YAML editor and the new-object form against the real program in
// --serve and the local test cluster: the unsaved marker and the drafts in
// local storage across a reload, Secrets kept out of local storage, a
// read-only identity, Check and Execute read back by kubectl, previews the
// view can no longer show being discarded, a created ConfigMap, and
// completion from the cluster's API resources and OpenAPI schema.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { entry, rowOf, shown, slot, toastWith } from "./page-parts.mjs";
import { recordFrames, settleBridge, tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `editor-e2e-${RUN}`;
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const jsonpath = (args, path) => kubectl(["get", ...args, "-o", `jsonpath=${path}`]);

// Connecting, discovering and the dry runs take long on a loaded machine.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);

const editorView = (page) => page.locator('[data-slot="tab-view"][data-kind="editor"]:visible');
const formView = (page) => page.locator('[data-slot="tab-view"][data-kind="newObject"]:visible');
const tabTitle = (page, text) => slot(page, "workspace-tab").filter({ hasText: text });
const EXPIRED = "Preview expired — please check again";

// The text of the visible editor or form.
const textOf = (view) =>
  view.locator(".cm-content").evaluate((el) => [...el.querySelectorAll(".cm-line")].map((l) => l.textContent).join("\n"));
const storedKeys = (page, prefix) =>
  page.evaluate((p) => Object.keys(localStorage).filter((k) => k.startsWith(p)), prefix);

async function choose(page, name, action) {
  await rowOf(page, name).locator('[data-slot="row-actions"]').click();
  await slot(page, "row-menu").locator(`[data-action="${action}"]`).click();
}

// Opens the editor of a row and waits for its text.
async function edit(page, name) {
  await shown(rowOf(page, name), `the row ${name}`);
  await choose(page, name, "edit");
  await shown(editorView(page).and(page.locator('[data-state="ready"]')), `the editor of ${name} to load`);
  return editorView(page);
}

// Puts the cursor at the end of the first line holding `text`.
async function cursorAfter(view, text) {
  await view.locator(".cm-line", { hasText: text }).first().click();
  await view.page().keyboard.press("End");
}

// Replaces the whole text of the editor or form.
async function replaceText(view, text) {
  await view.locator(".cm-content").click();
  await view.page().keyboard.press("Control+A");
  await view.page().keyboard.press("Backspace");
  if (text) await view.page().keyboard.insertText(text);
}

// The create entry of the visible list's menu.
async function openCreate(page) {
  await page.locator('[data-slot="tab-view"][data-kind="resourceList"]:visible [aria-label="Actions for this table"]').click();
  await slot(page, "table-menu").locator('[data-action="create"]').click();
}

// The shown preview's id.
async function previewId(view, what) {
  const pane = view.locator('[data-slot="preview-pane"]');
  await shown(pane, what).catch(async (e) => {
    const toasts = await view.page().locator("[data-sonner-toast]").allInnerTexts();
    throw new Error(`${e.message}; toasts: ${JSON.stringify(toasts)}`);
  });
  return Number(await pane.getAttribute("data-preview-id"));
}

async function executeAnswer(page, context, id) {
  return page.evaluate(
    ([c, p]) => window.orvuIpc.commands.cluster.executeCommand(c, p, null).then((ok) => ({ ok }), (err) => ({ err })),
    [context, id],
  );
}

describe("the YAML editor and the new-object form", { skip: needCluster }, () => {
  let browser;
  let dir;
  let srv;
  let readOnly;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    const labels = { app: "web" };
    apply({
      apiVersion: "apps/v1",
      kind: "Deployment",
      metadata: { name: "web", namespace: NS },
      spec: { replicas: 2, selector: { matchLabels: labels }, template: { metadata: { labels }, spec: { containers: [{ name: "main", image: "editor-e2e" }] } } },
    });
    // Written as this program writes (server-side apply as "orvu"): its own
    // apply then changes the fields it owns without a conflict.
    for (const name of ["settings", "other", "third"])
      kubectl(
        ["apply", "--server-side", "--field-manager=orvu", "-f", "-"],
        JSON.stringify({ apiVersion: "v1", kind: "ConfigMap", metadata: { name, namespace: NS }, data: { mode: "a" } }),
      );
    apply({ apiVersion: "v1", kind: "Secret", metadata: { name: "creds", namespace: NS }, stringData: { password: "geheim" } });
    apply({
      apiVersion: "networking.k8s.io/v1",
      kind: "Ingress",
      metadata: { name: "front", namespace: NS },
      spec: { rules: [{ host: "front.example.com", http: { paths: [{ path: "/", pathType: "Prefix", backend: { service: { name: "web", port: { number: 80 } } } }] } }] },
    });

    dir = tempDir("orvu-e2e-editor-");
    const kube = writeKubeconfig(dir.dir, ["work"]);
    srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true }, contexts: { [kube.ids.work]: { pinned: true } } }),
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
    if (cluster) kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
  });

  // A page of `server` with the namespace filter on the test's namespace, an
  // empty workspace and the list of `kind` open.
  async function open(server, kindKey) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const sent = recordFrames(page);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    const id = await page.evaluate(async (ns) => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      const c = s.contexts[0];
      for (const k of Object.keys(localStorage)) if (k.startsWith("orvu.")) localStorage.removeItem(k);
      localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
      return c.id;
    }, NS);
    await loadServe(page, server.url);
    await shown(slot(page, "status-bar"), "the status bar");
    await shown(entry(page, kindKey), `the sidebar entry ${kindKey}`);
    await entry(page, kindKey).click();
    return { page, sent, errors, id, close: () => context.close() };
  }

  test("typing and deleting a character: the marker comes and goes, and no draft remains", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      const view = await edit(page, "web");
      const title = tabTitle(page, "web.yaml");
      assert.equal(await title.innerText(), "web.yaml");
      await cursorAfter(view, "replicas: 2");
      await page.keyboard.type("9");
      await until(async () => (await title.innerText()).startsWith("● "), "the unsaved marker");
      await shown(view.locator('[data-badge="changed"]'), "the changed badge");
      const keys = await storedKeys(page, "orvu.draft.");
      assert.equal(keys.length, 1);
      assert.match(keys[0], new RegExp(`\\.Deployment\\.${NS}\\.web$`));
      assert.match(await page.evaluate((k) => localStorage.getItem(k), keys[0]), /replicas: 29\n/);
      await page.keyboard.press("Backspace");
      await until(async () => (await title.innerText()) === "web.yaml", "the marker to go");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);
      assert.equal(await view.locator('[data-badge="changed"]').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("unsaved text survives a reload with its marker; Reset returns to the server's text", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      let view = await edit(page, "web");
      const server = await textOf(view);
      await cursorAfter(view, "replicas: 2");
      await page.keyboard.type("7");
      await until(async () => (await storedKeys(page, "orvu.draft.")).length === 1, "the draft");
      await loadServe(page, srv.url);
      view = editorView(page);
      await shown(view.and(page.locator('[data-state="ready"]')), "the restored editor to load");
      assert.match(await textOf(view), /replicas: 27$/m);
      await until(async () => (await tabTitle(page, "web.yaml").innerText()) === "● web.yaml", "the restored marker");
      await view.locator('[data-slot="editor-reset"]').click();
      await until(async () => (await textOf(view)) === server, "the server's text after Reset");
      await until(async () => (await tabTitle(page, "web.yaml").innerText()) === "web.yaml", "the marker to go");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);
      assert.ok(await view.locator('[data-slot="editor-check"]').isDisabled(), "nothing to check");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a Secret's edits and a new Secret's text stay out of local storage", async () => {
    const { page, id, errors, close } = await open(srv, "/v1/Secret");
    try {
      // A draft of an earlier version is removed when the Secret loads.
      await page.evaluate(([c, ns]) => localStorage.setItem(`orvu.draft.${c}.Secret.${ns}.creds`, "stale"), [id, NS]);
      const view = await edit(page, "creds");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);
      assert.doesNotMatch(await textOf(view), /stale/);
      await cursorAfter(view, "name: creds");
      await page.keyboard.type("x");
      await until(async () => (await tabTitle(page, "creds.yaml").innerText()).startsWith("● "), "the unsaved marker");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);

      await tabTitle(page, "Secrets").click();
      await openCreate(page);
      const form = formView(page);
      await shown(form, "the new-object form");
      assert.match(await textOf(form), /^kind: Secret$/m);
      await cursorAfter(form, "stringData: {}");
      for (let i = 0; i < 2; i++) await page.keyboard.press("Backspace");
      await page.keyboard.insertText("\n  password: secret-value");
      await until(async () => (await tabTitle(page, "New: Secret").innerText()).startsWith("● "), "the form's marker");
      assert.match(await textOf(form), /password: secret-value/);
      assert.deepEqual(await storedKeys(page, "orvu.new."), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the read-only identity's Ingress refuses typing and shows the badge with the missing right", async () => {
    const { page, errors, close } = await open(readOnly, "networking.k8s.io/v1/Ingress");
    try {
      const view = await edit(page, "front");
      const badge = view.locator('[data-badge="readOnly"]');
      await shown(badge, "the read-only badge");
      const why = `You lack the right to “patch ingresses” in ${NS}.`;
      assert.equal(await badge.getAttribute("title"), why);
      assert.equal(await badge.innerText(), "read-only");
      assert.equal(await view.locator('[data-slot="check-hint"]').getAttribute("title"), why);
      assert.ok(await view.locator('[data-slot="editor-check"]').isDisabled());
      const before = await textOf(view);
      await view.locator(".cm-line", { hasText: "name: front" }).first().click();
      await page.keyboard.type("zz");
      assert.equal(await view.locator(".cm-content").getAttribute("contenteditable"), "false");
      assert.equal(await textOf(view), before);
      assert.equal(await view.getAttribute("data-dirty"), "false");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("Check then Execute: kubectl reads the change, marker and draft are gone, the text stays as executed", async () => {
    const { page, sent, errors, close } = await open(srv, "/v1/ConfigMap");
    try {
      const view = await edit(page, "settings");
      await cursorAfter(view, "mode: a");
      await page.keyboard.type("bc");
      await view.locator('[data-slot="editor-check"]').click();
      await previewId(view, "the preview pane");
      const asked = sent.find((f) => f.cmd === "preview_command").args.command;
      assert.deepEqual({ ...asked, manifest: undefined }, {
        kind: "apply",
        gvk: { group: "", version: "v1", kind: "ConfigMap" },
        namespace: NS,
        name: "settings",
        manifest: undefined,
      });
      assert.match(asked.manifest, /mode: abc/);
      assert.ok((await view.locator('[data-slot="diff-lines"]').innerText()).includes("+ "), "the diff shows an added line");
      await view.locator('[data-slot="preview-execute"]').click();
      await shown(toastWith(page, "settings"), "the success toast");
      await until(() => jsonpath(["configmap", "-n", NS, "settings"], "{.data.mode}") === "abc", "kubectl to read the change");
      await shown(view.locator('[data-slot="preview-pane"]'), "the pane to go", "detached");
      await until(async () => (await tabTitle(page, "settings.yaml").innerText()) === "settings.yaml", "the marker to go");
      assert.deepEqual(await storedKeys(page, "orvu.draft."), []);
      assert.match(await textOf(view), /mode: abc/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("an execution refused because the object changed since Check is an error toast; the text and its draft stay", async () => {
    const { page, errors, close } = await open(srv, "/v1/ConfigMap");
    try {
      const view = await edit(page, "third");
      await cursorAfter(view, "mode: a");
      await page.keyboard.type("z");
      await view.locator('[data-slot="editor-check"]').click();
      await previewId(view, "the preview pane");
      kubectl(["patch", "configmap", "-n", NS, "third", "--type=merge", "-p", JSON.stringify({ data: { extra: "meanwhile" } })]);
      await view.locator('[data-slot="preview-execute"]').click();
      // The text carries the resourceVersion it was loaded at: the API server
      // refuses the stale write.
      await shown(toastWith(page, 'configmaps "third": the object has been modified'), "the refusal toast");
      await shown(view.locator('[data-slot="preview-pane"]'), "the pane to go", "detached");
      assert.equal(jsonpath(["configmap", "-n", NS, "third"], "{.data.mode}"), "a", "nothing was written");
      assert.match(await textOf(view), /mode: az$/m);
      assert.equal((await storedKeys(page, "orvu.draft.")).length, 1);
      assert.equal(await tabTitle(page, "third.yaml").innerText(), "● third.yaml");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a preview replaced by a new Check, and one open when the tab closes, expire", async () => {
    const { page, sent, id, errors, close } = await open(srv, "/v1/ConfigMap");
    try {
      const view = await edit(page, "other");
      await cursorAfter(view, "mode: a");
      await page.keyboard.type("1");
      await view.locator('[data-slot="editor-check"]').click();
      const first = await previewId(view, "the first preview");
      await cursorAfter(view, "mode: a1");
      await page.keyboard.type("2");
      await view.locator('[data-slot="editor-check"]').click();
      await until(async () => Number(await view.locator('[data-slot="preview-pane"]').getAttribute("data-preview-id")) !== first, "the second preview");
      const second = await previewId(view, "the second preview");
      await until(() => sent.some((f) => f.cmd === "discard_command" && f.args.preview === first), "the discard of the first preview");
      assert.deepEqual(await executeAnswer(page, id, first), { err: EXPIRED });

      await tabTitle(page, "other.yaml").locator('button[aria-label="Close"]').click();
      await shown(editorView(page), "the editor tab to close", "detached");
      await until(() => sent.some((f) => f.cmd === "discard_command" && f.args.preview === second), "the discard of the open preview");
      assert.deepEqual(await executeAnswer(page, id, second), { err: EXPIRED });
      assert.equal(jsonpath(["configmap", "-n", NS, "other"], "{.data.mode}"), "a", "nothing was written");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("new object: empty text disables Check, a missing apiVersion shows in the error line, a ConfigMap is created and the tab closes", async () => {
    const { page, id, errors, close } = await open(srv, "/v1/ConfigMap");
    try {
      await shown(rowOf(page, "settings"), "the ConfigMap row");
      await openCreate(page);
      const form = formView(page);
      await shown(form, "the new-object form");
      assert.equal(await form.locator('[data-slot="form-title"]').innerText(), "New object");
      const check = form.locator('[data-slot="form-check"]');
      await replaceText(form, "");
      await until(() => check.isDisabled(), "Check to be disabled for an empty text");

      await replaceText(form, "kind: ConfigMap\nmetadata:\n  name: made\n");
      await until(async () => (await storedKeys(page, "orvu.new.")).length === 1, "the form's draft");
      assert.deepEqual(await storedKeys(page, "orvu.new."), [`orvu.new.${id}`]);
      await check.click();
      const line = form.locator('[data-slot="form-error"]');
      await shown(line, "the error line");
      assert.match(await line.innerText(), /`apiVersion` is missing/);

      const name = `made-${RUN}`;
      await replaceText(form, `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ${name}\n  namespace: ${NS}\ndata:\n  key: value\n`);
      await check.click();
      await previewId(form, "the creation preview");
      await shown(form.locator('[data-slot="form-error"]'), "the error line to go", "detached");
      assert.equal(await form.locator('[data-slot="form-title"]').innerText(), `ConfigMap · ${name}`);
      assert.equal(await form.locator('[data-slot="form-namespace"]').innerText(), NS);
      await shown(form.locator('[data-badge="willCreate"]'), "the will-be-created badge");
      await form.locator('[data-slot="preview-execute"]').click();
      await shown(formView(page), "the form tab to close", "detached");
      await until(() => jsonpath(["configmap", "-n", NS, name], "{.data.key}") === "value", "kubectl to find the ConfigMap");
      assert.deepEqual(await storedKeys(page, "orvu.new."), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("completion: kinds after 'kind: ', a Deployment's spec fields on Ctrl+Space with required ones first, nothing after '- '", async () => {
    const { page, sent, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await shown(rowOf(page, "web"), "the Deployment row");
      await openCreate(page);
      const form = formView(page);
      await shown(form, "the new-object form");
      const popup = page.locator(".cm-tooltip-autocomplete");
      const options = () =>
        popup.locator("li").evaluateAll((items) =>
          items.map((li) => [li.querySelector(".cm-completionLabel")?.textContent ?? "", li.querySelector(".cm-completionDetail")?.textContent ?? ""]),
        );

      await replaceText(form, "apiVersion: apps/v1\n");
      await page.keyboard.type("kind: Dep");
      await shown(popup, "the kind options");
      await until(async () => (await options()).some(([label, detail]) => label === "Deployment" && detail === "apps"), "Deployment among the options");
      await page.keyboard.press("Escape");

      await replaceText(form, "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: x\nspec:\n  ");
      await page.keyboard.press("Control+Space");
      await shown(popup, "the Deployment's field options");
      await until(async () => (await options()).some(([label]) => label === "replicas"), "replicas among the fields");
      const fields = await options();
      const required = fields.filter(([, detail]) => detail.endsWith(" · Pflicht")).map(([label]) => label);
      assert.ok(required.includes("selector") && required.includes("template"), `required: ${JSON.stringify(required)}`);
      assert.deepEqual(fields.slice(0, required.length).map(([label]) => label), required, "required fields first");
      assert.deepEqual(fields.find(([label]) => label === "replicas"), ["replicas", "integer"]);
      assert.deepEqual(
        sent.filter((f) => f.cmd === "schema_fields").map((f) => f.args.path),
        [["spec"]],
      );
      await page.keyboard.press("Escape");

      const containers = (f) => f.cmd === "schema_fields" && f.args.path.join(".") === "spec.template.spec.containers";
      await replaceText(form, "apiVersion: apps/v1\nkind: Deployment\nspec:\n  template:\n    spec:\n      containers:\n        - ");
      await page.keyboard.type("na");
      await page.keyboard.press("Control+Space");
      await settleBridge(page, sent);
      assert.equal(await popup.count(), 0, "no options after '- '");
      const mark = sent.length;
      await page.keyboard.insertText("\n          ");
      await page.keyboard.type("ima");
      await shown(popup, "the container fields");
      await until(async () => (await options()).some(([label]) => label === "image"), "image among the container fields");
      assert.ok(sent.findIndex(containers) >= mark, "the container fields were asked for only by the key line");
      await popup.locator("li", { hasText: "image" }).first().click();
      await until(async () => /^ {10}image: $/m.test(await textOf(form)), "the accepted field with its colon").catch(async (e) => {
        throw new Error(`${e.message}; text: ${JSON.stringify(await textOf(form))}`);
      });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
