// Browser checks of the tunnel views on the harness page contexts.html: the
// tunnel form inside the context settings dialog (suggestions, the found box
// of the SSH client configuration, key file, jump chain), the bastion rules
// of the dialog (passphrase, save enablement and order) and the host-key
// dialog with its watch. Answers go through the scripted transport.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

export const page = "contexts.html";
export const ready = "#ready";
export const readyState = "attached";

const entry = (id, extra = {}) => ({
  id,
  contextName: id,
  clusterName: `cl-${id}`,
  clusterUrl: `https://${id}.example:6443`,
  sourceFile: "/home/u/.kube/config",
  usesExecPlugin: false,
  displayName: null,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "disconnected",
  ...extra,
});
const snap = (contexts) => ({ contexts, failures: [], sources: [] });
const setProps = (page, p) => page.evaluate((x) => window.ctxHarness.setProps(x), p);
const events = (page) => page.evaluate(() => window.ctxHarness.events.map((e) => [...e]));
const calls = (page, cmd) => page.evaluate((c) => window.ctxHarness.calls(c), cmd);
const answer = (page, id, ok) => page.evaluate(([i, o]) => window.ctxHarness.answer(i, o), [id, ok]);
const fail = (page, id, err) => page.evaluate(([i, e]) => window.ctxHarness.fail(i, e), [id, err]);

async function waitCall(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.ctxHarness.calls(c).length >= k, [cmd, n], { timeout: 5000 });
  return (await calls(page, cmd))[n - 1];
}
// Answers every call of `cmd` sent so far (StrictMode may send one twice).
async function answerAll(page, cmd, ok) {
  for (const c of await calls(page, cmd)) await answer(page, c.id, ok);
}
async function lastCall(page, cmd) {
  return (await calls(page, cmd)).at(-1);
}
// The resolve call for `host` once it was sent, answered with `ok`.
async function answerResolve(page, host, ok) {
  await page.waitForFunction(
    (h) => window.ctxHarness.calls("ssh_config_resolve").some((c) => c.args.host === h),
    host,
    { timeout: 5000 },
  );
  for (const c of await calls(page, "ssh_config_resolve")) if (c.args.host === host) await answer(page, c.id, ok);
}

const found = (extra = {}) => ({
  hostName: null,
  user: null,
  port: null,
  identityFile: null,
  identityFileCount: 0,
  identitiesOnly: false,
  proxyJump: [],
  jumps: [],
  serverAliveInterval: null,
  ...extra,
});

const ALIASES = ["bastion-eu", "bastion-us", "db"];

// The settings dialog of `c` open with the aliases answered.
async function openDialog(page, c, aliases = ALIASES) {
  await setProps(page, { snapshot: snap([c]), settingsId: c.id });
  const dlg = page.locator('[data-slot="context-settings"]');
  await dlg.waitFor();
  await waitCall(page, "ssh_config_aliases");
  await answerAll(page, "ssh_config_aliases", aliases);
  return dlg;
}

const slot = (root, name) => root.locator(`[data-slot="${name}"]`);
const suggestionTexts = (page) => page.locator('[data-slot="host-suggestion"]').allInnerTexts();

export const tests = [
  {
    name: "tunnel form: suggestions contain the typed text without the equal alias; Escape closes; choosing sets the host",
    async run(page) {
      const dlg = await openDialog(page, entry("a", { tunnel: { host: "", port: 22, user: "", identityFile: null, keepaliveSeconds: null, jumps: [] } }));
      const host = dlg.locator("#tunnel-host");
      assert.equal(await host.getAttribute("placeholder"), "bastion.example.com oder Alias");
      assert.equal(await dlg.locator("#tunnel-user").getAttribute("placeholder"), "deploy");
      // Focus opens it with every alias under its heading.
      await host.focus();
      const list = page.locator('[data-slot="host-suggestions"]');
      await list.waitFor();
      assert.match(await list.innerText(), /^In ~\/\.ssh\/config gefunden/);
      assert.deepEqual(await suggestionTexts(page), ALIASES);
      await host.pressSequentially("BAST");
      await page.waitForFunction(() => document.querySelectorAll('[data-slot="host-suggestion"]').length === 2);
      assert.deepEqual(await suggestionTexts(page), ["bastion-eu", "bastion-us"]);
      // Escape closes the list, not the dialog; typing opens it again.
      await page.keyboard.press("Escape");
      await list.waitFor({ state: "detached" });
      assert.equal(await dlg.isVisible(), true);
      await host.press("Backspace");
      await list.waitFor();
      await page.locator('[data-slot="host-suggestion"]', { hasText: "bastion-us" }).click();
      await list.waitFor({ state: "detached" });
      assert.equal(await host.inputValue(), "bastion-us");
      // The field names an alias exactly: no suggestion for it.
      await host.focus();
      assert.equal(await page.locator('[data-slot="host-suggestion"]').count(), 0);
    },
  },
  {
    name: "tunnel form: the found box for the exact alias, only the latest answer counting; apply fills the fields and replaces the jumps",
    async run(page) {
      const dlg = await openDialog(
        page,
        entry("a", {
          tunnel: { host: "", port: 22, user: "me", identityFile: null, keepaliveSeconds: null, jumps: [{ host: "old", port: 22, user: "x", identityFile: "/o" }] },
        }),
      );
      const host = dlg.locator("#tunnel-host");
      const box = slot(dlg, "ssh-found");
      assert.equal(await slot(dlg, "jump-line").textContent(), "x@old:22 → ");
      await host.fill("bastion-e");
      await host.fill("bastion-eu");
      // The answer for the earlier text arrives last: it does not count.
      await answerResolve(page, "bastion-eu", found({
        hostName: "10.0.0.5",
        user: "ops",
        port: 2222,
        serverAliveInterval: 30,
        identityFile: "/home/u/.ssh/id_a",
        identityFileCount: 2,
        jumps: [
          { alias: "j1", host: "jump1.example", port: 22, user: "a" },
          { alias: "j2", host: "jump2.example", port: 2200, user: "b" },
        ],
      }));
      await answerResolve(page, "bastion-e", found({ hostName: "wrong" }));
      await box.waitFor();
      assert.deepEqual(await slot(box, "ssh-found-line").allInnerTexts(), [
        "Adresse: 10.0.0.5",
        "Benutzer: ops",
        "Port: 2222",
        "Keepalive: alle 30 s",
        "Schlüssel: /home/u/.ssh/id_a (und 1 weitere — übernommen wird der erste)",
        "Sprung über: jump1.example → jump2.example",
      ]);
      await slot(box, "ssh-apply").click();
      await box.waitFor({ state: "detached" });
      assert.equal(await host.inputValue(), "10.0.0.5");
      assert.equal(await dlg.locator("#tunnel-port").inputValue(), "2222");
      assert.equal(await dlg.locator("#tunnel-user").inputValue(), "ops");
      assert.equal(await dlg.locator("#tunnel-key").inputValue(), "/home/u/.ssh/id_a");
      assert.equal(await slot(dlg, "jump-line").innerText(), "a@jump1.example:22 → b@jump2.example:2200 → 10.0.0.5");
      // The applied key is asked about like a chosen one.
      assert.equal((await waitCall(page, "ssh_key_needs_passphrase")).args.path, "/home/u/.ssh/id_a");
      // Its own lookup answers, but the box stays closed until the host changes.
      await answerResolve(page, "10.0.0.5", found({ user: "someone" }));
      await host.fill("db");
      await answerResolve(page, "db", found({ user: "dbadmin" }));
      await box.waitFor();
      assert.deepEqual(await slot(box, "ssh-found-line").allInnerTexts(), ["Benutzer: dbadmin"]);
      // An entry without jumps clears the chain.
      await slot(box, "ssh-apply").click();
      await slot(dlg, "jump-chain").waitFor({ state: "detached" });
      assert.equal(await dlg.locator("#tunnel-user").inputValue(), "dbadmin");
      assert.equal(await host.inputValue(), "db");

      // A failed or empty lookup shows no box; an empty host asks nothing.
      await host.fill("bastion-us");
      const n = (await calls(page, "ssh_config_resolve")).length;
      await answerResolve(page, "bastion-us", null);
      await host.fill("  ");
      await host.fill("x1");
      await waitCall(page, "ssh_config_resolve", n + 1);
      assert.equal((await calls(page, "ssh_config_resolve")).length, n + 1, "the blank host sent no lookup");
      await fail(page, (await lastCall(page, "ssh_config_resolve")).id, "kaputt");
      assert.equal(await box.count(), 0);
    },
  },
  {
    name: "tunnel form: port empty or 0 is 22; the jump chain is cleared by its button",
    async run(page) {
      const dlg = await openDialog(
        page,
        entry("a", { tunnel: { host: "b", port: 2200, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [{ host: "j", port: 22, user: "x", identityFile: null }] } }),
      );
      const port = dlg.locator("#tunnel-port");
      assert.equal(await port.inputValue(), "2200");
      await port.fill("");
      await port.blur();
      assert.equal(await port.inputValue(), "22");
      await port.fill("0");
      await port.blur();
      assert.equal(await port.inputValue(), "22");
      await port.fill("2022");
      const chain = slot(dlg, "jump-chain");
      assert.match(await chain.innerText(), /Sprungkette/);
      assert.match(await chain.innerText(), /Verbunden wird der Reihe nach/);
      assert.equal(await slot(dlg, "jumps-clear").getAttribute("title"), "Kette entfernen");
      await slot(dlg, "jumps-clear").click();
      await chain.waitFor({ state: "detached" });
      await slot(dlg, "save").click();
      await answer(page, (await waitCall(page, "set_context_display_name")).id, null);
      await answer(page, (await waitCall(page, "set_context_color")).id, null);
      await answer(page, (await waitCall(page, "set_context_production")).id, null);
      const tunnel = await waitCall(page, "set_context_tunnel");
      assert.deepEqual(tunnel.args, {
        id: "a",
        tunnel: { host: "b", port: 2022, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [] },
      });
    },
  },
  {
    name: "bastion: a new tunnel is empty; save waits for host and user; the key picker, the passphrase and the save order",
    async run(page) {
      const dlg = await openDialog(page, entry("a"));
      const sw = slot(dlg, "bastion-switch");
      assert.equal(await sw.getAttribute("aria-checked"), "false");
      assert.equal(await slot(dlg, "tunnel-form").count(), 0);
      assert.match(await slot(dlg, "bastion-section").innerText(), /Zugang über Bastion\n+Verbindet über einen SSH-Tunnel \(SOCKS5\)\./);
      await sw.click();
      assert.equal(await dlg.locator("#tunnel-host").inputValue(), "");
      assert.equal(await dlg.locator("#tunnel-port").inputValue(), "22");
      assert.equal(await dlg.locator("#tunnel-user").inputValue(), "");
      const key = dlg.locator("#tunnel-key");
      assert.equal(await key.inputValue(), "");
      assert.equal(await key.getAttribute("placeholder"), "ssh-agent verwenden");
      assert.equal(await key.getAttribute("readonly"), "");
      assert.match(await slot(dlg, "ssh-agent-hint").innerText(), /^Ohne Schlüssel läuft die Anmeldung über den ssh-agent\./);
      assert.equal(await slot(dlg, "key-back").count(), 0);
      const save = slot(dlg, "save");
      assert.equal(await save.isDisabled(), true);
      await dlg.locator("#tunnel-host").fill(" bastion ");
      assert.equal(await save.isDisabled(), true);
      await dlg.locator("#tunnel-user").fill("  ");
      assert.equal(await save.isDisabled(), true);
      await dlg.locator("#tunnel-user").fill(" ops ");
      assert.equal(await save.isDisabled(), false);

      // The picker: titled, single file, starting in ~/.ssh.
      await slot(dlg, "choose-key").click();
      const pick = await waitCall(page, "plugin:dialog|open");
      assert.deepEqual(pick.args, { options: { title: "SSH-Schlüssel auswählen", multiple: false, directory: false, defaultPath: "~/.ssh" } });
      await answer(page, pick.id, "/home/u/.ssh/id_enc");
      await page.waitForFunction(() => document.querySelector("#tunnel-key").value === "/home/u/.ssh/id_enc");
      const ask = await waitCall(page, "ssh_key_needs_passphrase");
      assert.deepEqual(ask.args, { path: "/home/u/.ssh/id_enc" });
      await answer(page, ask.id, true);
      const pass = dlg.locator("#tunnel-passphrase");
      await pass.waitFor();
      assert.equal(await pass.getAttribute("type"), "password");
      assert.equal(await pass.getAttribute("placeholder"), "wird im Schlüsselbund hinterlegt");
      assert.match(await slot(dlg, "passphrase-field").innerText(), /^Passphrase\n/);
      assert.match(await slot(dlg, "passphrase-field").innerText(), /Der Schlüssel ist verschlüsselt\./);
      assert.equal(await save.isDisabled(), true);
      await pass.fill("geheim");
      assert.equal(await save.isDisabled(), false);

      // Back to the agent: the field goes and is emptied; a key again asks again.
      assert.equal(await slot(dlg, "key-back").getAttribute("title"), "Zurück zum ssh-agent");
      await slot(dlg, "key-back").click();
      await pass.waitFor({ state: "detached" });
      assert.equal(await key.inputValue(), "");
      await slot(dlg, "choose-key").click();
      await answer(page, (await waitCall(page, "plugin:dialog|open", 2)).id, "/home/u/.ssh/id_enc");
      await answer(page, (await waitCall(page, "ssh_key_needs_passphrase", 2)).id, true);
      await pass.waitFor();
      assert.equal(await pass.inputValue(), "");
      await pass.fill("geheim");

      await save.click();
      await answer(page, (await waitCall(page, "set_context_display_name")).id, null);
      await answer(page, (await waitCall(page, "set_context_color")).id, null);
      const prod = await waitCall(page, "set_context_production");
      assert.equal((await calls(page, "store_ssh_passphrase")).length, 0, "the passphrase comes after the production mark");
      await answer(page, prod.id, null);
      const store = await waitCall(page, "store_ssh_passphrase");
      assert.deepEqual(store.args, { path: "/home/u/.ssh/id_enc", passphrase: "geheim" });
      assert.equal((await calls(page, "set_context_tunnel")).length, 0);
      await answer(page, store.id, null);
      const tunnel = await waitCall(page, "set_context_tunnel");
      assert.deepEqual(tunnel.args, {
        id: "a",
        tunnel: { host: "bastion", port: 22, user: "ops", identityFile: "/home/u/.ssh/id_enc", keepaliveSeconds: null, jumps: [] },
      });
      await answer(page, tunnel.id, null);
      await answer(page, (await waitCall(page, "set_context_prometheus")).id, null);
      await dlg.waitFor({ state: "detached" });
      assert.deepEqual((await events(page)).slice(-2), [["saved"], ["close"]]);
    },
  },
  {
    name: "bastion: a failed passphrase question counts as no; a failing store stops before the tunnel; switched off saves null",
    async run(page) {
      const t = { host: "b", port: 22, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [] };
      const dlg = await openDialog(page, entry("a", { tunnel: t }));
      assert.equal(await slot(dlg, "bastion-switch").getAttribute("aria-checked"), "true");
      await slot(dlg, "choose-key").click();
      await answer(page, (await waitCall(page, "plugin:dialog|open")).id, "/k1");
      await fail(page, (await waitCall(page, "ssh_key_needs_passphrase")).id, "unlesbar");
      assert.equal(await dlg.locator("#tunnel-passphrase").count(), 0);
      assert.equal(await slot(dlg, "save").isDisabled(), false);
      // A cancelled picker changes nothing.
      await slot(dlg, "choose-key").click();
      await answer(page, (await waitCall(page, "plugin:dialog|open", 2)).id, null);
      assert.equal(await dlg.locator("#tunnel-key").inputValue(), "/k1");

      await slot(dlg, "choose-key").click();
      await answer(page, (await waitCall(page, "plugin:dialog|open", 3)).id, "/k2");
      await answer(page, (await waitCall(page, "ssh_key_needs_passphrase", 2)).id, true);
      await dlg.locator("#tunnel-passphrase").fill("pw");
      await slot(dlg, "save").click();
      for (const cmd of ["set_context_display_name", "set_context_color", "set_context_production"])
        await answer(page, (await waitCall(page, cmd)).id, null);
      await fail(page, (await waitCall(page, "store_ssh_passphrase")).id, "Schlüsselbund gesperrt");
      await page.locator("[data-sonner-toast]", { hasText: "Schlüsselbund gesperrt" }).waitFor();
      assert.equal(await dlg.isVisible(), true);
      assert.equal((await calls(page, "set_context_tunnel")).length, 0);

      // Off: null, and no passphrase goes anywhere.
      await slot(dlg, "bastion-switch").click();
      await slot(dlg, "save").click();
      for (const cmd of ["set_context_display_name", "set_context_color", "set_context_production"])
        await answer(page, (await waitCall(page, cmd, 2)).id, null);
      const tunnel = await waitCall(page, "set_context_tunnel");
      assert.deepEqual(tunnel.args, { id: "a", tunnel: null });
      assert.equal((await calls(page, "store_ssh_passphrase")).length, 1);
    },
  },
  {
    name: "bastion: failed aliases give no suggestions; the aliases are asked once per opening",
    async run(page) {
      await setProps(page, { snapshot: snap([entry("a", { tunnel: { host: "", port: 22, user: "", jumps: [] } })]), settingsId: "a" });
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      for (const c of await calls(page, "ssh_config_aliases")) await fail(page, c.id, "kein HOME");
      await dlg.locator("#tunnel-host").focus();
      await dlg.locator("#tunnel-host").pressSequentially("b");
      assert.equal(await page.locator('[data-slot="host-suggestions"]').count(), 0);
      const asked = (await calls(page, "ssh_config_aliases")).length;
      // A changed entry refills the form but is not a new opening.
      await setProps(page, { snapshot: snap([entry("a", { displayName: "X", tunnel: { host: "", port: 22, user: "", jumps: [] } })]) });
      await page.waitForFunction(() => document.querySelector('[data-slot="display-name"]').value === "X");
      assert.equal((await calls(page, "ssh_config_aliases")).length, asked);
      await slot(dlg, "cancel").click();
      await dlg.waitFor({ state: "detached" });
      await setProps(page, { settingsId: "a" });
      await waitCall(page, "ssh_config_aliases", asked + 1);
    },
  },
  {
    name: "prometheus: the own bastion's tunnel has its own form with \"prom-bastion\" ids beside the context's; its edits are saved with the connection",
    async run(page) {
      const own = { host: "pb", port: 22, user: "pu", identityFile: null, keepaliveSeconds: null, jumps: [] };
      const prometheus = { url: "http://127.0.0.1:9090", throughTunnel: false, tunnel: own, usesToken: false, queries: {} };
      const dlg = await openDialog(
        page,
        entry("a", { tunnel: { host: "b", port: 22, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [] }, prometheus }),
      );
      const box = slot(dlg, "prom-bastion");
      await box.waitFor();
      assert.equal(await box.locator("#prom-bastion-host").inputValue(), "pb");
      assert.equal(await box.locator("#prom-bastion-user").inputValue(), "pu");
      assert.equal(await dlg.locator("#tunnel-host").inputValue(), "b");
      // Its host field offers the aliases too.
      await box.locator("#prom-bastion-host").fill("bastion-");
      await page.locator('[data-slot="host-suggestion"]').first().waitFor();
      assert.deepEqual(await page.locator('[data-slot="host-suggestion"]').allInnerTexts(), ["bastion-eu", "bastion-us"]);
      await page.keyboard.press("Escape");
      await box.locator("#prom-bastion-user").fill("");
      assert.equal(await slot(dlg, "save").isDisabled(), true);
      await box.locator("#prom-bastion-user").fill("metrics");
      await box.locator("#prom-bastion-port").fill("2200");
      await slot(dlg, "save").click();
      for (const cmd of ["set_context_display_name", "set_context_color", "set_context_production", "set_context_tunnel"])
        await answer(page, (await waitCall(page, cmd)).id, null);
      const saved = await waitCall(page, "set_context_prometheus");
      assert.deepEqual(saved.args.prometheus.tunnel, { ...own, host: "bastion-", port: 2200, user: "metrics" });
      assert.deepEqual((await calls(page, "set_context_tunnel"))[0].args.tunnel.host, "b");
    },
  },
  {
    name: "host-key watch: asks the tunnels in list order at once and every 2 s, skips errors, shows the first waiting key; cancel reopens; none waiting closes",
    async run(page) {
      await stopTime(page, ready, readyState);
      const tn = (host) => ({ host, port: 22, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [] });
      await setProps(page, {
        hostKeys: true,
        snapshot: snap([entry("c1", { tunnel: tn("b1") }), entry("plain"), entry("c2", { tunnel: tn("b2") }), entry("c3", { tunnel: tn("b3") })]),
      });
      const waiting = (host) => ({ state: "awaitingHostKey", host, fingerprint: "SHA256:" + host + "x".repeat(40) });
      // One scan: the answers in order until one is consumed by a waiting key.
      const scan = async (from, answers) => {
        let n = from;
        for (const a of answers) {
          n++;
          const c = await waitCall(page, "tunnel_status", n);
          if (a instanceof Error) await fail(page, c.id, a.message);
          else await answer(page, c.id, a);
        }
        return n;
      };
      // StrictMode starts the watch twice: only the second one lives.
      await page.waitForFunction(() => window.ctxHarness.calls("tunnel_status").length >= 1);
      let n = (await calls(page, "tunnel_status")).length;
      assert.equal((await calls(page, "tunnel_status"))[n - 1].args.id, "c1");
      await answer(page, (await calls(page, "tunnel_status"))[n - 1].id, { state: "up", proxy_url: "socks5://127.0.0.1:1" });
      n = await scan(n, [new Error("weg"), waiting("b3")]);
      assert.deepEqual((await calls(page, "tunnel_status")).slice(-3).map((c) => c.args.id), ["c1", "c2", "c3"]);
      const dlg = page.locator('[data-slot="host-key-dialog"]');
      await dlg.waitFor();
      assert.equal(await dlg.getAttribute("data-context-id"), "c3");
      assert.equal(await slot(dlg, "host-key-title").innerText(), "Unbekannter Host: b3");
      assert.equal(await slot(dlg, "host-key-fingerprint").innerText(), "SHA256:b3" + "x".repeat(40));
      assert.equal(await slot(dlg, "host-key-fingerprint").evaluate((e) => getComputedStyle(e).wordBreak), "break-all");
      assert.match(await dlg.innerText(), /Dieser Server steht noch nicht in ~\/\.ssh\/known_hosts\./);
      assert.match(await dlg.innerText(), /Nach dem Bestätigen wird der Schlüssel in known_hosts aufgenommen/);
      assert.equal(await slot(dlg, "host-key-cancel").innerText(), "Abbrechen");
      assert.equal(await slot(dlg, "host-key-trust").innerText(), "Fingerabdruck stimmt — verbinden");

      // Nothing more is asked before the 2 s are up.
      await page.clock.runFor(1900);
      assert.equal((await calls(page, "tunnel_status")).length, n);
      // Cancel: closed, and open again at the next check while the key waits;
      // the first waiting one in list order wins.
      await slot(dlg, "host-key-cancel").click();
      await dlg.waitFor({ state: "detached" });
      await page.clock.runFor(100);
      n = await scan(n, [waiting("b1")]);
      await dlg.waitFor();
      assert.equal(await slot(dlg, "host-key-title").innerText(), "Unbekannter Host: b1");
      // None waits: it closes.
      await page.clock.runFor(2000);
      n = await scan(n, [{ state: "up" }, null, { state: "connecting" }]);
      await dlg.waitFor({ state: "detached" });
      // Without any context with a tunnel nothing is asked.
      await setProps(page, { snapshot: snap([entry("plain")]) });
      await page.clock.runFor(4000);
      assert.equal((await calls(page, "tunnel_status")).length, n);
    },
  },
  {
    name: "host-key dialog: trust sends the shown fingerprint with both buttons disabled; success toasts, closes and reloads; a failure keeps it open",
    async run(page) {
      await stopTime(page, ready, readyState);
      const tn = { host: "bastion", port: 22, user: "u", identityFile: null, keepaliveSeconds: null, jumps: [] };
      await setProps(page, { hostKeys: true, lang: "en", snapshot: snap([entry("c1", { tunnel: tn })]) });
      const fp = "SHA256:" + "a".repeat(43);
      const waiting = { state: "awaitingHostKey", host: "bastion", fingerprint: fp };
      await page.waitForFunction(() => window.ctxHarness.calls("tunnel_status").length >= 1);
      await answerAll(page, "tunnel_status", waiting);
      const dlg = page.locator('[data-slot="host-key-dialog"]');
      await dlg.waitFor();
      assert.equal(await slot(dlg, "host-key-title").innerText(), "Unknown host: bastion");
      assert.equal(await slot(dlg, "host-key-trust").innerText(), "Fingerprint matches — connect");
      await slot(dlg, "host-key-trust").click();
      const first = await waitCall(page, "trust_host_key");
      assert.deepEqual(first.args, { id: "c1", fingerprint: fp });
      assert.equal(await slot(dlg, "host-key-trust").isDisabled(), true);
      assert.equal(await slot(dlg, "host-key-cancel").isDisabled(), true);
      const text = "SOCKS5-Proxy konnte nicht starten: no tunnel to this bastion";
      await fail(page, first.id, text);
      // The toaster takes a new toast on a timer of the page's stopped clock.
      await page.clock.runFor(10);
      await page.locator("[data-sonner-toast]", { hasText: text }).waitFor({ state: "attached" });
      assert.equal(await dlg.isVisible(), true);
      assert.equal(await slot(dlg, "host-key-trust").isDisabled(), false);
      assert.ok(!(await events(page)).some((e) => e[0] === "trusted"));

      await slot(dlg, "host-key-trust").click();
      const second = await waitCall(page, "trust_host_key", 2);
      await answer(page, second.id, null);
      await page.clock.runFor(10);
      await page.locator("[data-sonner-toast]", { hasText: "Hostkey von bastion gespeichert" }).waitFor({ state: "attached" });
      await dlg.waitFor({ state: "detached" });
      assert.deepEqual((await events(page)).at(-1), ["trusted"]);
      // Until the tunnel wakes it may still report the key: that is not asked again.
      const n = (await calls(page, "tunnel_status")).length;
      await page.clock.runFor(2000);
      await answer(page, (await waitCall(page, "tunnel_status", n + 1)).id, waiting);
      await page.clock.runFor(2000);
      await answer(page, (await waitCall(page, "tunnel_status", n + 2)).id, { state: "connecting" });
      assert.equal(await dlg.count(), 0);
    },
  },
];
