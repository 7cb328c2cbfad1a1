// The rules of the application root that need no React: the first-start
// language, the default selection, the view context and its summary, the
// keyboard shortcuts and the tab they reach, and the sidebar's pixel limits.
import type { Lang } from "../i18n";
import type { ContextEntry, SettingsSnapshot, TabHandle, ViewSummary, WorkspaceTab, WorkspaceTabsApi } from "./types";

// Which language the interface takes from the settings. `store` is true when
// nobody chose one yet: the choice made from the web view's language is then
// sent back to be kept.
export function startLanguage(
  settings: Pick<SettingsSnapshot, "language" | "languageChosen">,
  userLanguage: string,
): { lang: Lang; store: boolean } {
  if (settings.languageChosen) return { lang: settings.language === "en" ? "en" : "de", store: false };
  return { lang: userLanguage.toLowerCase().startsWith("de") ? "de" : "en", store: true };
}

// The context selected when none is: the first pinned one in snapshot order,
// else the first; none without contexts.
export function defaultSelection(contexts: readonly ContextEntry[]): string | null {
  return (contexts.find((c) => c.pinned) ?? contexts[0])?.id ?? null;
}

export function tabContext(tab: WorkspaceTab | null): string | null {
  return tab && "context" in tab ? tab.context : null;
}

// The context the user looks at: the active tab's, else the selected one;
// none when that id has no entry in the snapshot.
export function viewContext(
  contexts: readonly ContextEntry[],
  activeTab: WorkspaceTab | null,
  selected: string | null,
): ContextEntry | null {
  const id = tabContext(activeTab) ?? selected;
  return id === null ? null : (contexts.find((c) => c.id === id) ?? null);
}

export function connectedContexts(contexts: readonly ContextEntry[]): string[] {
  return contexts.filter((c) => c.status === "connected").map((c) => c.id);
}

const qualified = (namespace: string | null | undefined, name: string) => (namespace ? `${namespace}/${name}` : name);

// What the assistant is told about the active tab, with the view context's
// namespace filter.
export function viewSummary(activeTab: WorkspaceTab | null, namespaces: readonly string[]): ViewSummary {
  const ns = [...namespaces];
  if (!activeTab) return { namespaces: ns };
  switch (activeTab.kind) {
    case "resourceList":
      return activeTab.select
        ? { kind: activeTab.gvk.kind, namespaces: ns, selected: qualified(activeTab.select.namespace, activeTab.select.name) }
        : { kind: activeTab.gvk.kind, namespaces: ns };
    case "editor":
      return { kind: activeTab.gvk.kind, namespaces: ns, selected: qualified(activeTab.namespace, activeTab.name) };
    case "logs":
    case "shell":
      return { kind: "Pod", namespaces: ns, selected: `${activeTab.namespace}/${activeTab.pod}` };
    case "incident":
      return { namespaces: ns, selected: activeTab.object };
    default:
      return { namespaces: ns };
  }
}

export type Shortcut =
  | { kind: "palette" }
  | { kind: "settings" }
  | { kind: "assistant" }
  | { kind: "closeTab" }
  | { kind: "tabAt"; index: number }
  | { kind: "lastTab" }
  | { kind: "nextTab" }
  | { kind: "previousTab" };

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// The root's shortcuts. Ctrl and Meta count alike; the letters P and W match
// only as lower-case key values (Shift or Caps Lock make them something
// else), K in either case, digits only as the digit characters.
export function shortcutOf(e: KeyLike): Shortcut | null {
  if (!e.ctrlKey && !e.metaKey) return null;
  switch (e.key) {
    case "p":
      return { kind: "palette" };
    case ",":
      return { kind: "settings" };
    case "k":
    case "K":
      return { kind: "assistant" };
    case "w":
      return { kind: "closeTab" };
    case "9":
      return { kind: "lastTab" };
    case "Tab":
      return { kind: e.shiftKey ? "previousTab" : "nextTab" };
  }
  if (e.key.length === 1 && e.key >= "1" && e.key <= "8") return { kind: "tabAt", index: Number(e.key) - 1 };
  return null;
}

export const isTabShortcut = (s: Shortcut) =>
  s.kind === "closeTab" || s.kind === "tabAt" || s.kind === "lastTab" || s.kind === "nextTab" || s.kind === "previousTab";

// All tabs in order: group by group, each group's tabs left to right.
export function allTabs(api: WorkspaceTabsApi): TabHandle[] {
  return api.groups.flatMap((g) => g.panels);
}

// Runs a tab shortcut on the workspace's tab API; returns what it touched
// (for the tests), or null when there was nothing to do.
export function runTabShortcut(api: WorkspaceTabsApi, s: Shortcut): { action: "close" | "activate"; index: number } | null {
  const tabs = allTabs(api);
  const active = api.activePanel ? tabs.indexOf(api.activePanel) : -1;
  const count = tabs.length;
  let target: number;
  switch (s.kind) {
    case "closeTab":
      if (!api.activePanel) return null;
      api.activePanel.api.close();
      return { action: "close", index: active };
    case "tabAt":
      target = s.index;
      break;
    case "lastTab":
      target = count - 1;
      break;
    case "nextTab":
      if (count === 0) return null;
      target = (active + 1 + count) % count;
      break;
    case "previousTab":
      if (count === 0) return null;
      target = (active - 1 + count) % count;
      break;
    default:
      return null;
  }
  if (target < 0 || target >= count) return null;
  tabs[target].api.setActive();
  return { action: "activate", index: target };
}

// The sidebar split keeps its limits in pixels while the panel library works
// in percent of the group's width: 176 px at first, 140 to 420 px, and the
// main pane never below 480 px (which wins on a narrow window).
export const SIDEBAR_DEFAULT_PX = 176;
export const SIDEBAR_MIN_PX = 140;
export const SIDEBAR_MAX_PX = 420;
export const MAIN_MIN_PX = 480;

export interface SidebarLimits {
  defaultSize: number;
  minSize: number;
  maxSize: number;
  mainMinSize: number;
}

export function sidebarLimits(groupPx: number): SidebarLimits {
  if (!(groupPx > 0)) return { defaultSize: 20, minSize: 0, maxSize: 100, mainMinSize: 0 };
  const pct = (px: number) => Math.min(100, Math.max(0, (px / groupPx) * 100));
  const room = groupPx - MAIN_MIN_PX;
  const maxPx = Math.max(0, Math.min(SIDEBAR_MAX_PX, room));
  const minPx = Math.min(SIDEBAR_MIN_PX, maxPx);
  const defPx = Math.min(Math.max(SIDEBAR_DEFAULT_PX, minPx), maxPx);
  return { defaultSize: pct(defPx), minSize: pct(minPx), maxSize: pct(maxPx), mainMinSize: pct(MAIN_MIN_PX) };
}

// The sidebar's size in percent that keeps `sidebarPx` pixels (within the
// limits) when the group becomes `groupPx` wide.
export function keepSidebarPixels(groupPx: number, sidebarPx: number): number {
  const l = sidebarLimits(groupPx);
  const pct = groupPx > 0 ? (sidebarPx / groupPx) * 100 : l.defaultSize;
  return Math.min(l.maxSize, Math.max(l.minSize, pct));
}

// The toasts keep clear of the assistant panel (24rem) while it shows.
export const toastRightOffset = (assistantShown: boolean) => (assistantShown ? "25rem" : "1rem");

// The native open dialog's options for adding a kubeconfig.
export function kubeconfigDialogOptions(title: string) {
  return {
    title,
    multiple: false,
    directory: false,
    filters: [{ name: "Kubeconfig", extensions: ["yaml", "yml", "config", "conf"] }],
  };
}
