import { describe, expect, it } from "vitest";
import {
  defaultSelection,
  keepSidebarPixels,
  kubeconfigDialogOptions,
  runTabShortcut,
  shortcutOf,
  sidebarLimits,
  startLanguage,
  viewContext,
  viewSummary,
  type KeyLike,
} from "./logic";
import type { ContextEntry, WorkspaceTab, WorkspaceTabsApi } from "./types";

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

describe("startLanguage", () => {
  it.each([
    [{ language: "en", languageChosen: false }, "de-AT", { lang: "de", store: true }],
    [{ language: "en", languageChosen: false }, "DE", { lang: "de", store: true }],
    [{ language: "en", languageChosen: false }, "fr-FR", { lang: "en", store: true }],
    [{ language: "en", languageChosen: false }, "", { lang: "en", store: true }],
    // "dsb" (Lower Sorbian) is not German although it begins with "d".
    [{ language: "en", languageChosen: false }, "dsb", { lang: "en", store: true }],
    [{ language: "en", languageChosen: true }, "de-DE", { lang: "en", store: false }],
    [{ language: "de", languageChosen: true }, "en-US", { lang: "de", store: false }],
  ] as const)("%j with %s", (settings, tag, expected) => {
    expect(startLanguage(settings, tag)).toEqual(expected);
  });
});

describe("defaultSelection", () => {
  it.each([
    [[], null],
    [[ctx("a"), ctx("b")], "a"],
    [[ctx("a"), ctx("b", { pinned: true }), ctx("c", { pinned: true })], "b"],
  ] as [ContextEntry[], string | null][])("%#", (contexts, expected) => {
    expect(defaultSelection(contexts)).toBe(expected);
  });
});

describe("viewContext", () => {
  const contexts = [ctx("a"), ctx("b")];
  it.each([
    [null, null, null],
    [null, "a", "a"],
    [{ kind: "alerts", context: "b" }, "a", "b"],
    // A tab without a context (release notes) leaves the selected context.
    [{ kind: "releaseNotes", version: "0.5.0" }, "a", "a"],
    // An id without an entry in the snapshot gives no view context.
    [{ kind: "alerts", context: "gone" }, "a", null],
    [null, "gone", null],
  ] as [WorkspaceTab | null, string | null, string | null][])("%j, selected %s", (tab, selected, expected) => {
    expect(viewContext(contexts, tab, selected)?.id ?? null).toBe(expected);
  });
});

describe("viewSummary", () => {
  const gvk = { group: "apps", version: "v1", kind: "Deployment" };
  const ns = ["team-a"];
  it.each([
    [null, { namespaces: ns }],
    [{ kind: "resourceList", context: "a", gvk, scope: { kind: "allNamespaces" } }, { kind: "Deployment", namespaces: ns }],
    [
      { kind: "resourceList", context: "a", gvk, scope: { kind: "allNamespaces" }, select: { namespace: "x", name: "web" } },
      { kind: "Deployment", namespaces: ns, selected: "x/web" },
    ],
    [
      { kind: "resourceList", context: "a", gvk: { group: "", version: "v1", kind: "Node" }, scope: { kind: "allNamespaces" }, select: { namespace: null, name: "n1" } },
      { kind: "Node", namespaces: ns, selected: "n1" },
    ],
    [{ kind: "editor", context: "a", gvk, namespace: "x", name: "web" }, { kind: "Deployment", namespaces: ns, selected: "x/web" }],
    [{ kind: "editor", context: "a", gvk, namespace: null, name: "web" }, { kind: "Deployment", namespaces: ns, selected: "web" }],
    [{ kind: "logs", context: "a", namespace: "x", pod: "p", container: null }, { kind: "Pod", namespaces: ns, selected: "x/p" }],
    [{ kind: "shell", context: "a", namespace: "x", pod: "p", container: "c" }, { kind: "Pod", namespaces: ns, selected: "x/p" }],
    [{ kind: "incident", context: "a", ruleId: "r", object: "x/web" }, { namespaces: ns, selected: "x/web" }],
    [{ kind: "newObject", context: "a", label: "Pod", template: "" }, { namespaces: ns }],
    [{ kind: "clusterOverview", context: "a" }, { namespaces: ns }],
    [{ kind: "alerts", context: "a" }, { namespaces: ns }],
    [{ kind: "releaseNotes", version: "0.5.0" }, { namespaces: ns }],
  ] as [WorkspaceTab | null, unknown][])("%j", (tab, expected) => {
    expect(viewSummary(tab, ns)).toEqual(expected);
  });
});

describe("shortcutOf", () => {
  const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: true, metaKey: false, shiftKey: false, ...mods });
  it.each([
    [key("p"), { kind: "palette" }],
    [key("p", { ctrlKey: false, metaKey: true }), { kind: "palette" }],
    [key("P", { shiftKey: true }), null],
    [key("P"), null],
    [key(","), { kind: "settings" }],
    [key("k"), { kind: "assistant" }],
    [key("K", { shiftKey: true }), { kind: "assistant" }],
    [key("w"), { kind: "closeTab" }],
    [key("W", { shiftKey: true }), null],
    [key("1"), { kind: "tabAt", index: 0 }],
    [key("8"), { kind: "tabAt", index: 7 }],
    [key("9"), { kind: "lastTab" }],
    [key("0"), null],
    [key("!", { shiftKey: true }), null],
    [key("Tab"), { kind: "nextTab" }],
    [key("Tab", { shiftKey: true }), { kind: "previousTab" }],
    [key("p", { ctrlKey: false }), null],
    [key("F1"), null],
  ] as [KeyLike, unknown][])("%j", (e, expected) => {
    expect(shortcutOf(e)).toEqual(expected);
  });
});

describe("runTabShortcut", () => {
  // Two groups: [t0, t1] and [t2]; records what the shortcut did.
  function workspace(count: number, activeIndex: number | null, split = 2) {
    const log: string[] = [];
    const tabs = Array.from({ length: count }, (_, i) => ({
      api: { setActive: () => log.push(`activate ${i}`), close: () => log.push(`close ${i}`) },
    }));
    const api: WorkspaceTabsApi = {
      groups: count ? [{ panels: tabs.slice(0, split) }, { panels: tabs.slice(split) }] : [],
      activePanel: activeIndex === null ? undefined : tabs[activeIndex],
    };
    return { api, log };
  }
  it.each([
    [0, null, "w", []],
    [3, 1, "w", ["close 1"]],
    [3, 0, "9", ["activate 2"]],
    [3, 0, "5", []],
    [3, 0, "3", ["activate 2"]],
    [3, 2, "Tab", ["activate 0"]],
    [3, 0, "shift+Tab", ["activate 2"]],
    [3, null, "Tab", ["activate 0"]],
    [3, null, "shift+Tab", ["activate 1"]],
    [0, null, "Tab", []],
  ] as [number, number | null, string, string[]][])("%i tabs, active %s, %s", (count, active, k, expected) => {
    const { api, log } = workspace(count, active);
    const shift = k.startsWith("shift+");
    const s = shortcutOf({ key: shift ? k.slice(6) : k, ctrlKey: true, metaKey: false, shiftKey: shift })!;
    runTabShortcut(api, s);
    expect(log).toEqual(expected);
  });
});

describe("sidebar limits", () => {
  it("keeps 176 px at first, 140 to 420 px, and at least 480 px for the main pane", () => {
    const l = sidebarLimits(1000);
    expect([l.defaultSize, l.minSize, l.maxSize, l.mainMinSize].map((p) => Math.round((p * 1000) / 100 * 1e6) / 1e6)).toEqual([176, 140, 420, 480]);
  });
  it("gives the main pane its 480 px on a narrow window", () => {
    const l = sidebarLimits(700);
    expect((l.maxSize * 700) / 100).toBeCloseTo(220);
    expect((l.defaultSize * 700) / 100).toBeCloseTo(176);
    const tight = sidebarLimits(560);
    expect((tight.maxSize * 560) / 100).toBeCloseTo(80);
    expect((tight.minSize * 560) / 100).toBeCloseTo(80);
  });
  it.each([
    [1000, 300, 300],
    [2000, 300, 300],
    [2000, 100, 140],
    [2000, 900, 420],
    [800, 400, 320],
  ])("group %i px, sidebar %i px keeps %i px", (group, sidebar, kept) => {
    expect((keepSidebarPixels(group, sidebar) * group) / 100).toBeCloseTo(kept);
  });
});

it("the kubeconfig dialog asks for one file with the four extensions", () => {
  expect(kubeconfigDialogOptions("Select a kubeconfig")).toEqual({
    title: "Select a kubeconfig",
    multiple: false,
    directory: false,
    filters: [{ name: "Kubeconfig", extensions: ["yaml", "yml", "config", "conf"] }],
  });
});
