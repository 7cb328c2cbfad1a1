import { describe, expect, it } from "vitest";
import { translate, type Lang } from "../i18n";
import type { ContextEntry } from "../app/types";
import { customGroups, ResourceCatalog } from "../catalog/catalog";
import type { ResourceRow } from "../live/types";
import { arrangePalette, paletteGroups, readHits, type ObjectHit, type PaletteInput } from "./entries";

const ctx = (id: string, extra: Partial<ContextEntry> = {}): ContextEntry => ({
  id,
  contextName: id,
  clusterName: "test",
  displayName: null,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "connected",
  ...extra,
});

const row = (name: string, namespace: string | null, status: ResourceRow["status"] = "ok"): ResourceRow => ({
  key: `${namespace}/${name}`,
  name,
  namespace,
  createdAt: null,
  status,
  reason: null,
  columns: {},
});
const pod = (name: string, namespace = "default"): ObjectHit => ({ gvk: { group: "", version: "v1", kind: "Pod" }, row: row(name, namespace) });

const custom = customGroups([{ group: "example.com", version: "v1", kind: "Widget", plural: "widgets", namespaced: true }]);

function input(extra: Partial<PaletteInput> & { lang?: Lang } = {}): PaletteInput {
  const { lang = "en", ...rest } = extra;
  return {
    catalog: [...ResourceCatalog, ...custom],
    contexts: [ctx("alpha", { displayName: "Alpha" }), ctx("beta", { isProduction: true })],
    hasContext: true,
    hasViewContext: true,
    assistant: false,
    ask: false,
    hits: [],
    query: "",
    t: (key, params) => translate(lang, key, params),
    ...rest,
  };
}

// The visible layout for an input: each group's id with its entries' ids.
function layout(i: PaletteInput): [string, string[]][] {
  return arrangePalette(paletteGroups(i), i.query).map((g) => [g.id, g.entries.map((e) => e.id)]);
}
const groupIds = (i: PaletteInput) => layout(i).map(([g]) => g);
const entriesOf = (i: PaletteInput, group: string) => layout(i).find(([g]) => g === group)?.[1];

const BUILT_IN = ["catalog:res.cluster", "catalog:res.workloads", "catalog:res.config", "catalog:res.network", "catalog:res.access", "catalog:res.storage"];

describe("palette groups", () => {
  it.each<[string, Partial<PaletteInput>, string[]]>([
    ["a context, the assistant on", { assistant: true, ask: true }, [...BUILT_IN, "custom:example.com", "clusters", "actions"]],
    ["a query of two characters adds the hint and the question", { assistant: true, ask: true, query: "zz" }, ["objects", "ask"]],
    ["one character: no object group", { query: "q" }, []],
    ["blanks hide nothing and ask nothing", { ask: true, query: "   " }, [...BUILT_IN, "custom:example.com", "clusters", "actions"]],
    ["without a context: clusters and actions only", { hasContext: false, hasViewContext: false, query: "" }, ["clusters", "actions"]],
    ["without a view context no hint", { hasViewContext: false, query: "zz" }, []],
    ["without any context", { contexts: [], hasContext: false, hasViewContext: false }, ["actions"]],
  ])("%s", (_name, extra, expected) => {
    expect(groupIds(input(extra))).toEqual(expected);
  });

  it("orders the actions: assistant, alerts, settings, add kubeconfig; the assistant only while enabled, alerts only with a context", () => {
    const all = ["action:assistant", "action:alerts", "action:settings", "action:addKubeconfig"];
    expect(entriesOf(input({ assistant: true }), "actions")).toEqual(all);
    expect(entriesOf(input(), "actions")).toEqual(all.slice(1));
    expect(entriesOf(input({ hasContext: false }), "actions")).toEqual(all.slice(2));
  });

  it("builds the search texts of the table", () => {
    const groups = paletteGroups(input({ assistant: true, lang: "de" }));
    const search = (id: string) => groups.flatMap((g) => g.entries).find((e) => e.id === id)?.search;
    expect(search("res:apps/v1/Deployment")).toBe("Deployments Deployment apps");
    expect(search("res:/v1/Pod")).toBe("Pods Pod ");
    expect(search("res:example.com/v1/Widget")).toBe("Widget Widget example.com");
    expect(search("ctx:alpha")).toBe("Alpha test");
    expect(search("ctx:beta")).toBe("beta test");
    expect(search("action:assistant")).toBe("Assistent fragen");
    expect(search("action:alerts")).toBe("Alarme Regeln Benachrichtigungen Alarme");
    expect(search("action:settings")).toBe("Einstellungen Einstellungen");
    expect(search("action:addKubeconfig")).toBe("Kubeconfig hinzufügen…");
    expect(groups.find((g) => g.id === "catalog:res.workloads")?.heading).toBe("Workloads");
    expect(groups.find((g) => g.id === "custom:example.com")?.heading).toBe("example.com");
  });
});

describe("palette ordering", () => {
  it.each<[string, string[]]>([
    ["apps", ["res:apps/v1/DaemonSet", "res:apps/v1/Deployment", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"]],
    ["set", ["res:apps/v1/DaemonSet", "res:apps/v1/ReplicaSet", "res:apps/v1/StatefulSet"]],
    // An empty query neither filters nor reorders.
    ["", ["res:/v1/Pod", "res:apps/v1/Deployment", "res:apps/v1/StatefulSet", "res:apps/v1/DaemonSet", "res:apps/v1/ReplicaSet", "res:batch/v1/Job", "res:batch/v1/CronJob"]],
  ])("the workloads for %j", (query, expected) => {
    expect(entriesOf(input({ query }), "catalog:res.workloads")).toEqual(expected);
  });

  it("never moves a group ahead of another, whatever its best score", () => {
    // "set": the settings action scores 0.59, the best workload 0.38.
    expect(groupIds(input({ query: "set" }))).toEqual(["catalog:res.workloads", "actions", "objects"]);
    expect(entriesOf(input({ query: "set" }), "actions")).toEqual(["action:settings"]);
  });

  it("finds the settings entry by settings in English and einst in German", () => {
    const found = [["actions", ["action:settings"]], ["objects", ["hint"]]];
    expect(layout(input({ query: "settings" }))).toEqual(found);
    expect(layout(input({ query: "einst", lang: "de" }))).toEqual(found);
  });

  it("offers the question with the trimmed query only while the assistant is enabled", () => {
    const groups = arrangePalette(paletteGroups(input({ ask: true, query: "  why  " })), "  why  ");
    const ask = groups.find((g) => g.id === "ask");
    expect(ask?.heading).toBe("Assistant");
    expect(ask?.entries.map((e) => e.item)).toEqual([{ kind: "ask", text: "why" }]);
    expect(groupIds(input({ query: "why" }))).toEqual(["objects"]);
  });

  it("shows the hint, disabled and forced, while there are no hits", () => {
    const objects = arrangePalette(paletteGroups(input({ query: "nginx" })), "nginx").find((g) => g.id === "objects");
    expect(objects?.entries.map((e) => [e.id, e.forced, e.disabled])).toEqual([["hint", true, true]]);
  });

  it("scores hits by their names: shown by score, a name without the query hidden, one object once", () => {
    const hits = [pod("mysys-x"), pod("kube-system-proxy", "kube-system"), pod("other"), pod("mysys-x"), { ...pod("sys"), gvk: { group: "apps", version: "v1", kind: "Deployment" } }];
    expect(entriesOf(input({ hits, query: "sys" }), "objects")).toEqual([
      "obj:Deployment/default/sys",
      "obj:Pod/kube-system/kube-system-proxy",
      "obj:Pod/default/mysys-x",
    ]);
    // All hits scoring 0: the group goes, and no hint shows in its place.
    expect(groupIds(input({ hits: [pod("other")], query: "sys" }))).toEqual([]);
  });

  it("names a cluster-scoped hit with - for its namespace", () => {
    const node: ObjectHit = { gvk: { group: "", version: "v1", kind: "Node" }, row: row("node-1", null) };
    expect(entriesOf(input({ hits: [node], query: "no" }), "objects")).toEqual(["obj:Node/-/node-1"]);
  });
});

describe("readHits", () => {
  it("keeps only hits with a kind and a named row", () => {
    const good = pod("a");
    expect(readHits([good, null, 3, { gvk: {}, row: { name: "x" } }, { gvk: good.gvk }, { gvk: good.gvk, row: {} }])).toEqual([good]);
    expect(readHits({ hits: [good] })).toEqual([]);
    expect(readHits(null)).toEqual([]);
  });
});

describe("the question's text", () => {
  it("reads „…\" fragen in German and Ask “…” in English", () => {
    expect(translate("de", "palette.ask", { text: "warum" })).toBe("„warum\" fragen");
    expect(translate("en", "palette.ask", { text: "why" })).toBe("Ask “why”");
  });
});
