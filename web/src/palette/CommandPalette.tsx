// The command palette: one field from which the user reaches resource kinds,
// clusters, a few actions of the application, live objects of the view
// context and a question to the assistant. The root opens and closes it and
// supplies every action; the only call of its own is the object search.
//
// The entries are scored, filtered and ordered here (entries.ts), not by the
// command list: the list's own sorting would move whole groups ahead of
// others by their best entry and keep the order of an earlier query for
// equal scores. The list still owns the highlight and the keyboard.
import { useMemo, useState, type ReactNode } from "react";
import { BellIcon, BotIcon, BoxIcon, FilePlusIcon, MessageSquareIcon, ServerIcon, SettingsIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import {
  CommandDialog,
  CommandGroup,
  CommandInput,
  CommandItem,
  CommandList,
  CommandShortcut,
} from "../components/ui/command";
import type { CommandPaletteProps } from "../app/regions";
import { ResourceCatalog } from "../catalog/catalog";
import { shownName } from "../contexts/logic";
import { arrangePalette, paletteGroups, SHORTCUT_HINTS, type PaletteEntry } from "./entries";
import { useObjectSearch } from "./use-object-search";

const DOT: Record<string, string> = {
  error: "bg-status-error",
  warning: "bg-status-warn",
};

export function CommandPalette({
  open,
  onClose,
  contexts,
  custom,
  hasContext,
  viewContextId,
  onOpenList,
  onOpenObject,
  onSelectContext,
  onOpenSettings,
  onToggleAssistant,
  onAsk,
  onOpenAlerts,
  onAddKubeconfig,
}: CommandPaletteProps) {
  const { t } = useT();
  // Kept while the palette is closed; cleared when an entry runs.
  const [query, setQuery] = useState("");
  const hits = useObjectSearch(open, viewContextId, query);

  const catalog = useMemo(() => [...ResourceCatalog, ...custom], [custom]);
  const groups = useMemo(
    () =>
      arrangePalette(
        paletteGroups({
          catalog,
          contexts,
          hasContext,
          hasViewContext: viewContextId !== null,
          assistant: onToggleAssistant !== undefined,
          ask: onAsk !== undefined,
          hits,
          query,
          t,
        }),
        query,
      ),
    [catalog, contexts, hasContext, viewContextId, onToggleAssistant, onAsk, hits, query, t],
  );

  // Close, clear the query, then the entry's action.
  const run = (action: () => void) => {
    onClose();
    setQuery("");
    action();
  };
  const actionOf = (e: PaletteEntry): (() => void) | undefined => {
    const item = e.item;
    switch (item.kind) {
      case "resource":
        return () => onOpenList(item.entry.gvk);
      case "context":
        return () => onSelectContext(item.context.id);
      case "object":
        return () => onOpenObject(item.hit.gvk, item.hit.row.namespace || null, item.hit.row.name);
      case "ask":
        return onAsk && (() => onAsk(item.text));
      case "hint":
        return undefined;
      case "action":
        switch (item.action) {
          case "assistant":
            return onToggleAssistant;
          case "alerts":
            return onOpenAlerts;
          case "settings":
            return onOpenSettings;
          case "addKubeconfig":
            return onAddKubeconfig;
        }
    }
  };

  return (
    <CommandDialog
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
      title={t("palette.title")}
      description={t("palette.description")}
      shouldFilter={false}
      className="sm:max-w-xl"
    >
      <CommandInput value={query} onValueChange={setQuery} placeholder={t("palette.placeholder")} />
      <CommandList data-palette="">
        {groups.map((g) => (
          <CommandGroup key={g.id} heading={g.heading} data-group={g.id}>
            {g.entries.map((e) => {
              const action = actionOf(e);
              return (
                <CommandItem
                  key={e.id}
                  value={e.id}
                  data-entry={e.id}
                  disabled={e.disabled}
                  onSelect={action && (() => run(action))}
                >
                  <EntryBody entry={e} />
                </CommandItem>
              );
            })}
          </CommandGroup>
        ))}
      </CommandList>
    </CommandDialog>
  );
}

function EntryBody({ entry }: { entry: PaletteEntry }): ReactNode {
  const { t } = useT();
  const item = entry.item;
  switch (item.kind) {
    case "resource":
      return (
        <>
          <BoxIcon />
          <span className="truncate">{item.entry.label}</span>
          {item.entry.gvk.group && (
            <span data-slot="palette-group" className="ml-auto truncate text-[10px] text-muted-foreground">
              {item.entry.gvk.group}
            </span>
          )}
        </>
      );
    case "context":
      return (
        <>
          <ServerIcon />
          <span className="truncate">{shownName(item.context)}</span>
          {item.context.isProduction && (
            <span
              data-slot="production"
              className="rounded-sm bg-status-warn/15 px-1.5 py-px text-[10px] font-medium text-status-warn"
            >
              {t("cluster.production")}
            </span>
          )}
        </>
      );
    case "action":
      switch (item.action) {
        case "assistant":
          return (
            <>
              <BotIcon />
              <span>{t("settings.assistant")}</span>
              <CommandShortcut>{SHORTCUT_HINTS.assistant}</CommandShortcut>
            </>
          );
        case "alerts":
          return (
            <>
              <BellIcon />
              <span>{t("palette.alerts")}</span>
            </>
          );
        case "settings":
          return (
            <>
              <SettingsIcon />
              <span>{t("palette.settings")}</span>
              <CommandShortcut>{SHORTCUT_HINTS.settings}</CommandShortcut>
            </>
          );
        case "addKubeconfig":
          return (
            <>
              <FilePlusIcon />
              <span>{t("palette.addKubeconfig")}</span>
            </>
          );
      }
      return null;
    case "hint":
      return <span className="whitespace-normal text-muted-foreground">{t("palette.hint")}</span>;
    case "object": {
      const { gvk, row } = item.hit;
      return (
        <>
          <span
            data-slot="status-dot"
            data-status={row.status}
            className={cn("size-2 shrink-0 rounded-full", DOT[row.status] ?? "bg-status-ok")}
          />
          <span className="min-w-0 truncate">{row.name}</span>
          <span data-slot="palette-kind" className="ml-auto shrink-0 text-[10px] text-muted-foreground">
            {row.namespace ? `${gvk.kind} · ${row.namespace}` : gvk.kind}
          </span>
        </>
      );
    }
    case "ask":
      return (
        <>
          <MessageSquareIcon />
          <span className="truncate">{t("palette.ask", { text: item.text })}</span>
        </>
      );
  }
}
