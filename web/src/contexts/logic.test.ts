import { describe, expect, it } from "vitest";
import type { ContextEntry } from "../app/types";
import { de } from "../i18n/de";
import { en } from "../i18n/en";
import { newTunnel, type TunnelValue } from "../tunnel/logic";
import {
  bastionBlocksSave,
  formOf,
  groupBySource,
  initials,
  panelEntry,
  reorderPinned,
  saveForm,
  shortenPath,
  shownName,
  statusLook,
  type ContextForm,
  type MetaCommands,
} from "./logic";
import { DEFAULT_QUERIES, defaultPrometheus } from "./prometheus";

const ctx = (id: string, extra: Partial<ContextEntry> = {}): ContextEntry => ({
  id,
  contextName: id,
  displayName: null,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "disconnected",
  ...extra,
});

describe("initials", () => {
  it.each([
    ["prod-eu-1", "PE"],
    ["staging", "ST"],
    ["--", "?"],
    ["", "?"],
    [" ._/@ ", "?"],
    ["a", "A"],
    ["kind-kind", "KK"],
    ["admin@cluster.local", "AC"],
    ["__x__y", "XY"],
    ["my  cluster", "MC"],
    ["ärger", "ÄR"],
    ["dev/eu", "DE"],
  ])("%j gives %j", (name, want) => {
    expect(initials(name)).toBe(want);
  });
});

describe("shownName", () => {
  it.each([
    [{ displayName: "Prod", contextName: "p" }, "Prod"],
    [{ displayName: null, contextName: "p" }, "p"],
    [{ displayName: "", contextName: "p" }, "p"],
  ])("%j", (c, want) => expect(shownName(c)).toBe(want));
});

describe("statusLook", () => {
  it.each([
    ["disconnected", "idle", false, "nicht verbunden", "not connected"],
    ["connecting", "warn", true, "verbindet", "connecting"],
    ["connected", "ok", false, "verbunden", "connected"],
    ["error", "error", false, "Fehler", "Error"],
    ["tunnel-down", "error", false, "Tunnel unterbrochen", "tunnel down"],
    ["credentials-expiring", "warn", false, "Credentials laufen ab", "credentials expiring"],
    ["something-new", "idle", false, "nicht verbunden", "not connected"],
  ])("%s", (status, tone, pulse, german, english) => {
    const look = statusLook(status);
    expect([look.tone, look.pulse]).toEqual([tone, pulse]);
    expect((de as Record<string, string>)[look.label]).toBe(german);
    expect((en as Record<string, string>)[look.label]).toBe(english);
  });
});

describe("shortenPath", () => {
  it.each([
    ["/home/u/.kube/config", "…/.kube/config"],
    // The leading "/" makes an empty first part.
    ["/a/b/c", "…/b/c"],
    ["/a/b", "/a/b"],
    ["a/b/c/d", "…/c/d"],
    ["a/b/c", "a/b/c"],
    ["C:\\Users\\u\\.kube\\config", "C:\\Users\\u\\.kube\\config"],
    ["config", "config"],
  ])("%s", (path, want) => expect(shortenPath(path)).toBe(want));
});

describe("groupBySource", () => {
  it("keeps the first-appearance order of files and the list order inside", () => {
    const list = [
      ctx("a", { sourceFile: "/f2" }),
      ctx("b", { sourceFile: "/f1" }),
      ctx("c", { sourceFile: "/f2" }),
      ctx("d", { sourceFile: "/f1" }),
    ];
    expect(groupBySource(list).map((g) => [g.path, g.contexts.map((c) => c.id)])).toEqual([
      ["/f2", ["a", "c"]],
      ["/f1", ["b", "d"]],
    ]);
  });
});

describe("reorderPinned", () => {
  const four = ["1", "2", "3", "4"];
  it.each([
    ["1", "3", ["2", "3", "1", "4"]],
    ["4", "2", ["1", "4", "2", "3"]],
    ["2", "1", ["2", "1", "3", "4"]],
    ["1", "4", ["2", "3", "4", "1"]],
    ["3", "4", ["1", "2", "4", "3"]],
  ])("%s onto %s", (dragged, target, want) => {
    expect(reorderPinned(four, dragged, target)).toEqual(want);
  });
  it.each([
    ["2", "2"],
    ["x", "2"],
    ["2", "x"],
  ])("%s onto %s changes nothing", (dragged, target) => {
    expect(reorderPinned(four, dragged, target)).toBeNull();
  });
  it("leaves its input alone", () => {
    const ids = [...four];
    reorderPinned(ids, "1", "3");
    expect(ids).toEqual(four);
  });
});

describe("panelEntry", () => {
  it.each([
    [[], { key: "hotbar.allContexts" }],
    [[ctx("a"), ctx("b")], { key: "hotbar.allContextsCount", count: 2 }],
    [[ctx("a", { pinned: true }), ctx("b")], { key: "hotbar.allContextsCount", count: 1 }],
    [[ctx("a", { pinned: true })], { key: "hotbar.allContexts" }],
  ])("%#", (list, want) => expect(panelEntry(list)).toEqual(want));
});

const noTunnel = { bastion: false, tunnel: newTunnel(), passphrase: "" };
const noPrometheus = { prometheusOn: false, prometheus: defaultPrometheus() };
const form = (extra: Partial<ContextForm> = {}): ContextForm => ({
  displayName: "",
  color: null,
  isProduction: false,
  ...noTunnel,
  ...noPrometheus,
  ...extra,
});
const tunnel = (extra: Partial<TunnelValue> = {}): TunnelValue => ({ ...newTunnel(), host: "b", user: "u", ...extra });

describe("formOf", () => {
  it("takes the entry's values, empty where unset; without a tunnel the switch is off over a new tunnel", () => {
    expect(formOf(ctx("a"))).toEqual(form());
    expect(formOf(ctx("a", { displayName: "A", color: "#22c55e", isProduction: true }))).toEqual(
      form({ displayName: "A", color: "#22c55e", isProduction: true }),
    );
    expect(newTunnel()).toEqual({ host: "", port: 22, user: "", identityFile: null, keepaliveSeconds: null, jumps: [] });
    const prometheus = { url: "http://p:9090", throughTunnel: false, tunnel: null, usesToken: true, queries: { podCpu: "x" } };
    expect(formOf(ctx("a", { prometheus }))).toEqual(
      form({ prometheusOn: true, prometheus: { ...prometheus, queries: { ...DEFAULT_QUERIES, podCpu: "x" } } }),
    );
  });

  it("a tunnel turns the switch on, with the fields it lacks as a new tunnel has them", () => {
    expect(formOf(ctx("a", { tunnel: { host: "bastion", user: "ops" } }))).toEqual(
      form({ bastion: true, tunnel: { ...newTunnel(), host: "bastion", user: "ops" } }),
    );
    const full = { host: "b", port: 2222, user: "u", identityFile: "/k", keepaliveSeconds: 30, jumps: [{ host: "j", port: 22, user: "x", identityFile: null }] };
    expect(formOf(ctx("a", { tunnel: full })).tunnel).toEqual(full);
  });
});

describe("bastionBlocksSave", () => {
  it.each([
    ["switch off, host and user blank", form({ tunnel: newTunnel() }), false, false],
    ["switch off, passphrase needed and missing", form({ tunnel: tunnel({ identityFile: "/k" }) }), true, false],
    ["host blank", form({ bastion: true, tunnel: tunnel({ host: "  " }) }), false, true],
    ["user blank", form({ bastion: true, tunnel: tunnel({ user: " " }) }), false, true],
    ["host and user set", form({ bastion: true, tunnel: tunnel() }), false, false],
    ["needed passphrase empty", form({ bastion: true, tunnel: tunnel({ identityFile: "/k" }) }), true, true],
    ["needed passphrase typed", form({ bastion: true, tunnel: tunnel({ identityFile: "/k" }), passphrase: " " }), true, false],
    ["key needs none", form({ bastion: true, tunnel: tunnel({ identityFile: "/k" }) }), false, false],
  ])("%s", (_, f, needs, blocked) => expect(bastionBlocksSave(f, needs)).toBe(blocked));
});

describe("saveForm", () => {
  // Records each call; the command named in `failing` rejects with a text.
  function recorder(failing?: keyof MetaCommands) {
    const calls: unknown[][] = [];
    const step =
      (name: keyof MetaCommands, answer: unknown = null) =>
      (...args: unknown[]) => {
        calls.push([name, ...args]);
        return name === failing ? Promise.reject("kaputt") : Promise.resolve(answer);
      };
    const api: MetaCommands = {
      setDisplayName: step("setDisplayName"),
      setColor: step("setColor"),
      setProduction: step("setProduction"),
      storeSshPassphrase: step("storeSshPassphrase"),
      setTunnel: step("setTunnel"),
      sshKeyNeedsPassphrase: step("sshKeyNeedsPassphrase"),
      setPrometheusToken: step("setPrometheusToken", true),
      setPrometheus: step("setPrometheus"),
      testPrometheus: step("testPrometheus"),
      trustPrometheusHostKey: step("trustPrometheusHostKey"),
    };
    return { api, calls };
  }

  it.each([
    [" name ", "name"],
    ["   ", null],
    ["", null],
    ["a b", "a b"],
  ])("name %j is sent as %j, in the fixed order", async (typed, sent) => {
    const { api, calls } = recorder();
    await saveForm(api, "id1", form({ displayName: typed, isProduction: true }));
    expect(calls).toEqual([
      ["setDisplayName", "id1", sent],
      ["setColor", "id1", null],
      ["setProduction", "id1", true],
      ["setTunnel", "id1", null],
      ["setPrometheus", "id1", null],
    ]);
  });

  it("the Prometheus steps come last: a typed token, then the configuration with the answer as usesToken", async () => {
    const { api, calls } = recorder();
    const prometheus = { ...defaultPrometheus(), url: " http://p:9090 " };
    await saveForm(api, "id1", form({ prometheusOn: true, prometheus }), "tok");
    expect(calls.slice(3)).toEqual([
      ["setTunnel", "id1", null],
      ["setPrometheusToken", "id1", "tok"],
      ["setPrometheus", "id1", { ...prometheus, url: "http://p:9090", usesToken: true }],
    ]);
  });

  const keyed = tunnel({ host: " b ", user: " u ", identityFile: "/home/u/.ssh/enc", port: 2222 });
  it.each([
    [
      "switch on with a typed passphrase: stored first, the tunnel trimmed without it",
      form({ bastion: true, tunnel: keyed, passphrase: "geheim" }),
      [
        ["storeSshPassphrase", "/home/u/.ssh/enc", "geheim"],
        ["setTunnel", "id1", { ...keyed, host: "b", user: "u" }],
        ["setPrometheus", "id1", null],
      ],
    ],
    [
      "switch on, nothing typed: no passphrase step",
      form({ bastion: true, tunnel: keyed }),
      [
        ["setTunnel", "id1", { ...keyed, host: "b", user: "u" }],
        ["setPrometheus", "id1", null],
      ],
    ],
    [
      "switch off: null, and a typed passphrase stays unstored",
      form({ bastion: false, tunnel: keyed, passphrase: "geheim" }),
      [
        ["setTunnel", "id1", null],
        ["setPrometheus", "id1", null],
      ],
    ],
  ])("%s", async (_, f, tail) => {
    const { api, calls } = recorder();
    await saveForm(api, "id1", f);
    expect(calls.slice(3)).toEqual(tail);
  });

  it.each([
    ["setDisplayName", 1],
    ["setColor", 2],
    ["setProduction", 3],
    ["storeSshPassphrase", 4],
    ["setTunnel", 5],
    ["setPrometheusToken", 6],
    ["setPrometheus", 7],
  ] as const)("a failing %s stops the rest and rejects with its text", async (failing, made) => {
    const { api, calls } = recorder(failing);
    const f = form({
      displayName: "x",
      color: "#ef4444",
      bastion: true,
      tunnel: tunnel({ identityFile: "/k" }),
      passphrase: "p",
      prometheusOn: true,
    });
    await expect(saveForm(api, "id1", f, "tok")).rejects.toBe("kaputt");
    expect(calls.length).toBe(made);
    expect(calls[made - 1][0]).toBe(failing);
  });
});
