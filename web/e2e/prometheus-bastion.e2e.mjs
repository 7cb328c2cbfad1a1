// The Prometheus section's own route in headless Chromium against the real
// program in --serve: a real Prometheus that only the loopback of the SSH
// fixture's chain bastion serves (jump1 → jump2 → bastion in network
// namespaces, tests/ssh), the bastion's host key missing from known_hosts,
// the own tunnel taken from a real ~/.ssh/config and the jump hosts logging
// in through the fixture's ssh-agent.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startPrometheus } from "./prometheus.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { needSsh, startSshFixture } from "./ssh.mjs";
import { configDir, tempDir, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";

const ALIAS = "prom-bastion-e2e";

const lines = (text) => text.split("\n").filter(Boolean);

describe("Prometheus through its own bastion", { skip: needSsh("chain") }, () => {
  let fx;
  let prom;
  let browser;
  let kubeDir;
  before(async () => {
    kubeDir = tempDir("orvu-e2e-prom-bastion-");
    fx = startSshFixture("chain");
    prom = await startPrometheus(
      {
        pods: [
          { ns: "shop", pod: "web-1", cpuCores: 0.25, memoryBytes: 64e6 },
          { ns: "shop", pod: "web-2", cpuCores: 0.5, memoryBytes: 96e6 },
        ],
        nodes: [{ node: "node-a", cpuCores: 1.5, memoryBytes: 4e9 }],
      },
      { netns: fx.env.SSH_NETNS_BASTION },
    );
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await prom?.stop();
    fx?.stop();
    kubeDir?.remove();
  });

  // "SHA256:…" as ssh-keygen -lf prints it for a public key "type base64".
  function fingerprintOf(publicKey) {
    const file = join(kubeDir.dir, "bastion-key.pub");
    writeFileSync(file, publicKey + "\n");
    return execFileSync("ssh-keygen", ["-lf", file], { encoding: "utf8" }).split(/\s+/)[1];
  }

  // The fixture's known_hosts without the bastion's lines.
  function knownHostsWithoutBastion() {
    const bastion = new Set(lines(readFileSync(fx.env.SSH_BASTION_KNOWN_HOSTS, "utf8")));
    return lines(readFileSync(fx.env.SSH_KNOWN_HOSTS, "utf8"))
      .filter((l) => !bastion.has(l))
      .map((l) => l + "\n")
      .join("");
  }

  // The bastion under an alias, behind jump1 and jump2, in the user's ~/.ssh/config.
  function sshConfig() {
    const e = fx.env;
    const block = (alias, server, extra = []) => [
      `Host ${alias}`,
      `  HostName ${e[`SSH_${server}_HOST`]}`,
      `  Port ${e[`SSH_${server}_PORT`]}`,
      `  User ${e.SSH_USER}`,
      ...extra,
    ];
    return [
      ...block(ALIAS, "BASTION", [`  IdentityFile ${e.SSH_KEY_ED25519}`, "  ProxyJump jump1,jump2"]),
      ...block("jump1", "JUMP1"),
      ...block("jump2", "JUMP2"),
      "",
    ].join("\n");
  }

  test("an unknown bastion key: the note with its fingerprint, trust, the re-test reaches, save waits for host and user", async () => {
    const e = fx.env;
    // Nothing on this machine's loopback answers at the address: only the bastion's does.
    await assert.rejects(fetch(`${prom.url}/-/ready`), "a Prometheus answered on the host's loopback");

    const kube = writeKubeconfig(kubeDir.dir, ["prom-own-bastion"]);
    const id = kube.ids["prom-own-bastion"];
    const srv = await startServe([], {
      env: { KUBECONFIG: kube.path, SSH_AUTH_SOCK: e.SSH_AGENT_MAIN },
      prepare: (home) => {
        writeConfig(home, {
          settings: { language: "de", languageChosen: true, setupCompleted: true },
          contexts: { [id]: { pinned: true } },
        });
        mkdirSync(join(home, ".ssh"), { mode: 0o700 });
        writeFileSync(join(home, ".ssh", "config"), sshConfig());
        writeFileSync(join(home, ".ssh", "known_hosts"), knownHostsWithoutBastion());
      },
    });
    const knownHosts = join(srv.home, ".ssh", "known_hosts");
    const before = lines(readFileSync(knownHosts, "utf8"));
    const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (err) => errors.push(String(err)));
    try {
      await loadServe(page, srv.url);
      await page.locator('[data-slot="hotbar"]').waitFor({ timeout: 20_000 });
      await page.locator(`[data-slot="hotbar-context"][data-context-id="${id}"]`).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Cluster-Einstellungen…" }).click();
      const dlg = page.locator('[data-slot="context-settings"]');
      await dlg.waitFor();
      const save = dlg.locator('[data-slot="save"]');

      await dlg.locator('[data-slot="prometheus-switch"]').click();
      await dlg.locator('[data-slot="prometheus-url"]').fill(prom.url);
      await dlg.locator('[data-slot="prometheus-route"]').click();
      await page.locator('[role="option"][data-route="own"]').click();
      const form = dlg.locator('[data-slot="prom-bastion"] [data-slot="tunnel-form"]');
      await form.waitFor();
      assert.equal(await save.isDisabled(), true, "save with a blank own tunnel");

      // The alias from ~/.ssh/config: address, port, user, key and both jumps.
      const host = dlg.locator("#prom-bastion-host");
      const user = dlg.locator("#prom-bastion-user");
      await host.fill(ALIAS);
      const found = form.locator('[data-slot="ssh-found"]');
      await found.waitFor();
      await found.locator('[data-slot="ssh-apply"]').click();
      await found.waitFor({ state: "detached" });
      assert.equal(await host.inputValue(), e.SSH_BASTION_HOST);
      assert.equal(await user.inputValue(), e.SSH_USER);
      assert.equal(await dlg.locator("#prom-bastion-key").inputValue(), e.SSH_KEY_ED25519);
      assert.equal(
        await form.locator('[data-slot="jump-line"]').innerText(),
        `${e.SSH_USER}@${e.SSH_JUMP1_HOST}:${e.SSH_JUMP1_PORT} → ${e.SSH_USER}@${e.SSH_JUMP2_HOST}:${e.SSH_JUMP2_PORT} → ${e.SSH_BASTION_HOST}`,
      );

      // Save waits for both the own tunnel's host and its user.
      for (const c of [
        { host: "", user: e.SSH_USER, disabled: true },
        { host: "  ", user: e.SSH_USER, disabled: true },
        { host: e.SSH_BASTION_HOST, user: "", disabled: true },
        { host: e.SSH_BASTION_HOST, user: "  ", disabled: true },
        { host: "", user: "", disabled: true },
        { host: e.SSH_BASTION_HOST, user: e.SSH_USER, disabled: false },
      ]) {
        await host.fill(c.host);
        await user.fill(c.user);
        assert.equal(await save.isDisabled(), c.disabled, `save with host ${JSON.stringify(c.host)} and user ${JSON.stringify(c.user)}`);
      }

      // The test stops at the unknown key: the note shows the fingerprint ssh-keygen prints.
      const fingerprint = fingerprintOf(e.SSH_BASTION_HOSTKEY_ED25519);
      assert.match(fingerprint, /^SHA256:/);
      const probe = dlg.locator('[data-slot="prometheus-probe"]');
      await dlg.locator('[data-slot="prometheus-test"]').click();
      await probe.waitFor({ timeout: 120_000 });
      assert.equal(
        await probe.innerText(),
        `Der Hostkey von ${e.SSH_BASTION_HOST} ist unbekannt (${fingerprint}). Bitte in den Context-Einstellungen bestätigen.`,
      );
      assert.equal(await probe.getAttribute("data-tone"), "warn");
      const note = dlg.locator('[data-slot="prometheus-hostkey"]');
      assert.equal(await note.locator('[data-slot="fingerprint"]').innerText(), fingerprint);
      assert.deepEqual(lines(readFileSync(knownHosts, "utf8")), before, "known_hosts changed before the trust");

      // Trusted: one known_hosts line with the bastion's key, and the re-test reaches Prometheus.
      const trust = note.locator('[data-slot="prometheus-trust"]');
      assert.equal(await trust.innerText(), "Hostkey bestätigen");
      await trust.click();
      await note.waitFor({ state: "detached", timeout: 120_000 });
      await dlg
        .locator('[data-slot="prometheus-probe"][data-tone="ok"]')
        .waitFor({ timeout: 120_000 })
        .catch(async () => assert.fail(`no reaching re-test; the probe reads: ${await probe.innerText().catch(() => "(none)")}`));
      assert.equal(await probe.innerText(), `Erreichbar, ${prom.objects} Objekte mit Werten.`);
      const after = lines(readFileSync(knownHosts, "utf8"));
      assert.equal(after.length, before.length + 1, after.join("\n"));
      assert.ok(after.at(-1).includes(e.SSH_BASTION_HOSTKEY_ED25519.split(" ")[1]), after.at(-1));

      // Saved: the own tunnel with its jumps, which log in through the agent.
      await save.click();
      await dlg.waitFor({ state: "detached" });
      const saved = JSON.parse(readFileSync(join(configDir(srv.home), "contexts.json"), "utf8")).contexts[id].prometheus;
      assert.deepEqual([saved.url, saved.throughTunnel], [prom.url, false]);
      assert.deepEqual(
        saved.tunnel,
        {
          host: e.SSH_BASTION_HOST,
          port: Number(e.SSH_BASTION_PORT),
          user: e.SSH_USER,
          identityFile: e.SSH_KEY_ED25519,
          keepaliveSeconds: null,
          jumps: ["JUMP1", "JUMP2"].map((s) => ({
            host: e[`SSH_${s}_HOST`],
            port: Number(e[`SSH_${s}_PORT`]),
            user: e.SSH_USER,
            identityFile: null,
          })),
        },
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
