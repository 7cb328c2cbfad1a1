// The resource tree in the left pane: the cluster overview, the built-in
// groups and the custom groups of the connected cluster. A click asks for a
// resource list tab; Ctrl/Cmd or the middle button asks for a new one. Kinds
// the user may not list are muted and say which right is missing, but stay
// clickable (the list then explains the same).
import { useMemo, type MouseEvent } from "react";
import { ChevronRightIcon, LayoutDashboardIcon } from "lucide-react";
import { useT, type TFunction } from "../i18n";
import { cn } from "../lib/utils";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "../components/ui/collapsible";
import {
  Sidebar,
  SidebarContent,
  SidebarGroup,
  SidebarGroupContent,
  SidebarGroupLabel,
  SidebarMenu,
  SidebarMenuButton,
  SidebarMenuItem,
} from "../components/ui/sidebar";
import { kindKey, resourceWord, ResourceCatalog, type CatalogEntry, type CatalogGroup } from "../catalog/catalog";
import { useUnlistableKinds } from "../catalog/use-unlistable-kinds";
import type { Gvk } from "../live/types";

// The active marker while a cluster overview tab is active.
export const OVERVIEW_KEY = "overview";

// The same words in both languages: the tree's own hint, not a dictionary text.
export const NEW_TAB_HINT = " — Cmd/Ctrl- oder Mittelklick öffnet einen neuen Tab";

export interface ResourceSidebarProps {
  // Kind key of the active list tab, OVERVIEW_KEY for an overview tab, or none.
  activeGvk?: string | null;
  disabled?: boolean;
  onOpen: (entry: CatalogEntry, newTab: boolean) => void;
  custom?: readonly CatalogGroup[];
  context?: string | null;
  // The one namespace of the filter, when exactly one is chosen.
  namespace?: string | null;
  // Absent while no context is selected.
  onOpenOverview?: (newTab: boolean) => void;
}

// The text that says which right is missing: "list" of the kind's resource,
// in the namespace or in the cluster.
export function missingRightText(t: TFunction, verb: string, resource: string, namespace: string | null | undefined): string {
  const ort = namespace ? t("actions.inNamespace", { namespace }) : t("actions.inCluster");
  return t("actions.missingRight", { verb, resource, ort });
}

// Handlers of one clickable item: a plain click reuses the tab, Ctrl/Cmd or a
// middle click asks for a new one.
function clickHandlers(run: (newTab: boolean) => void) {
  return {
    onClick: (e: MouseEvent) => run(e.ctrlKey || e.metaKey),
    // The middle button would start the browser's scrolling mode otherwise.
    onMouseDown: (e: MouseEvent) => {
      if (e.button === 1) e.preventDefault();
    },
    onAuxClick: (e: MouseEvent) => {
      if (e.button !== 1) return;
      e.preventDefault();
      run(true);
    },
  };
}

const NO_GROUPS: readonly CatalogGroup[] = [];

export function ResourceSidebar({
  activeGvk = null,
  disabled = false,
  onOpen,
  custom = NO_GROUPS,
  context = null,
  namespace = null,
  onOpenOverview,
}: ResourceSidebarProps) {
  const { t } = useT();
  const groups = useMemo(() => [...ResourceCatalog, ...custom], [custom]);
  const gvks = useMemo<Gvk[]>(() => groups.flatMap((g) => g.entries.map((e) => e.gvk)), [groups]);
  const unlistable = useUnlistableKinds(context, gvks, namespace);

  const guard = (run: (newTab: boolean) => void) => (newTab: boolean) => {
    if (!disabled) run(newTab);
  };

  return (
    <Sidebar collapsible="none" className="w-full">
      <SidebarContent>
        <nav
          aria-label={t("sidebar.resources")}
          aria-disabled={disabled || undefined}
          data-slot="resource-tree"
          className={cn("flex flex-col py-1", disabled && "pointer-events-none opacity-40")}
        >
          {onOpenOverview && (
            <SidebarMenu className="px-2">
              <SidebarMenuItem>
                <SidebarMenuButton
                  data-entry={OVERVIEW_KEY}
                  isActive={activeGvk === OVERVIEW_KEY}
                  aria-current={activeGvk === OVERVIEW_KEY ? "page" : undefined}
                  {...clickHandlers(guard(onOpenOverview))}
                >
                  <LayoutDashboardIcon />
                  <span>{t("detail.overview")}</span>
                </SidebarMenuButton>
              </SidebarMenuItem>
            </SidebarMenu>
          )}
          {groups.map((group) => {
            const heading = group.labelKey ? t(group.labelKey) : group.label;
            return (
              <Collapsible
                key={group.labelKey ?? `custom:${group.label}`}
                defaultOpen={group.labelKey !== undefined}
                className="group/collapsible"
                data-group={group.label}
              >
                <SidebarGroup className="py-0.5">
                  <SidebarGroupLabel asChild>
                    <CollapsibleTrigger data-group-toggle="" title={heading} className="w-full gap-1 hover:text-sidebar-foreground">
                      <ChevronRightIcon className="transition-transform group-data-[state=open]/collapsible:rotate-90" />
                      <span className="truncate">{heading}</span>
                    </CollapsibleTrigger>
                  </SidebarGroupLabel>
                  <CollapsibleContent>
                    <SidebarGroupContent>
                      <SidebarMenu className="gap-0.5">
                        {group.entries.map((entry) => {
                          const key = kindKey(entry.gvk);
                          const muted = unlistable.has(key);
                          const active = activeGvk === key;
                          return (
                            <SidebarMenuItem key={key}>
                              <SidebarMenuButton
                                data-entry={key}
                                data-unlistable={muted || undefined}
                                isActive={active}
                                aria-current={active ? "page" : undefined}
                                className={cn("pl-7", muted && "text-muted-foreground opacity-50")}
                                tooltip={
                                  muted
                                    ? missingRightText(t, "list", resourceWord(entry.gvk), namespace)
                                    : entry.label + NEW_TAB_HINT
                                }
                                {...clickHandlers(guard((newTab) => onOpen(entry, newTab)))}
                              >
                                <span>{entry.label}</span>
                              </SidebarMenuButton>
                            </SidebarMenuItem>
                          );
                        })}
                      </SidebarMenu>
                    </SidebarGroupContent>
                  </CollapsibleContent>
                </SidebarGroup>
              </Collapsible>
            );
          })}
        </nav>
      </SidebarContent>
    </Sidebar>
  );
}
