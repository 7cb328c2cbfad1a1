// The interface in headless Chromium against the real program in --serve:
// how long a page takes from navigation until the application root shows the
// selected context of the kubeconfig (settings and contexts read, bridge up),
// and how long a 20 MB answer takes to reach the page through the bridge.
//
//   node bench/page-boot/page_boot.mjs ORVU_K8S
//
// Prints the medians and whether they stay within the targets (boot 1 s,
// 20 MB answer 400 ms); exits 1 when one is over.
import { launchBrowser, openPage, startServe } from "../../web/e2e/serve.mjs";
import { tempDir, writeKubeconfig } from "../../web/e2e/root-fixtures.mjs";

const BOOT_TARGET_MS = 1000;
const BIG_TARGET_MS = 400;
const RUNS = 15;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

process.env.ORVU_BIN ??= process.argv[2];
// Two contexts; the root never connects one on its own.
const kubeDir = tempDir("orvu-bench-boot-");
const kube = writeKubeconfig(kubeDir.dir, ["alpha", "beta"]);
const srv = await startServe([], { env: { KUBECONFIG: kube.path } });
const browser = await launchBrowser();
try {
  const boots = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await browser.newPage();
    const t0 = performance.now();
    await page.goto(srv.url);
    await page.waitForFunction(
      () => typeof window.orvuIpc === "object" && document.querySelector('[data-slot="context-name"]')?.textContent === "alpha",
    );
    await page.evaluate(() => window.orvuIpc.invoke("test_echo"));
    boots.push(performance.now() - t0);
    await page.close();
  }
  const { page } = await openPage(browser, srv.url);
  const bigs = [];
  for (let i = 0; i < 5; i++) {
    bigs.push(
      await page.evaluate(async () => {
        const t = performance.now();
        const s = await window.orvuIpc.invoke("test_big", { bytes: 20_000_000 });
        if (s.length !== 20_000_000) throw new Error("short answer");
        return performance.now() - t;
      }),
    );
  }
  const boot = median(boots);
  const big = median(bigs);
  console.log(`page boot: median ${boot.toFixed(0)} ms over ${RUNS} loads (target ${BOOT_TARGET_MS} ms)`);
  console.log(`20 MB answer into the page: median ${big.toFixed(0)} ms (target ${BIG_TARGET_MS} ms)`);
  const over = boot > BOOT_TARGET_MS || big > BIG_TARGET_MS;
  console.log(over ? "page-boot: OVER TARGET" : "page-boot: within targets");
  process.exitCode = over ? 1 : 0;
} finally {
  await browser.close();
  await srv.stop();
  kubeDir.remove();
}
