// The object detail pane against the real program in --serve and the local
// test cluster: facts read from the objects kubectl reads back, conditions of
// a kwok node, related pods, events made with kubectl, the observed changes
// after a scale, the rollout history with a rollback through the preview
// dialog, the usage block as the metrics command answers, and the header's
// buttons. A read-only identity sees the history without rollback buttons.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { cluster, kubectl, needCluster } from "./cluster.mjs";
import { launchBrowser, loadServe, startServe } from "./serve.mjs";
import { entry, rowOf, shown, slot } from "./page-parts.mjs";
import { tempDir, until as waitFor, writeConfig, writeKubeconfig } from "./root-fixtures.mjs";
import { recordBridge, tabTitles } from "./pod-tabs.mjs";

const root = join(fileURLToPath(import.meta.url), "../../..");
const RUN = `${process.pid}-${Date.now().toString(36)}`;
const NS = `detail-e2e-${RUN}`;
const NODE = `detail-node-${RUN}`;
const READER = `detail-e2e-reader-${RUN}`;
const apply = (obj) => kubectl(["apply", "-f", "-"], JSON.stringify(obj));
const getJson = (...args) => JSON.parse(kubectl(["get", ...args, "-o", "json"]));

// Connecting and the first lists take long on a loaded machine.
const until = (fn, what, timeoutMs = 30_000) => waitFor(fn, what, timeoutMs, 100);

const pane = (page) => slot(page, "detail-pane");
const paneOf = (page, name) => page.locator(`[data-slot="detail-pane"][data-name="${name}"]`);

// The replicas line as the pane must build it from the object kubectl reads:
// each count only when its field (or the DaemonSet's own name for it) is a number.
function replicasLineOf(obj) {
  const pick = (...paths) => {
    for (const p of paths) {
      const v = p.reduce((o, k) => (o == null ? undefined : o[k]), obj);
      if (typeof v === "number") return v;
    }
    return null;
  };
  const parts = [
    [pick(["spec", "replicas"], ["status", "desiredNumberScheduled"]), "desired"],
    [pick(["status", "updatedReplicas"], ["status", "updatedNumberScheduled"]), "updated"],
    [pick(["status", "replicas"], ["status", "currentNumberScheduled"]), "total"],
    [pick(["status", "availableReplicas"], ["status", "numberAvailable"]), "available"],
    [pick(["status", "unavailableReplicas"], ["status", "numberUnavailable"]), "unavailable"],
  ];
  return parts.filter(([n]) => n !== null).map(([n, w]) => `${n} ${w}`).join(", ");
}

function deployment(name, replicas, image, cause, over = {}) {
  return {
    apiVersion: "apps/v1",
    kind: "Deployment",
    metadata: { name, namespace: NS, annotations: cause ? { "kubernetes.io/change-cause": cause } : {} },
    spec: {
      replicas,
      selector: { matchLabels: { app: name } },
      template: { metadata: { labels: { app: name } }, spec: { containers: [{ name: "main", image }] } },
      ...over,
    },
  };
}

// The revision numbers of a Deployment's ReplicaSets.
function revisions(name) {
  return getJson("rs", "-n", NS, "-l", `app=${name}`)
    .items.map((rs) => Number(rs.metadata.annotations?.["deployment.kubernetes.io/revision"]))
    .sort();
}

// Waits for a Deployment's rollout to settle: every replica updated and available.
async function settled(name) {
  await until(() => {
    const d = getJson("deploy", "-n", NS, name);
    const s = d.status ?? {};
    const want = d.spec.replicas;
    return s.observedGeneration === d.metadata.generation && (s.updatedReplicas ?? 0) === want && (s.availableReplicas ?? 0) === want && (s.replicas ?? 0) === want;
  }, `the rollout of ${name} to settle`, 60_000);
}

function event(name, type, reason, count, involved) {
  const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
  return {
    apiVersion: "v1",
    kind: "Event",
    metadata: { name, namespace: NS },
    involvedObject: involved,
    type,
    reason,
    message: `${reason} made by the test`,
    count,
    firstTimestamp: now,
    lastTimestamp: now,
    source: { component: "detail-e2e" },
  };
}

describe("the object detail pane", { skip: needCluster }, () => {
  let browser;
  let dir;
  let srv;
  let reader;
  before(async () => {
    assert.ok(cluster, "ORVU_TEST_CLUSTER must name the local test cluster (CI=true)");
    apply({ apiVersion: "v1", kind: "Namespace", metadata: { name: NS } });
    // Three revisions, each with its change cause: created, then two image changes.
    for (const [i, image] of ["detail-e2e:1", "detail-e2e:2", "detail-e2e:3"].entries()) {
      apply(deployment("web", 3, image, `step ${i + 1}: ${image}`));
      await until(() => revisions("web").includes(i + 1), `revision ${i + 1} of web`);
    }
    await settled("web");
    apply(deployment("idle", 0, "detail-e2e:idle", null));
    apply(deployment("grow", 1, "detail-e2e:grow", null));
    await settled("grow");
    const uid = getJson("deploy", "-n", NS, "web").metadata.uid;
    const involved = { apiVersion: "apps/v1", kind: "Deployment", name: "web", namespace: NS, uid };
    apply(event(`web-warning-${RUN}`, "Warning", "DetailWarning", 1, involved));
    apply(event(`web-thrice-${RUN}`, "Normal", "DetailThrice", 3, involved));
    const agent = { selector: { matchLabels: { app: "agent" } }, template: { metadata: { labels: { app: "agent" } }, spec: { nodeSelector: { "kubernetes.io/hostname": NODE }, containers: [{ name: "main", image: "detail-e2e:agent" }] } } };
    apply({ apiVersion: "apps/v1", kind: "DaemonSet", metadata: { name: "agent", namespace: NS }, spec: agent });
    apply({ apiVersion: "v1", kind: "ConfigMap", metadata: { name: "settings", namespace: NS }, data: { mode: "a" } });
    apply({ apiVersion: "v1", kind: "Pod", metadata: { name: "solo", namespace: NS }, spec: { containers: [{ name: "main", image: "detail-e2e:solo" }] } });
    apply({ apiVersion: "v1", kind: "Node", metadata: { name: NODE, labels: { type: "kwok", "kubernetes.io/hostname": NODE } } });
    await until(() => (getJson("node", NODE).status?.conditions ?? []).some((c) => c.type === "MemoryPressure"), "the kwok node's conditions", 60_000);
    await until(() => (getJson("ds", "-n", NS, "agent").status?.numberAvailable ?? 0) === 1, "the DaemonSet's pod on the kwok node", 60_000);
    kubectl(["wait", "-n", NS, "--for=condition=Ready", "pod/solo", "--timeout=60s"]);

    // An identity that reads everything and changes nothing.
    apply({ apiVersion: "rbac.authorization.k8s.io/v1", kind: "ClusterRole", metadata: { name: READER }, rules: [{ apiGroups: ["*"], resources: ["*"], verbs: ["get", "list", "watch"] }] });
    const token = execFileSync(join(root, "tests/cluster/token"), [cluster.CLUSTER_DIR, NS, "reader", "1h"], { encoding: "utf8" }).trim();
    apply({
      apiVersion: "rbac.authorization.k8s.io/v1",
      kind: "ClusterRoleBinding",
      metadata: { name: READER },
      roleRef: { apiGroup: "rbac.authorization.k8s.io", kind: "ClusterRole", name: READER },
      subjects: [{ kind: "ServiceAccount", name: "reader", namespace: NS }],
    });

    dir = tempDir("orvu-e2e-detail-");
    const kube = writeKubeconfig(dir.dir, ["work"]);
    const english = (home) => writeConfig(home, { settings: { language: "en", setupCompleted: true } });
    srv = await startServe([], { env: { KUBECONFIG: kube.path }, prepare: english });
    const config = JSON.parse(kubectl(["config", "view", "--raw", "--minify", "--flatten", "--context", "admin", "-o", "json"]));
    config.users[0].user = { token };
    config.contexts[0].name = "reader";
    config["current-context"] = "reader";
    const readerPath = join(dir.dir, "reader.kubeconfig");
    writeFileSync(readerPath, JSON.stringify(config), { mode: 0o600 });
    reader = await startServe([], { env: { KUBECONFIG: readerPath }, prepare: english });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const s of [srv, reader]) if (s) assert.equal(await s.stop(), 0);
    dir?.remove();
    if (cluster) {
      kubectl(["delete", "clusterrolebinding", READER, "--ignore-not-found"]);
      kubectl(["delete", "clusterrole", READER, "--ignore-not-found"]);
      kubectl(["delete", "node", NODE, "--wait=false", "--ignore-not-found"]);
      kubectl(["delete", "namespace", NS, "--wait=false", "--ignore-not-found"]);
    }
  });

  // A page of `server` in English with the namespace filter on the test's
  // namespace, its first context connected, and the list of `kind` open.
  async function open(server, kindKey) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1600, height: 1000 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const bridge = recordBridge(page);
    await page.goto(server.url);
    await page.waitForFunction(() => typeof window.orvuIpc === "object");
    const id = await page.evaluate(async (ns) => {
      const s = await window.orvuIpc.commands.contexts.listContexts();
      const c = s.contexts[0];
      localStorage.removeItem("orvu.layout");
      localStorage.setItem("orvu.namespaceFilters", JSON.stringify({ [c.id]: [ns] }));
      return c.id;
    }, NS);
    await loadServe(page, server.url);
    await shown(slot(page, "status-bar"), "the status bar");
    await shown(entry(page, kindKey), `the sidebar entry ${kindKey}`);
    await entry(page, kindKey).click();
    return { page, errors, id, bridge, close: () => context.close() };
  }

  // Selects a row and waits for its pane with the detail loaded.
  async function select(page, name) {
    await shown(rowOf(page, name), `the row ${name}`);
    await rowOf(page, name).click();
    await shown(paneOf(page, name), `the detail pane of ${name}`);
    await until(async () => (await slot(page, "facts-skeleton").count()) === 0, `the detail of ${name}`);
  }

  const fact = (page, id) => pane(page).locator(`[data-fact="${id}"] dd`);

  test("a Deployment's replicas line equals the one built from its status; related pods, events with the Warning badge and counts", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await select(page, "web");
      assert.equal(await fact(page, "replicas").innerText(), replicasLineOf(getJson("deploy", "-n", NS, "web")));
      assert.match(await fact(page, "replicas").innerText(), /^3 desired, 3 updated, 3 total, 3 available/);
      assert.equal(await fact(page, "selector").innerText(), "app=web");
      assert.equal(await fact(page, "strategy").innerText(), "RollingUpdate");
      await until(async () => (await slot(page, "related-pod").count()) === 3, "the three pods of web");

      // Events: the count in the tab, the Warning badge outlined amber, "×3"
      // on the thrice-seen event, no mark on a single one.
      const events = pane(page).locator('[data-tab="events"]');
      await until(async () => /^Events \(\d+\)$/.test(await events.innerText()), "the events count in the tab");
      await events.click();
      const n = Number((await events.innerText()).match(/\((\d+)\)/)[1]);
      assert.equal(await slot(page, "event").count(), n);
      const warning = pane(page).locator('[data-slot="event"][data-reason="DetailWarning"]');
      const look = await warning.locator('[data-slot="event-badge"]').evaluate((el) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--color-status-warn)";
        document.body.append(probe);
        const amber = getComputedStyle(probe).color;
        probe.remove();
        const s = getComputedStyle(el);
        return [s.color === amber, s.borderTopColor === amber, s.borderTopStyle];
      });
      assert.deepEqual(look, [true, true, "solid"]);
      assert.equal(await warning.locator('[data-slot="event-count"]').count(), 0, "a count of 1 has no mark");
      assert.equal(await warning.locator('[data-slot="event-message"]').innerText(), "DetailWarning made by the test");
      const thrice = pane(page).locator('[data-slot="event"][data-reason="DetailThrice"]');
      assert.equal(await thrice.locator('[data-slot="event-count"]').innerText(), "×3");
      assert.equal(await thrice.locator('[data-slot="event-badge"]').getAttribute("data-warning"), "false");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a DaemonSet's replicas line uses its own counts; a kwok node shows MemoryPressure green with the mark", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/DaemonSet");
    try {
      await select(page, "agent");
      const ds = getJson("ds", "-n", NS, "agent");
      assert.equal(await fact(page, "replicas").innerText(), replicasLineOf(ds));
      assert.match(await fact(page, "replicas").innerText(), /^1 desired, 1 updated, 1 total, 1 available/);

      await entry(page, "/v1/Node").click();
      await select(page, NODE);
      const chip = pane(page).locator('[data-slot="condition"][data-type="MemoryPressure"]');
      await shown(chip, "the MemoryPressure chip");
      assert.equal(await chip.innerText(), "MemoryPressure ✕");
      const [tone, green] = await chip.evaluate((el) => {
        const probe = document.createElement("span");
        probe.style.color = "var(--color-status-ok)";
        document.body.append(probe);
        const ok = getComputedStyle(probe).color;
        probe.remove();
        return [el.dataset.tone, getComputedStyle(el).color === ok];
      });
      assert.deepEqual([tone, green], ["good", true]);
      const ready = pane(page).locator('[data-slot="condition"][data-type="Ready"]');
      assert.deepEqual([await ready.innerText(), await ready.getAttribute("data-tone")], ["Ready", "good"]);
      // A node has no pods of its own to list here.
      assert.equal(await slot(page, "related-pods").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a ConfigMap has no related pods; a Deployment at 0 replicas says its selector matches none", async () => {
    const { page, errors, close } = await open(srv, "/v1/ConfigMap");
    try {
      await select(page, "settings");
      await until(async () => (await slot(page, "related-pods").count()) === 0, "no related-pods section for the ConfigMap");
      await entry(page, "apps/v1/Deployment").click();
      await select(page, "idle");
      const related = slot(page, "related-pods");
      await until(async () => (await related.getAttribute("data-state")) === "empty", "the empty related pods of idle");
      assert.equal(await related.locator("p").innerText(), "The selector currently matches no pod.");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("a kubectl scale while the list is open shows in the observed changes after selecting again; Escape closes the pane", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await select(page, "grow");
      const verlauf = pane(page).locator('[data-tab="timeline"]');
      const before = (await verlauf.innerText()).match(/\((\d+)\)/)?.[1] ?? "0";
      kubectl(["scale", "-n", NS, "deployment/grow", "--replicas=2"]);
      await until(async () => (await rowOf(page, "grow").innerText()).includes("2/2"), "the grow row at 2/2", 60_000);
      // Nothing is polled: the pane shows what it had at selection.
      assert.equal((await verlauf.innerText()).match(/\((\d+)\)/)?.[1] ?? "0", before);
      await page.keyboard.press("Escape");
      await shown(pane(page), "the pane to close", "detached");
      await select(page, "grow");
      await until(async () => Number((await verlauf.innerText()).match(/^Verlauf \((\d+)\)$/)?.[1] ?? 0) > Number(before), "Verlauf (n) with the scale");
      await verlauf.click();
      const fields = await pane(page).locator('[data-slot="change"] > :nth-child(2)').allInnerTexts();
      assert.ok(fields.includes("ready"), `a change of the ready column among ${fields}`);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the usage block shows what metrics_series answered the pane; with three samples the charts", async () => {
    const { page, errors, id, bridge, close } = await open(srv, "/v1/Pod");
    try {
      // The pane's own call and the answer it got, as they crossed the socket.
      const answered = async () => {
        const call = await until(() => bridge.sent.filter((c) => c.cmd === "metrics_series" && c.args.name === "solo").at(-1), "the pane's metrics_series call");
        return until(() => bridge.answerOf(call), "the answer to metrics_series");
      };
      const usage = slot(page, "detail-usage");
      const expectShown = async (answer) => {
        if ("err" in answer) {
          await until(async () => (await usage.getAttribute("data-state").catch(() => null)) === "failed", "the failed usage block");
          assert.equal(await usage.innerText(), `Metrics not readable: ${answer.err}`);
          return;
        }
        const n = answer.ok.length;
        const state = n === 0 ? null : n < 3 ? "summary" : "charts";
        await until(async () => (state === null ? (await usage.count()) === 0 : (await usage.count()) === 1 && (await usage.getAttribute("data-state")) === state), `the usage state for ${n} samples`);
        if (n > 0) {
          const last = answer.ok[n - 1];
          const cpu = last.cpuMillis < 1000 ? `${Math.round(last.cpuMillis)}m` : `${(last.cpuMillis / 1000).toFixed(1)} Kerne`;
          const shownCpu = state === "summary" ? await slot(page, "usage-summary").innerText() : await page.locator('[data-series="cpu"] [data-slot="usage-last"]').innerText();
          assert.ok(shownCpu.includes(cpu), `${shownCpu} shows the last CPU figure ${cpu}`);
        }
      };
      await select(page, "solo");
      const first = await answered();
      await expectShown(first);
      if (!("err" in first) && first.ok.length < 3) {
        // The poller adds a sample every 15 s: once there are three, the
        // pane asked again shows the charts.
        await until(
          () => page.evaluate(([c, ns]) => window.orvuIpc.commands.cluster.metricsSeries(c, ns, "solo").then((l) => l.length >= 3), [id, NS]),
          "three samples of solo",
          120_000,
        );
        await page.keyboard.press("Escape");
        await shown(pane(page), "the pane to close", "detached");
        await select(page, "solo");
        const again = await answered();
        assert.ok(again.ok.length >= 3);
        await expectShown(again);
        assert.match(await slot(page, "usage-period").innerText(), /^(letzte \d+ Min \(\d\d:\d\d – \d\d:\d\d\))?$/);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("edit, logs and shell open new tabs from the header", async () => {
    const { page, errors, close } = await open(srv, "/v1/Pod");
    try {
      await select(page, "solo");
      assert.deepEqual(
        await pane(page).locator("header button").evaluateAll((els) => els.map((e) => e.getAttribute("title"))),
        ["Edit", "Logs", "Shell", "Close (Esc)"],
      );
      const list = page.locator('[data-slot="workspace-tab"]').first();
      for (const [slotName, title] of [["detail-edit", "solo.yaml"], ["detail-logs", "Logs: solo"], ["detail-shell", "Shell: solo"]]) {
        await slot(page, slotName).click();
        await until(async () => (await tabTitles(page)).some((t) => t.startsWith(title)), `a tab ${title}`);
        await list.click();
        await shown(paneOf(page, "solo"), "the pane again");
      }
      assert.equal((await tabTitles(page)).length, 4, "three new tabs beside the list");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the read-only identity sees the history and no rollback button", async () => {
    const { page, errors, close } = await open(reader, "apps/v1/Deployment");
    try {
      await select(page, "web");
      const history = slot(page, "rollout-history");
      await until(async () => (await history.getAttribute("data-state")) === "shown", "the history");
      assert.deepEqual(await history.locator('[data-slot="revision-row"]').evaluateAll((els) => els.map((e) => e.dataset.revision)), ["3", "2", "1"]);
      await until(async () => (await slot(page, "revision-rollback").count()) === 0, "no rollback buttons without the right to patch");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("the history reads 3, 2, 1 with 3 current; a rollback to 2 goes through the preview and kubectl reads revision 2's image", async () => {
    const { page, errors, close } = await open(srv, "apps/v1/Deployment");
    try {
      await select(page, "web");
      const history = slot(page, "rollout-history");
      await until(async () => (await history.getAttribute("data-state")) === "shown", "the history");
      const rows = await history.locator('[data-slot="revision-row"]').evaluateAll((els) =>
        els.map((e) => [e.dataset.revision, e.dataset.current, !!e.querySelector('[data-slot="revision-rollback"]'), e.querySelector('[data-slot="revision-what"]').getAttribute("title")]),
      );
      assert.deepEqual(rows, [
        ["3", "true", false, "detail-e2e:3 · step 3: detail-e2e:3"],
        ["2", "false", true, "detail-e2e:2 · step 2: detail-e2e:2"],
        ["1", "false", true, "detail-e2e:1 · step 1: detail-e2e:1"],
      ]);
      await history.locator('[data-revision="2"] [data-slot="revision-rollback"]').click();
      const dialog = slot(page, "command-preview");
      await until(async () => (await dialog.getAttribute("data-state-preview")) === "shown", "the rollback preview");
      assert.equal(await slot(page, "preview-title").innerText(), `rollout undo Deployment ${NS}/web --to-revision=2`);
      await until(async () => !(await slot(page, "preview-execute").isDisabled()), "Execute to be enabled");
      await slot(page, "preview-execute").click();
      await shown(dialog, "the dialog to close", "detached");
      const d = getJson("deploy", "-n", NS, "web");
      assert.equal(d.spec.template.spec.containers[0].image, "detail-e2e:2");
      assert.equal(d.metadata.annotations["kubernetes.io/change-cause"], "rollback to revision 2 via orvu k8s");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
