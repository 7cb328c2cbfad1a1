// The workspace of tabs in the main pane: dockview holds the tabs and their
// groups; the rules of where a request lands and what a tab is called live in
// ./model. The workspace keeps the stored layout, the per-context memory of
// the last active tab, and hands its API and context switch to the root.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import {
  DockviewReact,
  themeDark,
  type DockviewApi,
  type DockviewReadyEvent,
  type IDockviewHeaderActionsProps,
  type IDockviewPanel,
  type IDockviewPanelHeaderProps,
  type IDockviewPanelProps,
} from "dockview-react";
import "dockview-react/dist/styles/dockview.css";
import { ChevronDown, Pin, PinOff, X } from "lucide-react";
import { useT } from "../i18n";
import type { WorkspaceProps } from "../app/regions";
import type { WorkspaceTab } from "../app/types";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
} from "../components/ui/context-menu";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../components/ui/dropdown-menu";
import { Button } from "../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import {
  baseTitle,
  closeOthersIds,
  closeRightIds,
  decideOpen,
  decideSwitch,
  pinIndex,
  pinnedFirst,
  retitle,
  tabContextId,
  type TabInfo,
} from "./model";
import { OpenTabProvider, type OpenTab } from "./open-tab";
import { TabView } from "./views";

export const LAYOUT_KEY = "orvu.layout";

export interface TabParams {
  tab?: WorkspaceTab;
  pinned?: boolean;
  restored?: boolean;
  [key: string]: unknown;
}

const paramsOf = (p: IDockviewPanel) => (p.params ?? {}) as TabParams;

// Every tab in workspace order: group by group, each left to right.
export function tabsOf(api: DockviewApi): TabInfo[] {
  const out: TabInfo[] = [];
  for (const g of api.groups)
    for (const p of g.panels) {
      const params = paramsOf(p);
      if (params.tab) out.push({ id: p.id, group: g.id, tab: params.tab, pinned: params.pinned === true });
    }
  return out;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The tab strip's parts are rendered by dockview outside the workspace's own
// tree; they reach the workspace through this holder.
interface Shared {
  api: DockviewApi | null;
  togglePin(panel: IDockviewPanel): void;
  openTab: OpenTab;
  setTab(panelId: string, tab: WorkspaceTab): void;
  onAsk(q: string): void;
  onOpenDiagnosis(id: string): void;
}

export function Workspace(props: WorkspaceProps) {
  const { t } = useT();
  const [api, setApi] = useState<DockviewApi | null>(null);
  const latest = useRef({ props, t: t });
  latest.current = { props, t: t };
  const lastActive = useRef(new Map<string, string>());

  const titleOf = useCallback((tab: WorkspaceTab) => baseTitle(tab, latest.current.t, latest.current.props.contexts), []);

  const openTab = useCallback<OpenTab>(
    (tab, newTab) => {
      const a = sharedRef.current.api;
      if (!a) return;
      const d = decideOpen(tabsOf(a), a.activePanel?.id ?? null, tab, newTab);
      if (d.action === "focus") {
        const panel = a.getPanel(d.id);
        if (!panel) return;
        if (d.tab) panel.api.updateParameters({ ...paramsOf(panel), tab: d.tab });
        panel.api.setActive();
      } else if (d.action === "replace") {
        const panel = a.getPanel(d.id);
        if (!panel) return;
        panel.api.updateParameters({ ...paramsOf(panel), tab });
        panel.api.setTitle(retitle(panel.title, titleOf(tab)));
      } else {
        const group = a.activeGroup;
        a.addPanel({
          id: d.id,
          component: tab.kind,
          title: titleOf(tab),
          params: { tab },
          ...(group ? { position: { referenceGroup: group } } : {}),
        });
      }
    },
    [titleOf],
  );

  const togglePin = useCallback((panel: IDockviewPanel) => {
    const a = sharedRef.current.api;
    if (!a) return;
    const pinned = paramsOf(panel).pinned !== true;
    panel.api.updateParameters({ ...paramsOf(panel), pinned });
    const index = pinIndex(tabsOf(a), panel.id);
    const group = panel.group;
    if (group.panels.indexOf(panel) !== index) panel.api.moveTo({ group, index, skipSetActive: true });
  }, []);

  const sharedRef = useRef<Shared>({
    api: null,
    togglePin,
    openTab,
    setTab: (panelId, tab) => {
      const panel = sharedRef.current.api?.getPanel(panelId);
      if (!panel) return;
      panel.api.updateParameters({ ...paramsOf(panel), tab });
      panel.api.setTitle(retitle(panel.title, titleOf(tab)));
    },
    onAsk: (q) => latest.current.props.onAsk(q),
    onOpenDiagnosis: (id) => latest.current.props.onOpenDiagnosis(id),
  });

  // Requests of the root: each token once.
  const lastToken = useRef<number | null>(null);
  const request = props.request;
  useEffect(() => {
    if (!api || !request || request.token === lastToken.current) return;
    lastToken.current = request.token;
    openTab(request.tab, request.newTab);
  }, [api, request, openTab]);

  // Titles follow the contexts and the language.
  useEffect(() => {
    if (!api) return;
    for (const p of api.panels) {
      const tab = paramsOf(p).tab;
      if (tab) {
        const next = retitle(p.title, baseTitle(tab, t, props.contexts));
        if (next !== p.title) p.api.setTitle(next);
      }
    }
  }, [api, t, props.contexts]);

  const onReady = useCallback(
    (event: DockviewReadyEvent) => {
      const a = event.api;
      sharedRef.current.api = a;
      restoreLayout(a);

      const track = () => {
        const active = a.activePanel;
        const tab = active ? (paramsOf(active).tab ?? null) : null;
        const ctx = tab ? tabContextId(tab) : null;
        if (ctx !== null && active) lastActive.current.set(ctx, active.id);
        latest.current.props.onActiveTabChange(tab);
      };
      a.onDidLayoutChange(() => {
        storage()?.setItem(LAYOUT_KEY, JSON.stringify(a.toJSON()));
        track();
      });
      a.onDidActivePanelChange(track);
      a.onDidMovePanel(() => {
        // After a drag each group is put back in order: pinned tabs first.
        queueMicrotask(() => {
          for (const g of a.groups) {
            const infos = tabsOf(a).filter((x) => x.group === g.id);
            const want = pinnedFirst(infos);
            want.forEach((id, index) => {
              const panel = g.panels.find((p) => p.id === id);
              if (panel && g.panels.indexOf(panel) !== index) panel.api.moveTo({ group: g, index, skipSetActive: true });
            });
          }
        });
      });
      track();

      const switchTo = (contextId: string) => {
        const active = a.activePanel ? (paramsOf(a.activePanel).tab ?? null) : null;
        const d = decideSwitch(tabsOf(a), lastActive.current, active, contextId);
        if (d.action === "activate") a.getPanel(d.id)?.api.setActive();
        else openTab(d.tab, true);
      };
      setApi(a);
      latest.current.props.onApiReady(a);
      latest.current.props.onSwitchReady(switchTo);
    },
    [openTab],
  );

  return (
    <OpenTabProvider value={openTab}>
      <SharedContext value={sharedRef.current}>
        <DockviewReact
          className="h-full w-full"
          theme={themeDark}
          defaultRenderer="always"
          components={COMPONENTS}
          defaultTabComponent={TabHeader}
          rightHeaderActionsComponent={OverflowButton}
          onReady={onReady}
        />
      </SharedContext>
    </OpenTabProvider>
  );
}

// Restores the stored layout once and marks its tabs; anything unreadable is
// dropped and the workspace starts empty.
function restoreLayout(a: DockviewApi) {
  const store = storage();
  const raw = store?.getItem(LAYOUT_KEY);
  if (raw === null || raw === undefined) return;
  try {
    // Marked before the views are made: a view that reads the mark when it
    // starts (a shell tab does not reconnect by itself) sees it at once.
    const layout = JSON.parse(raw);
    for (const panel of Object.values((layout?.panels ?? {}) as Record<string, { params?: TabParams }>))
      if (panel?.params?.tab) panel.params = { ...panel.params, restored: true };
    a.fromJSON(layout);
    // The panels' API reads its parameters only from an update (the tab
    // headers' pin mark among them).
    for (const p of a.panels) {
      const params = paramsOf(p);
      if (params.tab) p.api.updateParameters({ ...params, restored: true });
    }
    // The marks are part of the layout from now on.
    store?.setItem(LAYOUT_KEY, JSON.stringify(a.toJSON()));
  } catch (err) {
    console.warn("layout not restorable", err);
    store?.removeItem(LAYOUT_KEY);
    try {
      a.clear();
    } catch {
      // Nothing was laid out.
    }
  }
}

// dockview's React bindings render tab headers and views as portals of the
// workspace's tree, so this context reaches them.
const SharedCtx = createContext<Shared | null>(null);
const SharedContext = SharedCtx.Provider;
const useShared = () => useContext(SharedCtx);

type PanelApi = IDockviewPanelHeaderProps["api"];

function useParams(api: PanelApi): TabParams {
  const [params, setParams] = useState(() => api.getParameters<TabParams>());
  useEffect(() => {
    setParams(api.getParameters<TabParams>());
    const d = api.onDidParametersChange(() => setParams(api.getParameters<TabParams>()));
    return () => d.dispose();
  }, [api]);
  return params;
}

function useTitle(api: PanelApi): string {
  const [title, setTitle] = useState(api.title ?? "");
  useEffect(() => {
    setTitle(api.title ?? "");
    const d = api.onDidTitleChange((e) => setTitle(e.title));
    return () => d.dispose();
  }, [api]);
  return title;
}

function TabHeader(props: IDockviewPanelHeaderProps) {
  const { t } = useT();
  const shared = useShared();
  const params = useParams(props.api);
  const title = useTitle(props.api);
  const [counts, setCounts] = useState({ right: 0, others: 0 });
  const pinned = params.pinned === true;

  const onAux = (e: MouseEvent) => {
    if (e.button === 1 && !pinned) {
      e.preventDefault();
      props.api.close();
    }
  };
  const bulkClose = (ids: string[]) => {
    for (const id of ids) props.containerApi.getPanel(id)?.api.close();
  };
  return (
    <ContextMenu
      onOpenChange={(open) => {
        if (!open) return;
        const tabs = tabsOf(props.containerApi);
        setCounts({ right: closeRightIds(tabs, props.api.id).length, others: closeOthersIds(tabs, props.api.id).length });
      }}
    >
      <ContextMenuTrigger asChild>
        <div
          data-slot="workspace-tab"
          data-pinned={pinned ? "true" : undefined}
          className="flex h-full items-center gap-1 px-1 text-xs"
          onMouseDown={(e) => e.button === 1 && e.preventDefault()}
          onAuxClick={onAux}
        >
          {pinned && <Pin className="size-3 shrink-0" aria-label={t("tab.pinned")} role="img" />}
          <span className="truncate">{title}</span>
          {!pinned && (
            <button
              type="button"
              aria-label={t("common.close")}
              className="rounded-sm p-0.5 opacity-70 hover:bg-accent hover:opacity-100"
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => {
                e.stopPropagation();
                props.api.close();
              }}
            >
              <X className="size-3" />
            </button>
          )}
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem
          onSelect={() => {
            const panel = props.containerApi.getPanel(props.api.id);
            if (panel) shared?.togglePin(panel);
          }}
        >
          {pinned ? <PinOff /> : <Pin />}
          {pinned ? t("tab.unpin") : t("tab.pin")}
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem
          disabled={counts.right === 0}
          onSelect={() => bulkClose(closeRightIds(tabsOf(props.containerApi), props.api.id))}
        >
          {t("tab.closeRight", { count: String(counts.right) })}
        </ContextMenuItem>
        <ContextMenuItem
          disabled={counts.others === 0}
          onSelect={() => bulkClose(closeOthersIds(tabsOf(props.containerApi), props.api.id))}
        >
          {t("tab.closeOthers", { count: String(counts.others) })}
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => props.api.close()}>
          <X />
          {t("common.close")}
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}

function OverflowButton(props: IDockviewHeaderActionsProps) {
  const { t } = useT();
  const [, bump] = useState(0);
  useEffect(() => {
    const subs = [
      props.api.onDidActivePanelChange(() => bump((n) => n + 1)),
      props.containerApi.onDidLayoutChange(() => bump((n) => n + 1)),
    ];
    return () => subs.forEach((s) => s.dispose());
  }, [props.api, props.containerApi, props.group]);
  const panels = props.group.panels;
  if (panels.length < 2) return null;
  const active = props.group.activePanel;
  const label = t("tabs.overflow");
  return (
    <div className="flex h-full items-center px-1">
      <DropdownMenu>
        <Tooltip>
          <TooltipTrigger asChild>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon-sm" aria-label={label}>
                <ChevronDown />
              </Button>
            </DropdownMenuTrigger>
          </TooltipTrigger>
          <TooltipContent>{label}</TooltipContent>
        </Tooltip>
        <DropdownMenuContent align="end" className="max-h-80 w-64 overflow-y-auto">
          {panels.map((p) => (
            <DropdownMenuItem
              key={p.id}
              className={p === active ? "text-primary" : undefined}
              data-active={p === active ? "true" : undefined}
              onSelect={() => p.api.setActive()}
            >
              <span className="truncate">{p.title}</span>
            </DropdownMenuItem>
          ))}
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
}

function Host(props: IDockviewPanelProps<TabParams>) {
  const shared = useShared();
  const tab = props.params.tab;
  if (!tab || !shared) return null;
  return (
    <TabView
      tab={tab}
      restored={props.params.restored === true}
      panel={props}
      openTab={shared.openTab}
      setTab={(next) => shared.setTab(props.api.id, next)}
      onAsk={shared.onAsk}
      onOpenDiagnosis={shared.onOpenDiagnosis}
    />
  );
}

const COMPONENTS: Record<WorkspaceTab["kind"], (p: IDockviewPanelProps<TabParams>) => ReactNode> = {
  resourceList: Host,
  logs: Host,
  shell: Host,
  editor: Host,
  newObject: Host,
  clusterOverview: Host,
  alerts: Host,
  incident: Host,
  releaseNotes: Host,
};
