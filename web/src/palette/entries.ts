// The command palette's entries without React: which groups and entries are
// offered, in their fixed order, what each one is searched by, and how a
// query filters and orders them.
import type { TFunction } from "../i18n";
import type { ContextEntry } from "../app/types";
import { kindKey, type CatalogEntry, type CatalogGroup } from "../catalog/catalog";
import { shownName } from "../contexts/logic";
import type { Gvk, ResourceRow } from "../live/types";
import { paletteScore } from "./score";

// One answer element of "search_objects".
export interface ObjectHit {
  gvk: Gvk;
  row: ResourceRow;
}

export type PaletteAction = "assistant" | "alerts" | "settings" | "addKubeconfig";

export type PaletteItem =
  | { kind: "resource"; entry: CatalogEntry }
  | { kind: "context"; context: ContextEntry }
  | { kind: "action"; action: PaletteAction }
  | { kind: "hint" }
  | { kind: "object"; hit: ObjectHit }
  | { kind: "ask"; text: string };

export interface PaletteEntry {
  // Unique among all entries: the command list's value of the entry.
  id: string;
  // What the query is scored against; not always the text shown.
  search: string;
  // Shown whatever the query scores.
  forced: boolean;
  // Never highlighted nor run.
  disabled: boolean;
  item: PaletteItem;
}

export interface PaletteGroup {
  id: string;
  heading: string;
  entries: PaletteEntry[];
}

export interface PaletteInput {
  // The built-in catalog groups followed by the custom ones.
  catalog: readonly CatalogGroup[];
  contexts: readonly ContextEntry[];
  hasContext: boolean;
  hasViewContext: boolean;
  // The assistant's toggle and question are offered only while given.
  assistant: boolean;
  ask: boolean;
  hits: readonly ObjectHit[];
  query: string;
  t: TFunction;
}

// The object search starts at this many characters of the trimmed query.
export const SEARCH_MIN_CHARS = 2;

export const SHORTCUT_HINTS = { assistant: "⌘K", settings: "⌘," } as const;

// An object's identity in the palette: kind, namespace (or "-") and name.
export const objectId = (hit: ObjectHit) => `obj:${hit.gvk.kind}/${hit.row.namespace || "-"}/${hit.row.name}`;

const entry = (id: string, search: string, item: PaletteItem, extra: Partial<PaletteEntry> = {}): PaletteEntry => ({
  id,
  search,
  forced: false,
  disabled: false,
  item,
  ...extra,
});

// Every group the palette offers for this input, in the fixed order, each
// entry unscored; a group without entries is left out.
export function paletteGroups(input: PaletteInput): PaletteGroup[] {
  const { t } = input;
  const groups: PaletteGroup[] = [];
  const push = (id: string, heading: string, entries: PaletteEntry[]) => {
    if (entries.length > 0) groups.push({ id, heading, entries });
  };

  if (input.hasContext) {
    for (const g of input.catalog)
      push(
        g.labelKey ? `catalog:${g.labelKey}` : `custom:${g.label}`,
        g.labelKey ? t(g.labelKey) : g.label,
        g.entries.map((e) =>
          entry(`res:${kindKey(e.gvk)}`, `${e.label} ${e.gvk.kind} ${e.gvk.group}`, { kind: "resource", entry: e }),
        ),
      );
  }

  push(
    "clusters",
    t("palette.clusters"),
    input.contexts.map((c) => entry(`ctx:${c.id}`, `${shownName(c)} ${c.clusterName ?? ""}`, { kind: "context", context: c })),
  );

  const actions: PaletteEntry[] = [];
  if (input.assistant)
    actions.push(entry("action:assistant", t("palette.assistantSearch"), { kind: "action", action: "assistant" }));
  if (input.hasContext)
    actions.push(
      entry("action:alerts", `Alarme Regeln Benachrichtigungen ${t("palette.alerts")}`, { kind: "action", action: "alerts" }),
    );
  actions.push(entry("action:settings", `Einstellungen ${t("palette.settings")}`, { kind: "action", action: "settings" }));
  actions.push(entry("action:addKubeconfig", t("palette.addKubeconfig"), { kind: "action", action: "addKubeconfig" }));
  push("actions", t("palette.actions"), actions);

  const trimmed = input.query.trim();
  if (input.hits.length > 0) {
    // The search does not merge an object held by two watches; the palette
    // names an object once.
    const seen = new Set<string>();
    const objects: PaletteEntry[] = [];
    for (const hit of input.hits) {
      const id = objectId(hit);
      if (seen.has(id)) continue;
      seen.add(id);
      objects.push(entry(id, hit.row.name, { kind: "object", hit }));
    }
    push("objects", t("palette.objects"), objects);
  } else if (trimmed.length >= SEARCH_MIN_CHARS && input.hasViewContext) {
    push("objects", t("palette.objects"), [entry("hint", "", { kind: "hint" }, { forced: true, disabled: true })]);
  }

  if (input.ask && trimmed !== "")
    push("ask", t("settings.assistant"), [entry("ask", "", { kind: "ask", text: trimmed }, { forced: true })]);

  return groups;
}

// What a query leaves of the groups: entries scoring 0 go unless forced;
// inside a group the rest by descending score, equal scores in their order;
// the groups keep theirs, and while the query is not empty a group without a
// visible entry goes too. An empty query changes nothing.
export function arrangePalette(groups: readonly PaletteGroup[], query: string): PaletteGroup[] {
  const out: PaletteGroup[] = [];
  for (const g of groups) {
    const scored = g.entries
      .map((e, index) => ({ e, index, score: e.forced ? 1 : paletteScore(e.search, query) }))
      .filter((s) => s.e.forced || s.score > 0);
    if (scored.length === 0 && query !== "") continue;
    scored.sort((a, b) => b.score - a.score || a.index - b.index);
    out.push({ ...g, entries: scored.map((s) => s.e) });
  }
  return out;
}

// Reads the answer of "search_objects"; anything that is not a hit is left out.
export function readHits(answer: unknown): ObjectHit[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (h): h is ObjectHit =>
      typeof h === "object" &&
      h !== null &&
      typeof h.gvk?.kind === "string" &&
      typeof h.row === "object" &&
      h.row !== null &&
      typeof h.row.name === "string",
  );
}
