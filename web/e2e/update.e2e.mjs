// The update views against the real program in --serve and a real HTTPS
// release server: the badge and its toast for an update found after launch,
// the popover with skip and install, restarting into the installed version,
// and the release-notes tab, also with notes that try to run script.
import assert from "node:assert/strict";
import { existsSync, linkSync, copyFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServe, loadServe } from "./serve.mjs";
import { ReleaseKeys, ReleaseServer } from "./release-server.mjs";
import { readSettings, recordFrames, settleBridge, sleep, until, writeConfig } from "./root-fixtures.mjs";

// The English texts the views show.
const en = {
  "notes.title": "New in",
  "notes.none": "There are no release notes for this version.",
  "update.badge": "Update {version}",
  "update.toast": "New version {version} available",
  "update.install": "Install",
  "update.installing": "Downloading…",
  "update.available": "Version {version} is available.",
  "update.pending": "Running version: {version}",
  "update.readyHint": "The package is downloaded and its signature checked; the new version runs after a restart.",
  "update.installed": "Version {version} is installed and runs after a restart.",
  "update.dismiss": "Skip this version",
  "update.later": "Restart later",
  "update.restartNow": "Restart now",
};

let browser;
let keys;
before(async () => {
  browser = await launchBrowser();
  keys = new ReleaseKeys();
});
after(async () => {
  await browser?.close();
  keys?.remove();
});

const fill = (text, params) => text.replace(/\{(\w+)\}/g, (m, k) => params[k] ?? m);
const slot = (page, name) => page.locator(`[data-slot="${name}"]`);
const toastWith = (page, text) => page.locator("[data-sonner-toast]", { hasText: text });
const tabTitled = (page, title) => page.locator('[data-slot="workspace-tab"]', { hasText: title });
const notesView = (page) => page.locator('[data-slot="tab-view"][data-kind="releaseNotes"]:visible');

// Waits for `locator` to reach `state`; a failure names what it waited for.
async function shown(locator, what, timeout = 10_000, state = "visible") {
  try {
    await locator.waitFor({ state, timeout });
  } catch (e) {
    throw new Error(`timed out waiting for ${what} (${e.message.split("\n")[0]})`);
  }
}

// The program with the release server and the test key, English, the first
// automatic check `firstMs` after launch and then every `periodMs`.
function serveUpdates(server, { settings = {}, firstMs = 1500, periodMs = 300 } = {}) {
  return startServe([], {
    env: {
      SSL_CERT_FILE: keys.caFile,
      ORVU_TEST_UPDATER_ENDPOINT: server.endpoint,
      ORVU_TEST_UPDATER_PUBKEY: keys.pubkey,
      ORVU_TEST_UPDATE_SCHEDULE_MS: `${firstMs},${periodMs}`,
    },
    prepare: (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true, ...settings } }),
  });
}

describe("update offered after launch", () => {
  // Notes that try every way of running script or leaving the page.
  const hostile = [
    "### Features",
    "",
    "- **Faster** lists with `kubectl`-like filters",
    "",
    "<script>window.__pwned = 'script'</script>",
    "",
    '<img src=x onerror="window.__pwned = \'img\'">',
    "",
    "See [the docs](javascript:window.__pwned='link') for more.",
  ].join("\n");
  let server;
  let srv;
  let page;
  let errors;
  let sent;
  before(async () => {
    // Nothing offered until the page listens: the server answers 404 and the
    // automatic checks fail quietly.
    server = await new ReleaseServer(keys).start();
    server.put("/pkg/new", { body: "new" });
    // A launch after an older version: the notes of the running one open once.
    srv = await serveUpdates(server, { settings: { updater: { checkOnStart: true, lastSeenVersion: null, lastLaunchedVersion: "0.4.0" } } });
    page = await browser.newPage();
    errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    sent = recordFrames(page);
    await loadServe(page, srv.url);
  });
  after(async () => {
    await page?.close();
    assert.equal(await srv.stop(), 0);
    await server.stop();
  });

  // Each test below sets up what it needs itself, so that one failing test
  // does not fail the ones after it: the offer, the popover, the notes tab and
  // the skip are each made here unless an earlier test made them.
  const badge = () => slot(page, "update-badge");
  const notesTab = () => tabTitled(page, `${en["notes.title"]} 0.5.1`);
  let offered = false;
  // The page listens for offers (and the program has taken its listen), and
  // the release server saw two automatic checks: the program reached its
  // schedule, and the first check's 404 is handled (the next begins only
  // after it).
  async function checksRunning() {
    await until(() => sent.some((f) => f.cmd === "plugin:event|listen" && f.args?.event === "update-available"), 'the page to listen for "update-available"');
    await settleBridge(page, sent);
    await until(() => server.manifestHits() >= 2, "two automatic checks at the release server", 20_000);
  }
  function offer() {
    server.offer("0.5.1", hostile, "/pkg/new", keys.sign("new"));
    offered = true;
  }
  async function offerShown() {
    if (!offered) {
      await checksRunning();
      offer();
    }
    await shown(badge(), "the update badge of 0.5.1", 20_000);
  }
  async function popoverOpen() {
    await offerShown();
    if ((await badge().getAttribute("aria-expanded")) !== "true") await badge().click();
    await shown(slot(page, "update-popover"), "the update popover");
  }
  async function notesTabOpen() {
    if ((await notesTab().count()) === 0) {
      await popoverOpen();
      await slot(page, "update-notes").click();
    }
    await shown(notesTab(), "the release-notes tab of 0.5.1");
  }
  async function skipped() {
    if (readSettings(srv.home).updater.lastSeenVersion !== "0.5.1") {
      await popoverOpen();
      await slot(page, "update-dismiss").click();
    }
    await shown(badge(), "the update badge to go after skipping 0.5.1", 10_000, "detached");
  }

  test("the notes of the running version open at start with its changelog section", async () => {
    await tabTitled(page, `${en["notes.title"]} 0.5.0`).waitFor();
    const view = notesView(page);
    await view.locator('[data-slot="markdown"]').waitFor();
    assert.deepEqual(await view.locator("h3").allInnerTexts(), ["Features", "Fixed"]);
    const text = await view.innerText();
    assert.match(text, /Self-update: the application looks for a new version 30 seconds after launch/);
    assert.match(text, /Long log lines no longer freeze the log view\./);
    // Nothing of the older sections, nor their headings.
    assert.doesNotMatch(text, /0\.4\.0|Alerts: rules on resource states/);
    assert.equal(await view.locator("li").count(), 8);
    assert.equal(readSettings(srv.home).updater.lastLaunchedVersion, "0.5.0");
  });

  test("the offer shows the badge and a toast that stays; its install action opens the popover", async () => {
    // The automatic checks ran against a server that offers nothing: quietly.
    await checksRunning();
    assert.equal(await badge().count(), 0);
    assert.equal(await page.locator('[data-sonner-toast][data-type="error"]').count(), 0);
    // The offer comes once the page listens for it.
    offer();
    await shown(badge(), "the update badge of 0.5.1", 20_000);
    assert.equal((await badge().innerText()).trim(), fill(en["update.badge"], { version: "0.5.1" }));
    const toast = toastWith(page, fill(en["update.toast"], { version: "0.5.1" }));
    await shown(toast, "the toast of 0.5.1");
    // Still there well after a normal toast would have gone, and only once
    // although the automatic check keeps finding the same offer.
    const hits = server.manifestHits();
    await until(() => server.manifestHits() >= hits + 3, "further automatic checks", 20_000);
    await sleep(4500);
    assert.equal(await toast.count(), 1);

    await toast.getByRole("button", { name: en["update.install"] }).click();
    const popover = slot(page, "update-popover");
    await shown(popover, "the update popover");
    assert.equal(await slot(page, "update-offered").innerText(), fill(en["update.available"], { version: "0.5.1" }));
    assert.equal(await slot(page, "update-running").innerText(), fill(en["update.pending"], { version: "0.5.0" }));
    assert.equal(await slot(page, "update-hint").innerText(), en["update.readyHint"]);
    assert.equal(await slot(page, "update-install").innerText(), en["update.install"]);
    assert.equal(await slot(page, "update-dismiss").innerText(), en["update.dismiss"]);
  });

  test("hostile release notes show as text and run nothing", async () => {
    await notesTabOpen();
    const view = notesView(page);
    await shown(view.locator('[data-slot="markdown"]'), "the notes of 0.5.1");
    const text = await view.innerText();
    assert.ok(text.includes("<script>window.__pwned = 'script'</script>"), text);
    assert.ok(text.includes('<img src=x onerror="window.__pwned = \'img\'">'), text);
    assert.match(text, /See the docs for more\./);
    assert.equal(await view.locator("strong").innerText(), "Faster");
    assert.equal(await view.locator("code").innerText(), "kubectl");
    // Nothing but the renderer's own elements: no script, image, frame or anchor.
    assert.equal(await view.locator("script, img, iframe, a, [onerror], [href], [src]").count(), 0);
    // The link's text leads nowhere.
    const before = page.url();
    await view.locator('[data-slot="md-link"]').click();
    await sleep(300);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  });

  test("skipping hides the badge, and the following automatic checks stay silent", async () => {
    // The next test reloads onto the notes tab of the skipped version.
    await notesTabOpen();
    await popoverOpen();
    await slot(page, "update-dismiss").click();
    await shown(badge(), "the update badge to go after skipping 0.5.1", 10_000, "detached");
    await shown(toastWith(page, fill(en["update.toast"], { version: "0.5.1" })), "the toast of 0.5.1 to go", 10_000, "detached");
    assert.equal(readSettings(srv.home).updater.lastSeenVersion, "0.5.1");
    const hits = server.manifestHits();
    await until(() => server.manifestHits() >= hits + 3, "three more automatic checks", 20_000);
    assert.equal(await badge().count(), 0);
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
  });

  test("after a reload the restored tab of the skipped version has no notes to show", async () => {
    await notesTabOpen();
    await skipped();
    // The address with the token: the server answers the page only with it.
    const from = sent.length;
    await loadServe(page, srv.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    await notesTab().click();
    const none = notesView(page).locator('[data-slot="notes-none"]');
    await shown(none, "the no-notes line of 0.5.1");
    assert.equal(await none.innerText(), en["notes.none"]);
    // The badge would come from the start's update_status: let its answer land.
    await until(() => sent.slice(from).some((f) => f.cmd === "update_status"), "the page to ask update_status");
    await settleBridge(page, sent);
    assert.equal(await badge().count(), 0);
  });
});

describe("installing", () => {
  let server;
  let srv;
  let dir;
  let mark;
  let pkg;
  before(async () => {
    // The installed package replaces the running executable: run a link to
    // the program from a folder of the test's own, never the build's file.
    dir = mkdtempSync(join(tmpdir(), "orvu-install-"));
    const bin = join(dir, "orvu-k8s");
    try {
      linkSync(process.env.ORVU_BIN, bin);
    } catch {
      copyFileSync(process.env.ORVU_BIN, bin);
    }
    server = await new ReleaseServer(keys).start();
    // The new version: starts the program, leaving a mark that it ran. Its
    // download fails at first.
    mark = join(dir, "new-version-ran");
    pkg = `#!/bin/sh\ntouch '${mark}'\nexec '${process.env.ORVU_BIN}' "$@"\n`;
    server.offer("0.5.1", null, "/pkg/new", keys.sign(pkg));
    server.put("/pkg/new", { status: 404, body: "gone" });
    const saved = process.env.ORVU_BIN;
    process.env.ORVU_BIN = bin;
    try {
      // One automatic check soon after launch; the page learns of it from update_status.
      srv = await serveUpdates(server, { firstMs: 500, periodMs: 600_000 });
    } finally {
      process.env.ORVU_BIN = saved;
    }
  });
  after(async () => {
    assert.equal(await srv.stop(), 0);
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test("a failed download is an error toast; a good one offers the restart, which runs the installed version", async () => {
    const { page, errors } = await openPage(browser, srv.url);
    const requested = [];
    page.on("request", (r) => requested.push(new URL(r.url()).pathname));
    let release = () => {};
    try {
      const badge = slot(page, "update-badge");
      await badge.waitFor({ timeout: 20_000 });
      await badge.click();
      // No notes in the manifest: no link to them.
      await slot(page, "update-popover").waitFor();
      assert.equal(await slot(page, "update-notes").count(), 0);

      await slot(page, "update-install").click();
      const failure = page.locator('[data-sonner-toast][data-type="error"]');
      await failure.waitFor();
      assert.match(await failure.innerText(), /404/);
      assert.equal(await slot(page, "update-install").innerText(), en["update.install"]);
      assert.equal(await slot(page, "update-install").isEnabled(), true);

      // A download in progress (held by the server until the test has
      // looked): the button says so and cannot be pressed twice.
      server.put("/pkg/new", { body: pkg });
      release = server.hold("/pkg/new");
      await slot(page, "update-install").click();
      await until(() => server.hits.get("/pkg/new") === 2, "the second download to reach the release server");
      await until(async () => (await slot(page, "update-install").innerText()) === en["update.installing"], "the downloading label");
      assert.equal(await slot(page, "update-install").isDisabled(), true);
      assert.equal(await slot(page, "update-dismiss").isDisabled(), true);
      release();
      await slot(page, "update-restart").waitFor();
      assert.equal(await slot(page, "update-restart").innerText(), en["update.restartNow"]);
      assert.equal(await slot(page, "update-later").innerText(), en["update.later"]);
      assert.equal(await slot(page, "update-hint").innerText(), fill(en["update.installed"], { version: "0.5.1" }));
      assert.equal(server.hits.get("/pkg/new"), 2);

      // Later: the popover closes, the badge stays, and the restart is still offered.
      await slot(page, "update-later").click();
      await slot(page, "update-popover").waitFor({ state: "detached" });
      await badge.click();
      await slot(page, "update-restart").waitFor();
      assert.equal(existsSync(mark), false);
      assert.ok(!requested.some((p) => /\/assets\/restart-/.test(p)), "the restart module is loaded only when asked for");

      const firstAddress = srv.lines.filter((l) => l === srv.url).length;
      const reloaded = page.waitForEvent("load", { timeout: 60_000 });
      await slot(page, "update-restart").click();
      await reloaded;
      assert.ok(requested.some((p) => /\/assets\/restart-[^/]+\.js$/.test(p)), requested.join("\n"));
      // A new program printed its address again, on the same port and token,
      // and it was the installed one.
      await until(() => srv.lines.filter((l) => l === srv.url).length > firstAddress, "the restarted program's address", 60_000);
      assert.equal(existsSync(mark), true, "the restart ran the installed version");
      await page.waitForFunction(() => typeof window.orvuIpc === "object");
      assert.deepEqual(await page.evaluate(() => window.orvuIpc.invoke("app_version")), "0.5.0");
      assert.deepEqual(errors, []);
    } finally {
      release();
      await page.close();
    }
  });
});
