import { describe, expect, it } from "vitest";
import { de } from "../i18n/de";
import { en } from "../i18n/en";
import {
  DEFAULT_QUERIES,
  QUERY_FIELDS,
  canTest,
  chooseRoute,
  defaultPrometheus,
  ownTunnelIncomplete,
  probeLine,
  prometheusOf,
  readProbe,
  routeHint,
  routeOf,
  runTest,
  savePrometheus,
  type PrometheusCommands,
  type PrometheusConfig,
} from "./prometheus";

const own = { host: "b", port: 2222, user: "u", identityFile: null, jumps: [] };

describe("defaults", () => {
  it("start with the cluster route, no tunnel, no token and the ten queries", () => {
    expect(defaultPrometheus()).toEqual({ url: "", throughTunnel: true, tunnel: null, usesToken: false, queries: DEFAULT_QUERIES });
    expect(QUERY_FIELDS.map((f) => f.key)).toEqual([
      "podCpu",
      "podMemory",
      "podNetRx",
      "podNetTx",
      "podFsUsed",
      "nodeCpu",
      "nodeMemory",
      "nodeNetRx",
      "nodeNetTx",
      "nodeFsUsed",
    ]);
    expect(DEFAULT_QUERIES.nodeFsUsed).toBe(
      'sum by (node) (node_filesystem_size_bytes{mountpoint="/"} - node_filesystem_avail_bytes{mountpoint="/"})',
    );
  });

  it("every query label and section text exists in both languages", () => {
    const keys = [
      ...QUERY_FIELDS.map((f) => f.label),
      ...["ctx.prometheus", "ctx.prometheusHint", "ctx.prometheusUrl", "ctx.prometheusRoute", "ctx.routeCluster"],
      ...["ctx.routeClusterHint", "ctx.prometheusNoTunnel", "ctx.routeDirect", "ctx.routeDirectHint", "ctx.routeOwn"],
      ...["ctx.routeOwnHint", "ctx.prometheusToken", "ctx.tokenStored", "ctx.tokenOptional", "ctx.prometheusQueries"],
      ...["ctx.prometheusQueriesHint", "ctx.test", "ctx.testing", "ctx.testOk", "ctx.testEmpty", "ctx.hostKeyUnknown"],
      "ctx.trustHostKey",
    ];
    for (const k of keys) {
      expect(de, k).toHaveProperty([k]);
      expect(en, k).toHaveProperty([k]);
    }
  });
});

describe("prometheusOf", () => {
  it.each([
    ["null", null, null],
    ["a text", "http://x", null],
    ["an empty object: the defaults", {}, defaultPrometheus()],
    [
      "a full value",
      { url: "http://p", throughTunnel: false, tunnel: own, usesToken: true, queries: { ...DEFAULT_QUERIES, podCpu: "q" } },
      { url: "http://p", throughTunnel: false, tunnel: own, usesToken: true, queries: { ...DEFAULT_QUERIES, podCpu: "q" } },
    ],
    [
      "wrong types count as absent",
      { url: 3, throughTunnel: "no", tunnel: "x", usesToken: "yes", queries: { nodeCpu: 1, nodeMemory: "m" } },
      { ...defaultPrometheus(), queries: { ...DEFAULT_QUERIES, nodeMemory: "m" } },
    ],
  ])("%s", (_what, value, want) => expect(prometheusOf(value)).toEqual(want));
});

describe("routes", () => {
  it.each([
    [{ tunnel: own, throughTunnel: true }, "own"],
    [{ tunnel: own, throughTunnel: false }, "own"],
    [{ tunnel: null, throughTunnel: true }, "cluster"],
    [{ tunnel: null, throughTunnel: false }, "direct"],
  ] as const)("%j is shown as %s", (c, want) => expect(routeOf(c)).toBe(want));

  const start = (extra: Partial<PrometheusConfig>) => ({ ...defaultPrometheus(), url: "http://p", ...extra });
  it.each([
    ["cluster from direct", start({ throughTunnel: false }), "cluster", { throughTunnel: true, tunnel: null }],
    ["direct from own", start({ tunnel: own }), "direct", { throughTunnel: false, tunnel: null }],
    ["own keeps its tunnel", start({ tunnel: own }), "own", { throughTunnel: false, tunnel: own }],
    [
      "own from cluster starts a blank tunnel",
      start({}),
      "own",
      { throughTunnel: false, tunnel: { host: "", port: 22, user: "", identityFile: null, jumps: [] } },
    ],
    ["cluster from own drops the tunnel", start({ tunnel: own }), "cluster", { throughTunnel: true, tunnel: null }],
  ] as const)("%s", (_what, c, route, want) => {
    const next = chooseRoute(c, route);
    expect({ throughTunnel: next.throughTunnel, tunnel: next.tunnel }).toEqual(want);
    expect(next.url).toBe("http://p");
    expect(routeOf(next)).toBe(route);
  });

  it("back to own takes the context's saved tunnel, the edited one first", () => {
    const saved = { ...own, host: "saved" };
    expect(chooseRoute(start({ throughTunnel: false }), "own", saved).tunnel).toEqual(saved);
    expect(chooseRoute(start({ tunnel: own }), "own", saved).tunnel).toEqual(own);
    expect(chooseRoute(start({}), "direct", saved).tunnel).toBeNull();
  });

  it.each([
    ["cluster", true, "ctx.routeClusterHint"],
    ["cluster", false, "ctx.prometheusNoTunnel"],
    ["direct", false, "ctx.routeDirectHint"],
    ["own", true, "ctx.routeOwnHint"],
  ] as const)("hint of %s with the bastion %s: %s", (route, bastion, want) => expect(routeHint(route, bastion)).toBe(want));

  it.each([
    [true, null, false],
    [true, { ...own, host: " " }, true],
    [true, { ...own, user: "" }, true],
    [true, own, false],
    [false, { ...own, host: "" }, false],
  ])("switch %s, own tunnel %j: saving waits: %s", (on, tunnel, want) =>
    expect(ownTunnelIncomplete(on, { ...defaultPrometheus(), tunnel })).toBe(want),
  );

  it.each([
    ["http://p", false, true],
    ["http://p", true, false],
    ["   ", false, false],
  ])("url %j, testing %s: the test may run: %s", (url, testing, want) =>
    expect(canTest({ ...defaultPrometheus(), url }, testing)).toBe(want),
  );
});

describe("probe line", () => {
  it.each([
    [{ ok: true, series: 7, message: null, pendingHostKey: null }, { tone: "ok", key: "ctx.testOk", params: { count: 7 } }],
    [{ ok: true, series: 0, message: null, pendingHostKey: null }, { tone: "warn", key: "ctx.testEmpty" }],
    [{ ok: false, series: 0, message: "HTTP 401", pendingHostKey: null }, { tone: "warn", text: "HTTP 401" }],
  ])("%j", (probe, want) => expect(probeLine(probe)).toEqual(want));

  it("reads the back end's answer, wrong types as absent", () => {
    expect(readProbe({ ok: false, series: 0, message: "m", pendingHostKey: { host: "b:22", fingerprint: "SHA256:x" } })).toEqual({
      ok: false,
      series: 0,
      message: "m",
      pendingHostKey: { host: "b:22", fingerprint: "SHA256:x" },
    });
    expect(readProbe({ ok: "yes", series: "3", pendingHostKey: { host: 1 } })).toEqual({
      ok: false,
      series: 0,
      message: null,
      pendingHostKey: null,
    });
  });
});

// Commands that record their calls; `answers` names what each answers, a
// text starting "fail:" rejects with the rest.
function api(answers: Partial<Record<keyof PrometheusCommands, unknown>> = {}) {
  const calls: unknown[][] = [];
  const step =
    (name: keyof PrometheusCommands) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      const a = answers[name] ?? null;
      return typeof a === "string" && a.startsWith("fail:") ? Promise.reject(a.slice(5)) : Promise.resolve(a);
    };
  const commands: PrometheusCommands = {
    setPrometheus: step("setPrometheus"),
    setPrometheusToken: step("setPrometheusToken"),
    testPrometheus: step("testPrometheus"),
    trustPrometheusHostKey: step("trustPrometheusHostKey"),
  };
  return { commands, calls };
}

describe("runTest", () => {
  const c = { ...defaultPrometheus(), url: "  http://p:9090 " };
  const ok = { ok: true, series: 3, message: null, pendingHostKey: null };

  it("without a token: only the test, the address trimmed", async () => {
    const { commands, calls } = api({ testPrometheus: ok });
    expect(await runTest(commands, "id", c, "  ")).toEqual({ probe: ok, usesToken: null });
    expect(calls).toEqual([["testPrometheus", "id", { ...c, url: "http://p:9090" }]]);
  });

  it("a typed token is stored first and its answer goes into the tested configuration", async () => {
    const { commands, calls } = api({ testPrometheus: ok, setPrometheusToken: true });
    expect(await runTest(commands, "id", c, "tok")).toEqual({ probe: ok, usesToken: true });
    expect(calls).toEqual([
      ["setPrometheusToken", "id", "tok"],
      ["testPrometheus", "id", { ...c, url: "http://p:9090", usesToken: true }],
    ]);
  });

  it.each([
    ["the token", { setPrometheusToken: "fail:Schlüsselbund nicht verfügbar: x" }, "Schlüsselbund nicht verfügbar: x", 1],
    ["the test", { setPrometheusToken: true, testPrometheus: "fail:argument prometheus: bad" }, "argument prometheus: bad", 2],
  ])("a failing call of %s becomes the probe's message", async (_what, answers, message, made) => {
    const { commands, calls } = api(answers);
    const out = await runTest(commands, "id", c, "tok");
    expect(out.probe).toEqual({ ok: false, series: 0, message, pendingHostKey: null });
    expect(calls.length).toBe(made);
  });
});

describe("savePrometheus", () => {
  const c = { ...defaultPrometheus(), url: " http://p ", usesToken: true };
  it.each([
    ["off saves null, whatever is typed", false, "tok", [["setPrometheus", "id", null]]],
    ["a blank token keeps the stored one", true, " ", [["setPrometheus", "id", { ...c, url: "http://p" }]]],
    [
      "a typed token is stored and its answer saved",
      true,
      "tok",
      [
        ["setPrometheusToken", "id", "tok"],
        ["setPrometheus", "id", { ...c, url: "http://p", usesToken: false }],
      ],
    ],
  ] as const)("%s", async (_what, on, token, want) => {
    const { commands, calls } = api({ setPrometheusToken: false });
    await savePrometheus(commands, "id", on, c, token);
    expect(calls).toEqual(want);
  });

  it("a failing token store stops before the configuration", async () => {
    const { commands, calls } = api({ setPrometheusToken: "fail:kaputt" });
    await expect(savePrometheus(commands, "id", true, c, "tok")).rejects.toBe("kaputt");
    expect(calls.map((x) => x[0])).toEqual(["setPrometheusToken"]);
  });
});
