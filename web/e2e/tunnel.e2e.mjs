// The tunnel views on the program's own page in headless Chromium against the
// real program in --serve: the tunnel form of the context settings dialog
// with a real ~/.ssh/config and OpenSSH key files in a fresh HOME and the
// passphrase in a real keyring; the host-key dialog with real sshd bastions
// (tests/ssh) in front of the local test cluster.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { startKeyring } from "./keyring.mjs";
import { needSsh, startSshFixture } from "./ssh.mjs";
import { configDir, tempDir, until, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const SSH_SERVICE = "dev.zelto.orvu.k8s.ssh";
const settings = { settings: { language: "de", languageChosen: true, setupCompleted: true } };
const readContexts = (home) => JSON.parse(readFileSync(join(configDir(home), "contexts.json"), "utf8"));

let browser;
let kubeDir;
before(async () => {
  browser = await launchBrowser();
  kubeDir = tempDir("orvu-e2e-tunnel-");
});
after(async () => {
  await browser?.close();
  kubeDir?.remove();
});

async function open(srv) {
  const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await loadServe(page, srv.url);
  await page.locator('[data-slot="hotbar"]').waitFor({ timeout: 20_000 });
  return { context, page, errors };
}

async function openSettings(page, id) {
  await page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Cluster-Einstellungen…" }).click();
  const dlg = page.locator('[data-slot="context-settings"]');
  await dlg.waitFor();
  return dlg;
}

// "SHA256:…" as ssh-keygen -lf prints it for a public key "type base64".
function fingerprintOf(publicKey, dir) {
  const file = join(dir, `key-${Date.now()}-${Math.random().toString(36).slice(2)}.pub`);
  writeFileSync(file, publicKey + "\n");
  return execFileSync("ssh-keygen", ["-lf", file], { encoding: "utf8" }).split(/\s+/)[1];
}

// The pids of `ss -p` lines: users:(("name",pid=N,fd=M),...).
const pidsOf = (line) => Array.from(line.matchAll(/pid=(\d+)/g), (m) => Number(m[1]));
const ss = (...args) => execFileSync("ss", ["-Htnp", ...args], { encoding: "utf8" }).split("\n").filter(Boolean);

// The program's pid: the one listening on its --serve port.
const programPid = (srv) => pidsOf(execFileSync("ss", ["-Htlnp", `( sport = :${srv.port} )`], { encoding: "utf8" }))[0];

// The local ports of the program's connections to a server port.
const connectionsTo = (pid, port) =>
  ss("state", "established", `( dport = :${port} )`)
    .filter((l) => pidsOf(l).includes(pid))
    .map((l) => Number(l.trim().split(/\s+/)[2].split(":").pop()));

// Ends the server's side of one connection (the sshd processes holding it).
function cut(port, local) {
  for (const line of ss("state", "established", `( sport = :${port} and dport = :${local} )`))
    for (const pid of pidsOf(line)) process.kill(pid);
}

describe("tunnel form", () => {
  let keyring;
  before(async () => {
    keyring = await startKeyring();
  });
  after(async () => {
    await keyring?.stop();
  });

  test("suggestions, the found box and apply, an encrypted key's passphrase into the keyring, the tunnel into contexts.json", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["form-ctx"]);
    const id = kube.ids["form-ctx"];
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path, ...keyring.env },
      prepare: (home) => {
        writeConfig(home, { ...settings, contexts: { [id]: { pinned: true } } });
        const ssh = join(home, ".ssh");
        mkdirSync(ssh, { mode: 0o700 });
        for (const [name, pass] of [["id_plain", ""], ["id_other", ""], ["id_enc", "secret phrase"]])
          execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", pass, "-C", name, "-f", join(ssh, name)]);
        writeFileSync(
          join(ssh, "config"),
          [
            "Host bastion-eu",
            "  HostName 10.1.2.3",
            "  User ops",
            "  Port 2222",
            "  ServerAliveInterval 30",
            "  IdentityFile ~/.ssh/id_plain",
            "  IdentityFile ~/.ssh/id_other",
            "  ProxyJump jump-a",
            "Host bastion-us",
            "  HostName 10.9.9.9",
            "Host jump-a",
            "  HostName jump.example",
            "  User hopper",
            "",
          ].join("\n"),
        );
      },
    });
    const { context, page, errors } = await open(srv);
    const ssh = join(srv.home, ".ssh");
    try {
      let dlg = await openSettings(page, id);
      await dlg.locator('[data-slot="bastion-switch"]').click();
      const host = dlg.locator("#tunnel-host");
      await host.pressSequentially("bast");
      await page.locator('[data-slot="host-suggestion"]').first().waitFor();
      assert.deepEqual(await page.locator('[data-slot="host-suggestion"]').allInnerTexts(), ["bastion-eu", "bastion-us"]);

      // The exact alias: no suggestion, the found box with both key files.
      await host.fill("bastion-eu");
      const box = dlg.locator('[data-slot="ssh-found"]');
      await box.waitFor();
      assert.equal(await page.locator('[data-slot="host-suggestion"]').count(), 0);
      assert.deepEqual(await box.locator('[data-slot="ssh-found-line"]').allInnerTexts(), [
        "Adresse: 10.1.2.3",
        "Benutzer: ops",
        "Port: 2222",
        "Keepalive: alle 30 s",
        `Schlüssel: ${join(ssh, "id_plain")} (und 1 weitere — übernommen wird der erste)`,
        "Sprung über: jump.example",
      ]);
      await box.locator('[data-slot="ssh-apply"]').click();
      await box.waitFor({ state: "detached" });
      assert.equal(await host.inputValue(), "10.1.2.3");
      assert.equal(await dlg.locator("#tunnel-port").inputValue(), "2222");
      assert.equal(await dlg.locator("#tunnel-user").inputValue(), "ops");
      assert.equal(await dlg.locator("#tunnel-key").inputValue(), join(ssh, "id_plain"));
      assert.equal(await dlg.locator('[data-slot="jump-line"]').innerText(), "hopper@jump.example:22 → 10.1.2.3");

      // The encrypted key, picked in the open dialog: its passphrase is asked for.
      await page.evaluate((p) => window.orvuIpc.invoke("test_queue_dialog", { kind: "open", answer: p }), join(ssh, "id_enc"));
      await dlg.locator('[data-slot="choose-key"]').click();
      await until(async () => (await dlg.locator("#tunnel-key").inputValue()) === join(ssh, "id_enc"), "the picked key in the field");
      const pass = dlg.locator("#tunnel-passphrase");
      await pass.waitFor();
      const save = dlg.locator('[data-slot="save"]');
      assert.equal(await save.isDisabled(), true);
      await host.fill(" 10.1.2.3 ");
      await dlg.locator("#tunnel-user").fill("  ops  ");
      assert.equal(await save.isDisabled(), true);
      await pass.fill("secret phrase");
      assert.equal(await save.isDisabled(), false);
      await save.click();
      await dlg.waitFor({ state: "detached" });

      assert.equal(keyring.lookup(SSH_SERVICE, join(ssh, "id_enc")), "secret phrase");
      const file = readFileSync(join(configDir(srv.home), "contexts.json"), "utf8");
      assert.ok(!file.includes("secret phrase"), "the passphrase is not in contexts.json");
      assert.deepEqual(readContexts(srv.home).contexts[id].tunnel, {
        host: "10.1.2.3",
        port: 2222,
        user: "ops",
        identityFile: join(ssh, "id_enc"),
        keepaliveSeconds: 30,
        jumps: [{ host: "jump.example", port: 22, user: "hopper", identityFile: null }],
      });

      // Opened again the switch is on with the saved tunnel; off and saved is null.
      await until(async () => (await page.locator('[data-slot="context-settings"]').count()) === 0, "the dialog closed");
      dlg = await openSettings(page, id);
      assert.equal(await dlg.locator('[data-slot="bastion-switch"]').getAttribute("aria-checked"), "true");
      assert.equal(await dlg.locator("#tunnel-host").inputValue(), "10.1.2.3");
      assert.equal(await dlg.locator("#tunnel-passphrase").count(), 0);
      await dlg.locator('[data-slot="bastion-switch"]').click();
      await dlg.locator('[data-slot="save"]').click();
      await dlg.waitFor({ state: "detached" });
      assert.equal(readContexts(srv.home).contexts[id].tunnel ?? null, null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});

const noCluster = !process.env.ORVU_TEST_CLUSTER && process.env.CI !== "true" && "the local test cluster is not up (ORVU_TEST_CLUSTER)";

describe("host-key dialog", { skip: needSsh("basic") || noCluster }, () => {
  let fx;
  before(() => {
    fx = startSshFixture("basic");
  });
  after(() => fx?.stop());

  test("unknown bastion keys: pending connects, the dialog in list order, cancel, trust with the shown fingerprint, then connected", async () => {
    const kube = writeKubeconfig(kubeDir.dir, ["tun-a", "tun-b", "tun-c"]);
    const [a, b, c] = ["tun-a", "tun-b", "tun-c"].map((n) => kube.ids[n]);
    const e = fx.env;
    const tunnel = (alias, key = e.SSH_KEY_ED25519) => ({
      host: e[`SSH_${alias}_HOST`],
      port: Number(e[`SSH_${alias}_PORT`]),
      user: e.SSH_USER,
      identityFile: key,
      keepaliveSeconds: null,
      jumps: [],
    });
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path },
      prepare: (home) => {
        mkdirSync(join(home, ".ssh"), { mode: 0o700 });
        // C's own copy of the key, which the test spoils later.
        copyFileSync(e.SSH_KEY_ED25519, join(home, "c_key"));
        chmodSync(join(home, "c_key"), 0o600);
        writeConfig(home, {
          ...settings,
          contexts: {
            [a]: { pinned: true, order: 0, tunnel: tunnel("HOSTKEY_ED25519") },
            [b]: { pinned: true, order: 1, tunnel: tunnel("HOSTKEY_ECDSA") },
            [c]: { pinned: true, order: 2, tunnel: tunnel("HOSTKEY_ECDSA", join(home, "c_key")) },
          },
        });
      },
    });
    const { context, page, errors } = await open(srv);
    const knownHosts = join(srv.home, ".ssh", "known_hosts");
    const lines = () => (existsSync(knownHosts) ? readFileSync(knownHosts, "utf8").split("\n").filter(Boolean) : []);
    const fpA = fingerprintOf(e.SSH_HOSTKEY_ED25519_HOSTKEY_ED25519, kubeDir.dir);
    const fpB = fingerprintOf(e.SSH_HOSTKEY_ECDSA_HOSTKEY_ECDSA, kubeDir.dir);
    const hostA = e.SSH_HOSTKEY_ED25519_HOST;
    const dlg = page.locator('[data-slot="host-key-dialog"]');
    try {
      // B's connect waits for its key and fails with the pending text.
      const refusedB = await page.evaluate((id) => window.orvuIpc.commands.cluster.connect(id).then(() => "connected", (err) => String(err)), b);
      assert.ok(refusedB.includes(`Der Hostkey von ${e.SSH_HOSTKEY_ECDSA_HOST} ist unbekannt (${fpB}). Bitte in den Context-Einstellungen bestätigen.`), refusedB);
      // A, the active context: opening a list fails the same way.
      await page.locator('[data-slot="resource-tree"]:not([aria-disabled]) [data-entry="/v1/Pod"]').click();
      await page
        .locator('[data-slot="workspace"]')
        .getByText(`Der Hostkey von ${hostA} ist unbekannt (${fpA}).`, { exact: false })
        .first()
        .waitFor({ timeout: 30_000 });

      // Both wait: the dialog shows the first in list order, with the fingerprint ssh-keygen prints.
      await dlg.waitFor({ timeout: 10_000 });
      assert.equal(await dlg.getAttribute("data-context-id"), a);
      assert.equal(await dlg.locator('[data-slot="host-key-title"]').innerText(), `Unbekannter Host: ${hostA}`);
      assert.equal(await dlg.locator('[data-slot="host-key-fingerprint"]').innerText(), fpA);
      // Cancelled, it opens again while the tunnel still waits.
      await dlg.locator('[data-slot="host-key-cancel"]').click();
      await dlg.waitFor({ state: "detached" });
      await dlg.waitFor({ timeout: 10_000 });
      assert.equal(await dlg.getAttribute("data-context-id"), a);

      // A fingerprint other than the waiting key's is refused, and nothing is written.
      const changed = await page.evaluate(
        (id) => window.orvuIpc.invoke("trust_host_key", { id, fingerprint: "SHA256:" + "A".repeat(43) }).then(() => "trusted", (err) => String(err)),
        a,
      );
      assert.equal(changed, `Der Hostkey von ${hostA} hat sich seit der Anzeige geändert.`);
      assert.deepEqual(lines(), []);

      // Trusted: one line, a toast, and the next waiting key (B) follows.
      await dlg.locator('[data-slot="host-key-trust"]').click();
      await page.locator("[data-sonner-toast]", { hasText: `Hostkey von ${hostA} gespeichert` }).waitFor();
      assert.equal(lines().length, 1);
      assert.ok(lines()[0].includes(e.SSH_HOSTKEY_ED25519_HOSTKEY_ED25519.split(" ")[1]), lines()[0]);
      await until(async () => (await dlg.getAttribute("data-context-id").catch(() => null)) === b, "the dialog for the second context", 15_000);
      assert.equal(await dlg.locator('[data-slot="host-key-fingerprint"]').innerText(), fpB);
      await dlg.locator('[data-slot="host-key-trust"]').click();
      // Both bastions listen on the same address: the second toast reads like the first.
      const saved = page.locator("[data-sonner-toast]", { hasText: `Hostkey von ${e.SSH_HOSTKEY_ECDSA_HOST} gespeichert` });
      await until(async () => (await saved.count()) === (hostA === e.SSH_HOSTKEY_ECDSA_HOST ? 2 : 1), "the second toast");
      assert.equal(lines().length, 2);

      // A's list again: connected through the tunnel without a prompt; the state line says so.
      await page.reload();
      await page.locator('[data-slot="resource-table"]').first().waitFor({ timeout: 30_000 });
      await page.locator('[data-slot="forward-list-trigger"]').click();
      await until(
        async () => (await page.locator('[data-slot="forward-tunnel-state"]').textContent().catch(() => null)) === `${hostA} · verbunden`,
        "the state line reading connected",
        30_000,
      );
      await page.keyboard.press("Escape");
      assert.equal(await dlg.count(), 0);
      assert.equal(lines().length, 2);

      // C's tunnel to B's bastion (trusted now) comes up; once it loses its
      // connection and its key file cannot be read any more, it fails for good
      // and its message stands in the state line.
      const pid = programPid(srv);
      const portB = Number(e.SSH_HOSTKEY_ECDSA_PORT);
      await until(() => connectionsTo(pid, portB).length === 0, "B's parked tunnel let go", 30_000);
      const connectedC = await page.evaluate((id) => window.orvuIpc.commands.cluster.connect(id).then(() => "connected", (err) => String(err)), c);
      assert.equal(connectedC, "connected");
      await page.locator(`[data-slot="hotbar-context"][data-context-id="${c}"]`).click();
      await page.locator('[data-slot="forward-list-trigger"]').click();
      const stateText = () => page.locator('[data-slot="forward-tunnel-state"]').textContent().catch(() => null);
      await until(async () => (await stateText()) === `${e.SSH_HOSTKEY_ECDSA_HOST} · verbunden`, "C's tunnel up", 30_000);
      const [local] = connectionsTo(pid, portB);
      assert.ok(local, "C's connection to its bastion");
      writeFileSync(join(srv.home, "c_key"), "not a key\n");
      cut(portB, local);
      await until(
        async () => (await page.locator('[data-slot="forward-tunnel"]').getAttribute("data-state").catch(() => null)) === "failed",
        "C's tunnel failed",
        60_000,
      );
      const status = await page.evaluate((id) => window.orvuIpc.commands.contexts.tunnelStatus(id), c);
      assert.equal(status.state, "failed");
      assert.ok(status.message.length > 0);
      await until(async () => (await stateText()) === `${e.SSH_HOSTKEY_ECDSA_HOST} · ${status.message}`, "the failure's message in the state line");
      assert.equal(await page.locator('[data-slot="forward-tunnel"] [data-tone="warn"]').count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
