// The rules of the workspace, kept apart from dockview so that they can be
// checked on plain data: tab identity, titles, where an open request lands,
// pin positions, bulk closes and the context switch.
import type { ContextEntry, WorkspaceTab } from "../app/types";

export type Translate = (key: string, params?: Record<string, string>) => string;

// One tab as the rules see it: its panel id, its group, what it shows and
// whether it is pinned. Lists of these are in workspace order (group by
// group, each group's tabs left to right).
export interface TabInfo {
  id: string;
  group: string;
  tab: WorkspaceTab;
  pinned: boolean;
}

const gvkPath = (g: { group: string; version: string; kind: string }) => `${g.group}/${g.version}/${g.kind}`;

// The identity of a tab's target. Container, previous run, selection and
// template are left out on purpose: one log tab per pod, one list per kind
// and scope, one new-object form per context.
export function tabKey(tab: WorkspaceTab): string {
  switch (tab.kind) {
    case "resourceList":
      return `list:${tab.context}:${gvkPath(tab.gvk)}:${tab.scope.kind === "namespace" ? tab.scope.namespace : "*"}`;
    case "logs":
      return `logs:${tab.context}:${tab.namespace}/${tab.pod}`;
    case "newObject":
      return `new:${tab.context}`;
    case "editor":
      return `editor:${tab.context}:${gvkPath(tab.gvk)}:${tab.namespace ?? "-"}/${tab.name}`;
    case "shell":
      return `shell:${tab.context}:${tab.namespace}/${tab.pod}`;
    case "clusterOverview":
      return `overview:${tab.context}`;
    case "alerts":
      return `alerts:${tab.context}`;
    case "releaseNotes":
      return `notes:${tab.version}`;
    case "incident":
      return `incident:${tab.context}:${tab.ruleId}:${tab.object}`;
  }
}

export function tabContextId(tab: WorkspaceTab): string | null {
  return tab.kind === "releaseNotes" ? null : tab.context;
}

// The plural of a kind's name: s → es, y → ies, anything else → s.
export function pluralOf(kind: string): string {
  if (kind.endsWith("s")) return `${kind}es`;
  if (kind.endsWith("y")) return `${kind.slice(0, -1)}ies`;
  return `${kind}s`;
}

export function baseTitle(tab: WorkspaceTab, t: Translate, contexts: readonly ContextEntry[]): string {
  const title = plainTitle(tab, t);
  if (tab.kind === "releaseNotes" || contexts.length < 2) return title;
  const ctx = contexts.find((c) => c.id === tab.context);
  if (!ctx) return title;
  return `${title} · ${ctx.displayName || ctx.contextName}`;
}

function plainTitle(tab: WorkspaceTab, t: Translate): string {
  const withContainer = (s: string, container: string | null) => (container ? `${s} · ${container}` : s);
  switch (tab.kind) {
    case "resourceList":
      return pluralOf(tab.gvk.kind) + (tab.scope.kind === "namespace" ? ` (${tab.scope.namespace})` : "");
    case "logs":
      return withContainer(t("tab.logs", { pod: tab.pod }), tab.container);
    case "shell":
      return withContainer(t("tab.shell", { pod: tab.pod }), tab.container);
    case "editor":
      return t("tab.editor", { name: tab.name });
    case "newObject":
      return t("create.tab", { kind: tab.label });
    case "clusterOverview":
      return t("detail.overview");
    case "alerts":
      return t("alerts.title");
    case "incident":
      return `${t("incident.title")}: ${tab.object}`;
    case "releaseNotes":
      return `${t("notes.title")} ${tab.version}`;
  }
}

export const DIRTY_MARK = "● ";

// The full title: the unsaved-changes marker, when set, before the base title.
export const fullTitle = (base: string, dirty: boolean) => (dirty ? DIRTY_MARK + base : base);

// Keeps the marker of an existing title on a new base title.
export const retitle = (current: string | undefined, base: string) =>
  fullTitle(base, current?.startsWith(DIRTY_MARK) ?? false);

// "panel-" and the smallest whole number from 1 up that no tab uses.
export function nextPanelId(ids: Iterable<string>): string {
  const used = new Set(ids);
  let n = 1;
  while (used.has(`panel-${n}`)) n += 1;
  return `panel-${n}`;
}

export type OpenDecision =
  | { action: "focus"; id: string; tab: WorkspaceTab | null }
  | { action: "replace"; id: string }
  | { action: "add"; id: string };

// Where an open request lands. `focus` carries the descriptor the focused tab
// takes (a list request's selection), or null when it keeps its own.
export function decideOpen(
  tabs: readonly TabInfo[],
  activeId: string | null,
  request: WorkspaceTab,
  newTab: boolean,
): OpenDecision {
  const key = tabKey(request);
  const same = tabs.find((x) => tabKey(x.tab) === key);
  if (same) {
    const takesSelect = request.kind === "resourceList" && request.select !== undefined;
    return { action: "focus", id: same.id, tab: takesSelect ? { ...same.tab, select: request.select } as WorkspaceTab : null };
  }
  const active = tabs.find((x) => x.id === activeId);
  if (!newTab && active && !active.pinned && active.tab.kind === "resourceList" && request.kind === "resourceList")
    return { action: "replace", id: active.id };
  return { action: "add", id: nextPanelId(tabs.map((x) => x.id)) };
}

// The index a tab moves to within its group when pinned or unpinned: the
// number of the other pinned tabs of the group (the end of the pinned block,
// or the start of the unpinned tabs).
export function pinIndex(tabs: readonly TabInfo[], id: string): number {
  const me = tabs.find((x) => x.id === id);
  if (!me) return -1;
  return tabs.filter((x) => x.group === me.group && x.id !== id && x.pinned).length;
}

// A group's tabs put back in order after a drag: pinned first, then the
// others, each keeping their order. Answers the ids in the new order.
export function pinnedFirst(group: readonly TabInfo[]): string[] {
  return [...group.filter((x) => x.pinned), ...group.filter((x) => !x.pinned)].map((x) => x.id);
}

// The tabs the bulk closes of the tab menu remove: unpinned tabs of the same
// group to the right of the tab, or all other unpinned tabs of that group.
export function closeRightIds(tabs: readonly TabInfo[], id: string): string[] {
  const me = tabs.find((x) => x.id === id);
  if (!me) return [];
  const group = tabs.filter((x) => x.group === me.group);
  const at = group.findIndex((x) => x.id === id);
  return group.slice(at + 1).filter((x) => !x.pinned).map((x) => x.id);
}

export function closeOthersIds(tabs: readonly TabInfo[], id: string): string[] {
  const me = tabs.find((x) => x.id === id);
  if (!me) return [];
  return tabs.filter((x) => x.group === me.group && x.id !== id && !x.pinned).map((x) => x.id);
}

export type SwitchDecision = { action: "activate"; id: string } | { action: "open"; tab: WorkspaceTab };

export const DEFAULT_GVK = Object.freeze({ group: "", version: "v1", kind: "Pod" });

// Picking a context: its last active tab, else its last tab in the list;
// else the active tab carried over (list, overview, alerts) as a new tab;
// else the Pods of all namespaces.
export function decideSwitch(
  tabs: readonly TabInfo[],
  lastActive: ReadonlyMap<string, string>,
  active: WorkspaceTab | null,
  contextId: string,
): SwitchDecision {
  const own = tabs.filter((x) => tabContextId(x.tab) === contextId);
  if (own.length > 0) {
    const remembered = lastActive.get(contextId);
    const hit = own.find((x) => x.id === remembered) ?? own[own.length - 1];
    return { action: "activate", id: hit.id };
  }
  if (active?.kind === "resourceList") return { action: "open", tab: { ...active, context: contextId } };
  if (active?.kind === "clusterOverview" || active?.kind === "alerts")
    return { action: "open", tab: { kind: active.kind, context: contextId } };
  return {
    action: "open",
    tab: { kind: "resourceList", context: contextId, gvk: { ...DEFAULT_GVK }, scope: { kind: "allNamespaces" } },
  };
}

interface RowLike {
  key: string;
  name: string;
  namespace: string | null;
}

// The row a descriptor's `select` names: same name, same namespace (or both
// without one).
export function matchSelect<R extends RowLike>(rows: readonly R[], select: { namespace: string | null; name: string }): R | undefined {
  return rows.find((r) => r.name === select.name && (r.namespace ?? null) === (select.namespace ?? null));
}

// Whether a list shows namespaces: the catalog's answer when it knows the
// kind, else whether any row has one.
export function listIsNamespaced(known: boolean | undefined, rows: readonly RowLike[]): boolean {
  return known ?? rows.some((r) => r.namespace !== null && r.namespace !== "");
}

// The rows a namespace filter lets through; an empty filter, or a kind
// without namespaces, lets all through.
export function filterRows<R extends RowLike>(rows: readonly R[], namespaced: boolean, filter: readonly string[]): readonly R[] {
  if (!namespaced || filter.length === 0) return rows;
  const allowed = new Set(filter);
  return rows.filter((r) => r.namespace !== null && allowed.has(r.namespace));
}

// The container a log or shell tab uses: the named one, else the first.
export const chosenContainer = (named: string | null, containers: readonly string[]): string | null =>
  named ?? containers[0] ?? null;
