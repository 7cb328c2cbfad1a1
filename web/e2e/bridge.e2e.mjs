// The interface's bridge in a real browser against the real program in
// --serve: commands, channels, events, the restart, and the loopback security
// rules as the browser enforces them.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServe } from "./serve.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("bridge in the browser", () => {
  let srv;
  let page;
  let errors;
  before(async () => {
    srv = await startServe();
    ({ page, errors } = await openPage(browser, srv.url));
  });
  after(async () => {
    await page?.close();
    assert.equal(await srv.stop(), 0);
  });

  test("the page knows it runs on the serve backend and took the token out of the address", async () => {
    assert.equal(await page.evaluate(() => window.orvuIpc.backend), "serve");
    assert.equal(page.url(), srv.origin + "/");
    assert.equal(await page.evaluate(() => location.href.includes("token")), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orvu.serve.token")), srv.token);
    assert.deepEqual(errors, []);
  });

  test("invoke answers, rejects with the back end's text, and rejects unknown commands", async () => {
    const r = await page.evaluate(async () => {
      const { invoke } = window.orvuIpc;
      const echo = await invoke("test_echo", { text: "grüße", n: [1, 2] });
      const failure = await invoke("test_fail", { message: "kaputt" }).catch((e) => e);
      const unknown = await invoke("no_such_command").catch((e) => e);
      return { echo, failure, unknown };
    });
    assert.deepEqual(r.echo, { text: "grüße", n: [1, 2] });
    assert.equal(r.failure, "kaputt");
    assert.equal(r.unknown, "Command no_such_command not found");
  });

  test("a channel delivers its messages in order and ends with the end marker", async () => {
    const r = await page.evaluate(async () => {
      const { invoke, Channel } = window.orvuIpc;
      const ch = new Channel();
      const got = [];
      ch.onmessage = (m) => got.push(m.n);
      const answer = await invoke("test_stream", { count: 500, bytes: 1024, channel: ch });
      const t0 = Date.now();
      while (!ch.ended && Date.now() - t0 < 10000) await new Promise((res) => setTimeout(res, 10));
      return { answer, got, ended: ch.ended };
    });
    assert.equal(r.answer, 500);
    assert.equal(r.ended, true);
    assert.deepEqual(r.got, Array.from({ length: 500 }, (_, i) => i));
  });

  test("listen receives broadcast events until unlisten", async () => {
    const r = await page.evaluate(async () => {
      const { invoke, listen } = window.orvuIpc;
      const seen = [];
      const unlisten = await listen("contexts-changed", (e) => seen.push([e.event, e.payload]));
      await invoke("test_emit", { event: "contexts-changed", payload: { n: 1 } });
      await invoke("test_emit", { event: "other-event", payload: 0 });
      await invoke("test_echo");
      const before = seen.length;
      await unlisten();
      await invoke("test_emit", { event: "contexts-changed", payload: { n: 2 } });
      await invoke("test_echo");
      return { seen, before };
    });
    assert.deepEqual(r.seen, [["contexts-changed", { n: 1 }]]);
    assert.equal(r.before, 1);
  });

  test("dialogs: unavailable in the browser, queued answers with the test switch, message boxes refused", async () => {
    const r = await page.evaluate(async () => {
      const { invoke } = window.orvuIpc;
      const unavailable = await invoke("plugin:dialog|open", { options: {} }).catch((e) => e);
      await invoke("test_queue_dialog", { kind: "save", answer: "/tmp/export.csv" });
      const saved = await invoke("plugin:dialog|save", { options: { defaultPath: "pods.csv" } });
      const refused = await invoke("plugin:dialog|message", { message: "hi" }).catch((e) => e);
      return { unavailable, saved, refused };
    });
    assert.equal(r.unavailable, "Native dialogs are not available in the browser");
    assert.equal(r.saved, "/tmp/export.csv");
    assert.match(r.refused, /^plugin:dialog\|message not allowed/);
  });

  test("the Content-Security-Policy blocks an injected inline handler", async () => {
    const r = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      document.body.insertAdjacentHTML("beforeend", '<img id="probe" src="/no-such-image.png" onerror="window.__probeRan = true">');
      const t0 = Date.now();
      while (violations.length === 0 && Date.now() - t0 < 5000) await new Promise((res) => setTimeout(res, 20));
      return { ran: window.__probeRan === true, violations };
    });
    assert.equal(r.ran, false);
    assert.ok(r.violations.some((d) => d.startsWith("script-src")), JSON.stringify(r.violations));
  });

  test("three reloads keep the page working, with the token in no address, no cookie and no request", async () => {
    const requested = [];
    page.on("request", (r) => requested.push(r.url() + " " + JSON.stringify(r.headers())));
    for (let i = 1; i <= 3; i++) {
      const answer = await page.reload();
      assert.equal(answer.status(), 200, `reload ${i}`);
      await page.waitForFunction(() => typeof window.orvuIpc === "object");
      assert.equal(await page.evaluate(() => window.orvuIpc.backend), "serve");
      assert.deepEqual(await page.evaluate((n) => window.orvuIpc.invoke("test_echo", { reload: n }), i), { reload: i });
      assert.equal(page.url(), srv.origin + "/");
    }
    assert.ok(requested.length > 0);
    // The bridge's own request is the one place the token travels.
    const carrying = requested.filter((r) => r.includes(srv.token));
    assert.ok(carrying.every((r) => r.startsWith(`ws://127.0.0.1:${srv.port}/bridge?token=`)), carrying.join("\n"));
    assert.deepEqual(await page.context().cookies(), []);
    assert.equal(await page.evaluate(() => document.cookie), "");
    assert.deepEqual(errors, []);
  });

  test("page loads are logged as Started and Finished, and no log line carries the token", async () => {
    await srv.waitForLine((l) => l.includes(`WebView-Navigation url=${srv.origin}/ event=Started`));
    await srv.waitForLine((l) => l.includes(`WebView-Navigation url=${srv.origin}/ event=Finished`));
    const leaking = srv.lines.filter((l) => l !== srv.url && l.includes(srv.token));
    assert.deepEqual(leaking, []);
    assert.deepEqual(srv.errLines.filter((l) => l.includes(srv.token)), []);
  });
});

describe("loopback security in the browser", () => {
  let srv;
  before(async () => {
    srv = await startServe();
  });
  after(async () => {
    assert.equal(await srv.stop(), 0);
  });

  test("a tab without the token gets the page but no bridge; the bridge refuses a missing or wrong token; another host name gets nothing", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      const bare = await page.goto(srv.origin + "/");
      assert.equal(bare.status(), 200);
      assert.equal(bare.headers()["set-cookie"], undefined);
      assert.match(bare.headers()["content-security-policy"], /frame-ancestors 'none'/);
      await page.waitForFunction(() => typeof window.orvuIpc === "object");
      assert.equal(await page.evaluate(() => window.orvuIpc.backend), "browser");
      // From the program's own origin, so only the token is wrong.
      for (const [what, query] of [
        ["missing", ""],
        ["wrong", "?token=" + "0".repeat(64)],
      ]) {
        const outcome = await page.evaluate(
          (url) =>
            new Promise((resolve) => {
              const ws = new WebSocket(url);
              ws.onopen = () => resolve("open");
              ws.onerror = () => resolve("refused");
            }),
          `ws://127.0.0.1:${srv.port}/bridge${query}`,
        );
        assert.equal(outcome, "refused", `${what} token`);
      }
      await srv.waitForLine((l) => l.includes("request refused reason=token"));
      assert.deepEqual(await context.cookies(), []);
      const otherName = await page.goto(`http://localhost:${srv.port}/#token=${srv.token}`);
      assert.equal(otherName.status(), 403);
      assert.equal(otherName.headers()["referrer-policy"], "no-referrer");
    } finally {
      await context.close();
    }
  });

  test("a page of another origin cannot open the bridge, even knowing the token", async () => {
    const foreign = createServer((_req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title>foreign</title>");
    });
    await new Promise((res) => foreign.listen(0, "127.0.0.1", res));
    const page = await browser.newPage();
    try {
      await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
      const outcome = await page.evaluate(
        ({ port, token }) =>
          new Promise((resolve) => {
            const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge?token=${token}`);
            ws.onopen = () => resolve("open");
            ws.onerror = () => resolve("refused");
          }),
        { port: srv.port, token: srv.token },
      );
      assert.equal(outcome, "refused");
      await srv.waitForLine((l) => l.includes("request refused reason=origin"));
      assert.equal(srv.lines.some((l) => l.includes("event=Finished")), false);
    } finally {
      await page.close();
      foreign.close();
    }
  });
});

describe("restart", () => {
  test("the page reconnects to the re-executed program on the same port and token", async () => {
    const srv = await startServe();
    const { page } = await openPage(browser, srv.url);
    try {
      const firstLoads = srv.lines.filter((l) => l.includes("event=Finished")).length;
      const reloaded = page.waitForEvent("load", { timeout: 20_000 });
      await page.evaluate(() => {
        window.orvuIpc.invoke("plugin:process|restart").catch(() => {});
      });
      await reloaded;
      await page.waitForFunction(() => typeof window.orvuIpc === "object");
      const echo = await page.evaluate(() => window.orvuIpc.invoke("test_echo", { after: "restart" }));
      assert.deepEqual(echo, { after: "restart" });
      assert.equal(await page.evaluate(() => window.orvuIpc.backend), "serve");
      assert.equal(srv.lines.filter((l) => l === srv.url).length, 2);
      assert.ok(srv.lines.filter((l) => l.includes("event=Finished")).length > firstLoads);
    } finally {
      await page.close();
      assert.equal(await srv.stop(), 0);
    }
  });
});
