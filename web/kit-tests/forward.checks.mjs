// Browser checks of the status bar's forward list on the harness page
// forward.html, over a scripted transport: the tunnel row's state colours,
// no row for an unknown tunnel state, the error colour of the icon, and a
// failed poll that empties the list.
import assert from "node:assert/strict";

export const page = "forward.html";
export const ready = "#ready";
export const readyState = "attached";

const h = (page, fn, ...args) => page.evaluate(([f, a]) => window.forwardHarness[f](...a), [fn, args]);
const slot = (page, name) => page.locator(`[data-slot="${name}"]`);

// Shows the list with `props` and answers every poll sent so far with `list`
// (StrictMode mounts twice, so the first poll may be the second call).
async function showWith(page, props, list) {
  await h(page, "setProps", { shown: true, contextId: "c1", ...props });
  await page.waitForFunction(() => window.forwardHarness.calls("list_port_forwards").length > 0, null, { timeout: 5000 });
  for (const call of await h(page, "calls", "list_port_forwards")) await h(page, "answer", call.id, list);
}

const forward = (extra = {}) => ({
  id: 1,
  namespace: "shop",
  pod: "db-0",
  label: null,
  remotePort: 5432,
  localPort: 40001,
  bindAddress: "127.0.0.1",
  connections: 0,
  error: null,
  ...extra,
});

async function colourOf(locator) {
  return locator.evaluate((el) => getComputedStyle(el).color);
}

export const tests = [
  {
    name: "forward list: the tunnel row is ok while up and a warning while connecting; the icon follows it",
    async run(page) {
      await showWith(page, { tunnelHost: "bastion.example", tunnelStatus: { state: "up" } }, []);
      const trigger = slot(page, "forward-list-trigger");
      await trigger.waitFor();
      assert.equal(await trigger.getAttribute("data-tone"), "ok");
      assert.equal(await trigger.getAttribute("aria-label"), "Verbindungen");
      await trigger.click();
      const row = slot(page, "forward-tunnel");
      await row.waitFor();
      assert.equal(await row.innerText(), "SSH-Tunnel\nbastion.example · verbunden");
      const ok = await colourOf(row.locator('[data-tone="ok"]'));
      assert.match(await slot(page, "forward-none").innerText(), /Keine Port-Weiterleitung offen/);

      await h(page, "setProps", { tunnelStatus: { state: "connecting" } });
      await row.locator('[data-tone="warn"]').waitFor();
      assert.equal(await trigger.getAttribute("data-tone"), "none");
      assert.notEqual(await colourOf(row.locator('[data-tone="warn"]')), ok);
      assert.match(await row.innerText(), /bastion\.example · verbindet/);

      // Every other state in the warning colour with its text; a failed
      // tunnel's message as it was made.
      for (const [status, text] of [
        [{ state: "reconnecting", attempt: 3, message: "refused" }, "Neuaufbau, Versuch 3"],
        [{ state: "awaitingHostKey", host: "b", fingerprint: "SHA256:x" }, "wartet auf Bestätigung des Hostkeys"],
        [{ state: "failed", message: "authentication failed for ops@bastion" }, "authentication failed for ops@bastion"],
      ]) {
        await h(page, "setProps", { tunnelStatus: status });
        await page.waitForFunction(
          (want) => document.querySelector('[data-slot="forward-tunnel-state"]')?.textContent === want,
          "bastion.example · " + text,
          { timeout: 5000 },
        );
        assert.equal(await row.getAttribute("data-state"), status.state);
        assert.equal(await row.locator('[data-tone="warn"]').count(), 1);
      }
    },
  },
  {
    name: "forward list: an unknown tunnel state shows no tunnel row; without tunnel and forwards nothing shows",
    async run(page) {
      await showWith(page, { tunnelHost: "bastion.example", tunnelStatus: null }, []);
      await slot(page, "forward-list-trigger").click();
      await slot(page, "forward-none").waitFor();
      assert.equal(await slot(page, "forward-tunnel").count(), 0);

      await page.keyboard.press("Escape");
      await h(page, "setProps", { tunnelHost: null });
      await slot(page, "forward-list-trigger").waitFor({ state: "detached", timeout: 5000 });
    },
  },
  {
    name: "forward list: a forward with an error tints the icon in the error colour and shows its text; a failed poll empties it",
    async run(page) {
      await showWith(page, { tunnelHost: "bastion.example", tunnelStatus: { state: "up" } }, [
        forward({ id: 1, label: "db", connections: 2 }),
        forward({ id: 2, localPort: 40002, error: "pod db-1 is gone" }),
      ]);
      const trigger = slot(page, "forward-list-trigger");
      await page.waitForFunction(
        () => document.querySelector('[data-slot="forward-list-trigger"]')?.getAttribute("data-tone") === "error",
        null,
        { timeout: 5000 },
      );
      assert.equal(await slot(page, "forward-count").innerText(), "2");
      await trigger.click();
      await slot(page, "forward-item").nth(1).waitFor();
      assert.deepEqual(await slot(page, "forward-address").allInnerTexts(), ["127.0.0.1:40001 → 5432", "127.0.0.1:40002 → 5432"]);
      assert.deepEqual(await slot(page, "forward-detail").allInnerTexts(), ["db · 2 verbunden", "db-0"]);
      assert.equal(await slot(page, "forward-error").innerText(), "pod db-1 is gone");

      // The next poll fails: the list empties, the tunnel keeps the control.
      const before = (await h(page, "calls", "list_port_forwards")).length;
      await page.waitForFunction((n) => window.forwardHarness.calls("list_port_forwards").length > n, before, { timeout: 10_000 });
      const next = (await h(page, "calls", "list_port_forwards")).at(-1);
      await h(page, "fail", next.id, "no session");
      await slot(page, "forward-none").waitFor({ timeout: 5000 });
      assert.equal(await slot(page, "forward-count").count(), 0);
      assert.equal(await trigger.getAttribute("data-tone"), "ok");
    },
  },
];
