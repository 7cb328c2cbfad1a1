import { describe, expect, it } from "vitest";
import type { ContextEntry, WorkspaceTab } from "../app/types";
import { translate } from "../i18n";
import {
  baseTitle,
  closeOthersIds,
  closeRightIds,
  decideOpen,
  decideSwitch,
  nextPanelId,
  pinIndex,
  pinnedFirst,
  pluralOf,
  retitle,
  tabKey,
  matchSelect,
  filterRows,
  listIsNamespaced,
  chosenContainer,
  type TabInfo,
} from "./model";

const pods = { group: "", version: "v1", kind: "Pod" };
const deploys = { group: "apps", version: "v1", kind: "Deployment" };
const list = (context: string, gvk = pods, namespace?: string): WorkspaceTab => ({
  kind: "resourceList",
  context,
  gvk,
  scope: namespace ? { kind: "namespace", namespace } : { kind: "allNamespaces" },
});
const ctx = (id: string, displayName: string | null, contextName = `${id}-name`): ContextEntry => ({
  id,
  contextName,
  displayName,
  color: null,
  pinned: false,
  isProduction: false,
  tunnel: null,
  status: "connected",
});
const info = (id: string, tab: WorkspaceTab, pinned = false, group = "g1"): TabInfo => ({ id, group, tab, pinned });

describe("tabKey", () => {
  it.each<[WorkspaceTab, string]>([
    [list("c1"), "list:c1:/v1/Pod:*"],
    [list("c1", deploys, "web"), "list:c1:apps/v1/Deployment:web"],
    [{ ...list("c1"), select: { namespace: "a", name: "b" } } as WorkspaceTab, "list:c1:/v1/Pod:*"],
    [{ kind: "logs", context: "c1", namespace: "ns", pod: "p", container: "x", previous: true }, "logs:c1:ns/p"],
    [{ kind: "shell", context: "c1", namespace: "ns", pod: "p", container: "x" }, "shell:c1:ns/p"],
    [{ kind: "newObject", context: "c1", label: "Pod", template: "kind: Pod" }, "new:c1"],
    [{ kind: "editor", context: "c1", gvk: deploys, namespace: null, name: "n" }, "editor:c1:apps/v1/Deployment:-/n"],
    [{ kind: "editor", context: "c1", gvk: deploys, namespace: "ns", name: "n" }, "editor:c1:apps/v1/Deployment:ns/n"],
    [{ kind: "clusterOverview", context: "c1" }, "overview:c1"],
    [{ kind: "alerts", context: "c1" }, "alerts:c1"],
    [{ kind: "releaseNotes", version: "1.2.0" }, "notes:1.2.0"],
    [{ kind: "incident", context: "c1", ruleId: "r", object: "ns/p" }, "incident:c1:r:ns/p"],
  ])("%j → %s", (tab, key) => expect(tabKey(tab)).toBe(key));
});

describe("titles", () => {
  it.each([
    ["Pod", "Pods"],
    ["Ingress", "Ingresses"],
    ["NetworkPolicy", "NetworkPolicies"],
    ["Endpoints", "Endpointses"],
  ])("plural of %s is %s", (k, p) => expect(pluralOf(k)).toBe(p));

  const en = (key: string, params?: Record<string, string>) => translate("en", key, params);
  const de = (key: string, params?: Record<string, string>) => translate("de", key, params);
  const one = [ctx("c1", "Prod")];
  const two = [ctx("c1", "Prod"), ctx("c2", null, "kind-dev")];

  it.each<[WorkspaceTab, typeof en, readonly ContextEntry[], string]>([
    [list("c1"), en, one, "Pods"],
    [list("c1", pods, "kube-system"), en, one, "Pods (kube-system)"],
    [list("c1"), en, two, "Pods · Prod"],
    [list("c2"), en, two, "Pods · kind-dev"],
    [list("gone"), en, two, "Pods"],
    [{ kind: "logs", context: "c1", namespace: "n", pod: "p", container: null }, en, one, "Logs: p"],
    [{ kind: "logs", context: "c1", namespace: "n", pod: "p", container: "app" }, en, two, "Logs: p · app · Prod"],
    [{ kind: "shell", context: "c1", namespace: "n", pod: "p", container: "x" }, de, one, "Shell: p · x"],
    [{ kind: "editor", context: "c1", gvk: pods, namespace: "n", name: "web" }, en, one, "web.yaml"],
    [{ kind: "newObject", context: "c1", label: "Secret", template: "" }, de, one, "Neu: Secret"],
    [{ kind: "clusterOverview", context: "c1" }, de, one, "Übersicht"],
    [{ kind: "alerts", context: "c1" }, en, two, "Alerts · Prod"],
    [{ kind: "incident", context: "c1", ruleId: "r", object: "ns/p" }, de, one, "Vorfall: ns/p"],
    [{ kind: "releaseNotes", version: "2.0.0" }, en, two, "New in 2.0.0"],
  ])("%j", (tab, t, contexts, title) => expect(baseTitle(tab, t, contexts)).toBe(title));

  it("keeps the unsaved-changes marker across a retitle", () => {
    expect(retitle("● a.yaml", "b.yaml")).toBe("● b.yaml");
    expect(retitle("a.yaml", "b.yaml")).toBe("b.yaml");
    expect(retitle(undefined, "b.yaml")).toBe("b.yaml");
  });
});

describe("nextPanelId", () => {
  it.each<[string[], string]>([
    [[], "panel-1"],
    [["panel-1", "panel-2"], "panel-3"],
    [["panel-2", "panel-3"], "panel-1"],
    [["panel-1", "panel-3"], "panel-2"],
  ])("%j → %s", (ids, id) => expect(nextPanelId(ids)).toBe(id));
});

describe("decideOpen", () => {
  const logs = (container: string | null): WorkspaceTab => ({ kind: "logs", context: "c1", namespace: "n", pod: "p", container });
  it("focuses the tab of the same key and leaves it as it was", () => {
    const tabs = [info("panel-1", logs("a")), info("panel-2", list("c1"))];
    expect(decideOpen(tabs, "panel-2", logs("b"), true)).toEqual({ action: "focus", id: "panel-1", tab: null });
  });
  it("hands a list request's selection to the focused list", () => {
    const tabs = [info("panel-1", list("c1"))];
    const req = { ...list("c1"), select: { namespace: "n", name: "x" } } as WorkspaceTab;
    expect(decideOpen(tabs, null, req, false)).toEqual({ action: "focus", id: "panel-1", tab: req });
  });
  it.each<[string, TabInfo[], string | null, WorkspaceTab, boolean, string, string]>([
    ["plain list request over an unpinned list", [info("panel-1", list("c1"))], "panel-1", list("c1", deploys), false, "replace", "panel-1"],
    ["new-tab flag", [info("panel-1", list("c1"))], "panel-1", list("c1", deploys), true, "add", "panel-2"],
    ["pinned active list", [info("panel-1", list("c1"), true)], "panel-1", list("c1", deploys), false, "add", "panel-2"],
    ["namespace scope is another key", [info("panel-1", list("c1"))], "panel-1", list("c1", pods, "ns"), true, "add", "panel-2"],
    ["active tab not a list", [info("panel-1", logs(null))], "panel-1", list("c1"), false, "add", "panel-2"],
    ["request not a list", [info("panel-1", list("c1"))], "panel-1", logs(null), false, "add", "panel-2"],
    ["no active tab", [], null, list("c1"), false, "add", "panel-1"],
  ])("%s", (_name, tabs, active, req, newTab, action, id) =>
    expect(decideOpen(tabs, active, req, newTab)).toEqual({ action, id }),
  );
});

describe("pins and bulk closes", () => {
  const tabs = [
    info("a", list("c1"), true),
    info("b", list("c2")),
    info("c", list("c3")),
    info("d", list("c4"), true),
    info("x", list("c5"), false, "g2"),
  ];
  it("moves a newly pinned tab to the end of the pinned block and an unpinned one to the start of the rest", () => {
    // c is pinned now: the other pinned tabs of its group are a and d.
    const pinned = tabs.map((t) => (t.id === "c" ? { ...t, pinned: true } : t));
    expect(pinIndex(pinned, "c")).toBe(2);
    expect(pinIndex([info("a", list("c1"), true), info("b", list("c2")), info("c", list("c3"), true)], "c")).toBe(1);
    // d is unpinned: a stays the only pinned tab, so d goes to index 1.
    const unpinned = tabs.map((t) => (t.id === "d" ? { ...t, pinned: false } : t));
    expect(pinIndex(unpinned, "d")).toBe(1);
    expect(pinIndex(tabs, "x")).toBe(0);
  });
  it("puts pinned tabs first after a drag, each side in its order", () => {
    expect(pinnedFirst(tabs.filter((t) => t.group === "g1"))).toEqual(["a", "d", "b", "c"]);
  });
  it.each<[string, string[], string[]]>([
    ["a", ["b", "c"], ["b", "c"]],
    ["b", ["c"], ["c"]],
    ["d", [], ["b", "c"]],
    ["x", [], []],
  ])("tab %s: right %j, others %j", (id, right, others) => {
    expect(closeRightIds(tabs, id)).toEqual(right);
    expect(closeOthersIds(tabs, id)).toEqual(others);
  });
});

describe("decideSwitch", () => {
  const logs: WorkspaceTab = { kind: "logs", context: "c1", namespace: "n", pod: "p", container: null };
  const tabs = [info("panel-1", list("c1")), info("panel-2", list("c2")), info("panel-3", list("c2", deploys))];
  it("activates the context's remembered tab, else its last tab", () => {
    expect(decideSwitch(tabs, new Map([["c2", "panel-2"]]), null, "c2")).toEqual({ action: "activate", id: "panel-2" });
    expect(decideSwitch(tabs, new Map([["c2", "panel-9"]]), null, "c2")).toEqual({ action: "activate", id: "panel-3" });
  });
  it.each<[string, WorkspaceTab | null, WorkspaceTab]>([
    ["a list keeps kind, scope and selection", { ...list("c1", deploys, "web"), select: { namespace: "web", name: "x" } } as WorkspaceTab,
      { ...list("c9", deploys, "web"), select: { namespace: "web", name: "x" } } as WorkspaceTab],
    ["an overview", { kind: "clusterOverview", context: "c1" }, { kind: "clusterOverview", context: "c9" }],
    ["alerts", { kind: "alerts", context: "c1" }, { kind: "alerts", context: "c9" }],
    ["a log tab gives the Pods", logs, list("c9")],
    ["no tab gives the Pods", null, list("c9")],
  ])("carries over: %s", (_n, active, tab) => expect(decideSwitch(tabs, new Map(), active, "c9")).toEqual({ action: "open", tab }));
});

describe("list and pod tab helpers", () => {
  const rows = [
    { key: "u1", name: "web", namespace: "a" },
    { key: "u2", name: "web", namespace: "b" },
    { key: "u3", name: "node-1", namespace: null },
  ];
  it.each<[{ namespace: string | null; name: string }, string | undefined]>([
    [{ namespace: "b", name: "web" }, "u2"],
    [{ namespace: null, name: "node-1" }, "u3"],
    [{ namespace: null, name: "web" }, undefined],
    [{ namespace: "a", name: "node-1" }, undefined],
  ])("select %j matches %s", (sel, key) => expect(matchSelect(rows, sel)?.key).toBe(key));

  it.each<[boolean | undefined, typeof rows, boolean]>([
    [true, [], true],
    [false, rows, false],
    [undefined, rows, true],
    [undefined, [rows[2]], false],
  ])("catalog says %s → namespaced %s", (known, rs, want) => expect(listIsNamespaced(known, rs)).toBe(want));

  it.each<[boolean, string[], string[]]>([
    [true, [], ["u1", "u2", "u3"]],
    [true, ["b"], ["u2"]],
    [false, ["b"], ["u1", "u2", "u3"]],
  ])("namespaced %s with filter %j", (ns, filter, keys) => expect(filterRows(rows, ns, filter).map((r) => r.key)).toEqual(keys));

  it.each<[string | null, string[], string | null]>([
    [null, ["app", "sidecar"], "app"],
    ["sidecar", ["app", "sidecar"], "sidecar"],
    [null, [], null],
  ])("named %s of %j uses %s", (named, names, want) => expect(chosenContainer(named, names)).toBe(want));
});
