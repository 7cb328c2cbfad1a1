// The application root: starts the page (settings, contexts, shortcuts, the
// release-notes hint), keeps the window's shared state, lays out the regions
// and wires each of them. What the regions draw belongs to their own parts.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { toast } from "sonner";
import type { ImperativePanelGroupHandle } from "react-resizable-panels";
import { I18nProvider, translate, type Lang } from "../i18n";
import { Toaster } from "../components/ui/sonner";
import { ResizableHandle, ResizablePanel, ResizablePanelGroup } from "../components/ui/resizable";
import { SidebarProvider } from "../components/ui/sidebar";
import { errorText, toastError } from "../lib/error-toast";
import {
  connectedContexts,
  defaultSelection,
  isTabShortcut,
  keepSidebarPixels,
  kubeconfigDialogOptions,
  runTabShortcut,
  shortcutOf,
  sidebarLimits,
  startLanguage,
  tabContext,
  toastRightOffset,
  viewContext as findViewContext,
  viewSummary as makeViewSummary,
} from "./logic";
import { useNamespaceFilter } from "../live/namespace-filter";
import { customGroups, rememberNamespaced, type ApiResourceInfo, type CatalogEntry, type CatalogGroup } from "../catalog/catalog";
import { AssistantEnabledProvider, FiringAlertsProvider } from "./providers";
import { useRegions, type AlertActions, type AlertsByContext } from "./regions";
import { useServices } from "./services";
import { StatusBar } from "./StatusBar";
import { OpenTabProvider } from "../workspace/open-tab";
import { ForwardDialogProvider } from "../forward/ForwardDialog";
import {
  EMPTY_SNAPSHOT,
  type ContextEntry,
  type ContextsSnapshot,
  type Gvk,
  type OpenRequest,
  type WorkspaceTab,
  type WorkspaceTabsApi,
} from "./types";

const NO_ALERTS: AlertsByContext = Object.freeze({});
const NO_RESOURCES: readonly unknown[] = Object.freeze([]);
const NO_GROUPS: readonly CatalogGroup[] = Object.freeze([]);

export function AppRoot() {
  const services = useServices();
  const regions = useRegions();

  const [snapshot, setSnapshot] = useState<ContextsSnapshot>(EMPTY_SNAPSHOT);
  const [selected, setSelected] = useState<string | null>(null);
  const [activeTab, setActiveTab] = useState<WorkspaceTab | null>(null);
  const [contextsPanelOpen, setContextsPanelOpen] = useState(false);
  const [contextSettingsId, setContextSettingsId] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [assistantEnabled, setAssistantEnabled] = useState(true);
  const [language, setLanguage] = useState<Lang>("de");
  const [setupWanted, setSetupWanted] = useState(false);
  const [llm, setLlm] = useState<unknown>(undefined);
  const [request, setRequest] = useState<OpenRequest | null>(null);
  const requestCounter = useRef(0);
  const [tabsApi, setTabsApi] = useState<WorkspaceTabsApi | null>(null);
  const contextSwitch = useRef<(id: string) => void>(() => {});
  const [question, setQuestion] = useState<string | null>(null);
  const [conversation, setConversation] = useState<string | null>(null);
  const [apiResources, setApiResources] = useState<readonly unknown[]>(NO_RESOURCES);
  const [custom, setCustom] = useState<readonly CatalogGroup[]>(NO_GROUPS);
  const [alerts, setAlerts] = useState<AlertsByContext>(NO_ALERTS);
  const alertActions = useRef<AlertActions | null>(null);

  // The language of texts made outside the provider (toasts of the root).
  const langRef = useRef(language);
  langRef.current = language;
  const text = useCallback((key: string, params?: Record<string, string>) => translate(langRef.current, key, params), []);

  // --- Start effects, in this order; their answers arrive in any order.
  useEffect(() => {
    let gone = false;
    services.getSettings().then(
      (s) => {
        if (gone) return;
        setAssistantEnabled(s.assistant !== false);
        setLlm(s.llm ?? null);
        setSetupWanted(!s.setupCompleted);
        const { lang, store } = startLanguage(s, services.userLanguage());
        setLanguage(lang);
        // Kept for the next start; a failure leaves the switch as it is.
        if (store) services.setLanguage(lang).catch(() => {});
      },
      // Unreadable settings: German, the assistant on, no first-run setup.
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [services]);

  useEffect(() => {
    let gone = false;
    let stop: (() => Promise<void>) | null = null;
    services.listContexts().then((s) => {
      if (!gone) setSnapshot(s);
    }, toastError);
    services
      .onContextsChanged((s) => {
        if (!gone) setSnapshot(s);
      })
      .then(
        (unlisten) => {
          if (gone) void unlisten().catch(() => {});
          else stop = unlisten;
        },
        (err) => {
          if (!gone) toastError(err);
        },
      );
    return () => {
      gone = true;
      if (stop) void stop().catch(() => {});
    };
  }, [services]);

  // Read by the key listener, which is bound once.
  const keyState = useRef({ assistantEnabled, tabsApi });
  keyState.current = { assistantEnabled, tabsApi };
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const s = shortcutOf(e);
      if (!s) return;
      const { assistantEnabled: enabled, tabsApi: api } = keyState.current;
      if (isTabShortcut(s)) {
        if (!api) return;
        e.preventDefault();
        runTabShortcut(api, s);
        return;
      }
      e.preventDefault();
      if (s.kind === "palette") setPaletteOpen((o) => !o);
      else if (s.kind === "settings") setSettingsOpen(true);
      else if (s.kind === "assistant" && enabled) setAssistantOpen((o) => !o);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const openTab = useCallback((tab: WorkspaceTab, newTab: boolean) => {
    requestCounter.current += 1;
    setRequest({ tab, token: requestCounter.current, newTab });
  }, []);
  const openReleaseNotes = useCallback((version: string) => openTab({ kind: "releaseNotes", version }, true), [openTab]);

  // The hint is given once per launch: its answer is applied even when the
  // first mount of a development build was already taken down again.
  useEffect(() => {
    services.takeReleaseNotesHint().then(
      (version) => {
        if (typeof version === "string" && version) openReleaseNotes(version);
      },
      () => {},
    );
  }, [services, openReleaseNotes]);

  // --- Selection.
  const contexts = snapshot.contexts;
  useEffect(() => {
    if (selected === null && contexts.length > 0) setSelected(defaultSelection(contexts));
  }, [contexts, selected]);

  const onActiveTabChange = useCallback((tab: WorkspaceTab | null) => {
    setActiveTab(tab);
    const ctx = tabContext(tab);
    if (ctx !== null) setSelected(ctx);
  }, []);

  const view = findViewContext(contexts, activeTab, selected);
  const [namespaces] = useNamespaceFilter(view?.id ?? null);
  const summary = useMemo(() => makeViewSummary(activeTab, namespaces), [activeTab, namespaces]);
  const connected = connectedContexts(contexts);
  const connectedKey = connected.join("\n");
  const connectedIds = useMemo(() => (connectedKey ? connectedKey.split("\n") : []), [connectedKey]);

  // --- API resources of the view context; a late answer for an earlier view
  // context is dropped.
  const viewId = view?.id ?? null;
  const viewConnected = view?.status === "connected";
  useEffect(() => {
    if (viewId === null || !viewConnected) {
      setApiResources(NO_RESOURCES);
      setCustom(NO_GROUPS);
      return;
    }
    let current = true;
    services.apiResources(viewId).then(
      (list) => {
        if (!current) return;
        const items = Array.isArray(list) ? (list as ApiResourceInfo[]) : [];
        // What the catalog learns outlives this view context; the custom
        // groups belong to it alone.
        rememberNamespaced(items);
        setApiResources(items.length > 0 ? items : NO_RESOURCES);
        setCustom(items.length > 0 ? customGroups(items) : NO_GROUPS);
      },
      () => {
        if (!current) return;
        setApiResources(NO_RESOURCES);
        setCustom(NO_GROUPS);
      },
    );
    return () => {
      current = false;
    };
  }, [services, viewId, viewConnected]);

  // --- Actions.
  const selectWithSwitch = useCallback((id: string) => {
    setSelected(id);
    contextSwitch.current(id);
  }, []);

  const refresh = useCallback(
    () => services.listContexts().then(setSnapshot, toastError),
    [services],
  );

  const addKubeconfig = useCallback(() => {
    // A failure of the dialog itself is left to the page's error reporting.
    void services.openFile(kubeconfigDialogOptions(text("context.pickTitle"))).then((path) => {
      if (typeof path !== "string" || !path) return;
      return services.addKubeconfig(path).then(setSnapshot, toastError);
    });
  }, [services, text]);

  const checkForUpdates = useCallback(() => {
    const id = toast.loading(text("update.checking"));
    services.checkUpdate().then(
      (info) => {
        if (info && typeof info.version === "string")
          toast.success(text("update.found", { version: info.version }), { id, duration: Infinity });
        else toast.success(text("update.current"), { id });
      },
      (err) => {
        toast.error(errorText(err), { id });
      },
    );
  }, [services, text]);

  const togglePinned = useCallback(
    (c: ContextEntry) => void services.setPinned(c.id, !c.pinned).then(refresh, toastError),
    [services, refresh],
  );
  const toggleProduction = useCallback(
    (c: ContextEntry) => void services.setProduction(c.id, !c.isProduction).then(refresh, toastError),
    [services, refresh],
  );
  const reload = useCallback(() => void services.reloadContexts().then(setSnapshot, toastError), [services]);
  const removeSource = useCallback(
    (path: string) => void services.removeKubeconfig(path).then(setSnapshot, toastError),
    [services],
  );
  const reorder = useCallback(
    (ids: string[]) => void services.reorderContexts(ids).then(refresh, toastError),
    [services, refresh],
  );

  const showAlerts = useCallback(
    (id: string) => {
      setSelected(id);
      openTab({ kind: "alerts", context: id }, true);
    },
    [openTab],
  );
  const openContextSettings = useCallback((id: string) => {
    setSelected(id);
    setContextSettingsId(id);
  }, []);

  const openList = useCallback(
    (gvk: Gvk, newTab: boolean) => {
      if (selected === null) return;
      openTab({ kind: "resourceList", context: selected, gvk, scope: { kind: "allNamespaces" } }, newTab);
    },
    [selected, openTab],
  );
  const openObject = useCallback(
    (gvk: Gvk, namespace: string | null, name: string) => {
      if (selected === null) return;
      openTab(
        { kind: "resourceList", context: selected, gvk, scope: { kind: "allNamespaces" }, select: { namespace, name } },
        false,
      );
    },
    [selected, openTab],
  );
  const openEntry = useCallback((entry: CatalogEntry, newTab: boolean) => openList(entry.gvk, newTab), [openList]);
  const openOverview = useCallback(
    (newTab: boolean) => {
      if (selected !== null) openTab({ kind: "clusterOverview", context: selected }, newTab);
    },
    [selected, openTab],
  );

  const toggleAssistant = useCallback(() => setAssistantOpen((o) => !o), []);
  const ask = useCallback((q: string) => {
    setQuestion(q);
    setAssistantOpen(true);
  }, []);
  const openDiagnosis = useCallback((id: string) => {
    setConversation(id);
    setAssistantOpen(true);
  }, []);

  // --- Layout.
  const {
    hotbar: Hotbar,
    contextsPanel: ContextsPanel,
    hostKeyDialog: HostKeyDialog,
    settingsDialog: SettingsDialog,
    commandPalette: CommandPalette,
    setupWizard: SetupWizard,
    contextSettingsDialog: ContextSettingsDialog,
    resourceSidebar: ResourceSidebar,
    workspace: Workspace,
    assistantPanel: AssistantPanel,
    alertWatcher: AlertWatcher,
  } = regions;

  // The palette offers the assistant only where its panel can show.
  const assistantAvailable = assistantEnabled && AssistantPanel !== undefined;
  const assistantShown = assistantAvailable && assistantOpen;
  const viewAlerts = (view && alerts[view.id]) || [];
  const activeKind =
    activeTab?.kind === "clusterOverview"
      ? "overview"
      : activeTab?.kind === "resourceList"
        ? `${activeTab.gvk.group}/${activeTab.gvk.version}/${activeTab.gvk.kind}`
        : null;

  return (
    <I18nProvider lang={language}>
      <OpenTabProvider value={openTab}>
      <ForwardDialogProvider>
      <AssistantEnabledProvider value={assistantEnabled}>
        <FiringAlertsProvider value={alerts}>
          <main
            className="flex h-screen w-screen overflow-hidden bg-background text-foreground"
            data-lang={language}
          >
            {Hotbar && (
              <Hotbar
                contexts={contexts}
                selectedId={selected}
                alerts={alerts}
                onSelect={selectWithSwitch}
                onShowAlerts={showAlerts}
                onOpenContextSettings={openContextSettings}
                onReorder={reorder}
                onToggleContextsPanel={() => setContextsPanelOpen((o) => !o)}
                onOpenSettings={() => setSettingsOpen(true)}
                onCheckUpdates={checkForUpdates}
                onAddKubeconfig={addKubeconfig}
              />
            )}
            {contextsPanelOpen && ContextsPanel && (
              <ContextsPanel
                snapshot={snapshot}
                selectedId={selected}
                onSelect={selectWithSwitch}
                onTogglePinned={togglePinned}
                onToggleProduction={toggleProduction}
                onReload={reload}
                onOpenContextSettings={openContextSettings}
                onAddKubeconfig={addKubeconfig}
                onRemoveSource={removeSource}
              />
            )}
            <SidebarSplit
              sidebar={
                <SidebarProvider
                  defaultOpen
                  className="h-full"
                  style={{ "--sidebar-width": "100%" } as CSSProperties}
                >
                  {ResourceSidebar && (
                    <ResourceSidebar
                      activeGvk={activeKind}
                      disabled={selected === null}
                      custom={custom}
                      context={view?.id ?? null}
                      namespace={namespaces.length === 1 ? namespaces[0] : null}
                      onOpen={openEntry}
                      onOpenOverview={selected !== null ? openOverview : undefined}
                    />
                  )}
                </SidebarProvider>
              }
              main={
                <div className="flex h-full min-w-0 flex-col">
                  <StatusBar
                    context={view}
                    alerts={viewAlerts}
                    onDismissAlert={(object, ruleId) => view && alertActions.current?.dismiss(view.id, ruleId, object)}
                    onDismissAllAlerts={() => view && alertActions.current?.dismissAll(view.id)}
                    onManageAlerts={view ? () => openTab({ kind: "alerts", context: view.id }, true) : undefined}
                    onOpenReleaseNotes={openReleaseNotes}
                    assistantOpen={assistantOpen}
                    onToggleAssistant={assistantEnabled ? toggleAssistant : undefined}
                  />
                  <div className="flex min-h-0 flex-1">
                    <div data-slot="workspace" className="min-w-0 flex-1">
                      {Workspace && (
                        <Workspace
                          contexts={contexts}
                          request={request}
                          onApiReady={setTabsApi}
                          onActiveTabChange={onActiveTabChange}
                          onSwitchReady={(fn) => {
                            contextSwitch.current = fn;
                          }}
                          onAsk={ask}
                          onOpenDiagnosis={openDiagnosis}
                        />
                      )}
                    </div>
                    {assistantShown && (
                      <aside data-slot="assistant" className="w-96 shrink-0 border-l border-border">
                        <AssistantPanel
                          context={view}
                          view={summary}
                          question={question}
                          conversation={conversation}
                          onQuestionTaken={() => setQuestion(null)}
                          onConversationTaken={() => setConversation(null)}
                          onClose={() => setAssistantOpen(false)}
                        />
                      </aside>
                    )}
                  </div>
                </div>
              }
            />
          </main>
          {AlertWatcher && (
            <AlertWatcher
              contextIds={connectedIds}
              onAlerts={setAlerts}
              onReady={(actions) => {
                alertActions.current = actions;
              }}
            />
          )}
          {HostKeyDialog && <HostKeyDialog contexts={contexts} onTrusted={reload} />}
          {SettingsDialog && (
            <SettingsDialog
              open={settingsOpen}
              onClose={() => setSettingsOpen(false)}
              onLanguageChange={setLanguage}
              onAssistantChange={setAssistantEnabled}
            />
          )}
          {CommandPalette && (
            <CommandPalette
              open={paletteOpen}
              onClose={() => setPaletteOpen(false)}
              contexts={contexts}
              apiResources={apiResources}
              custom={custom}
              hasContext={selected !== null}
              viewContextId={view?.id ?? null}
              onOpenList={(gvk) => openList(gvk, false)}
              onOpenObject={openObject}
              onSelectContext={selectWithSwitch}
              onOpenSettings={() => setSettingsOpen(true)}
              onToggleAssistant={assistantAvailable ? toggleAssistant : undefined}
              onAsk={assistantAvailable ? ask : undefined}
              onOpenAlerts={() => selected !== null && openTab({ kind: "alerts", context: selected }, true)}
              onAddKubeconfig={addKubeconfig}
            />
          )}
          {SetupWizard && setupWanted && llm !== undefined && (
            <SetupWizard contexts={contexts} llm={llm} onSnapshot={setSnapshot} onDone={() => setSetupWanted(false)} />
          )}
          {ContextSettingsDialog && (
            <ContextSettingsDialog
              context={contexts.find((c) => c.id === contextSettingsId) ?? null}
              onClose={() => setContextSettingsId(null)}
              onSaved={refresh}
              onOpenAlerts={showAlerts}
            />
          )}
          <Toaster
            position="bottom-right"
            visibleToasts={3}
            theme="dark"
            richColors
            closeButton
            offset={{ right: toastRightOffset(assistantShown) }}
          />
        </FiringAlertsProvider>
      </AssistantEnabledProvider>
      </ForwardDialogProvider>
      </OpenTabProvider>
    </I18nProvider>
  );
}

// The horizontal split of the resource tree and the main pane. The panel
// library counts in percent of the group's width; the limits are pixels, so
// they are recomputed from the measured width, and a change of that width
// keeps the sidebar's pixel width.
function SidebarSplit({ sidebar, main }: { sidebar: ReactNode; main: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const group = useRef<ImperativePanelGroupHandle>(null);
  const [width, setWidth] = useState(0);
  const sidebarPx = useRef<number | null>(null);
  const widthRef = useRef(0);

  useLayoutEffect(() => {
    const el = box.current!;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useLayoutEffect(() => {
    const previous = widthRef.current;
    widthRef.current = width;
    if (previous > 0 && width > 0 && previous !== width && sidebarPx.current !== null) {
      const pct = keepSidebarPixels(width, sidebarPx.current);
      group.current?.setLayout([pct, 100 - pct]);
    }
  }, [width]);

  const limits = sidebarLimits(width);
  return (
    <div ref={box} className="h-full min-w-0 flex-1">
      {width > 0 && (
        <ResizablePanelGroup
          ref={group}
          id="orvu.sidebar"
          autoSaveId="orvu.sidebar"
          direction="horizontal"
          onLayout={(sizes) => {
            // The group's width as laid out now: the library re-clamps to new
            // limits before the measured width reaches this component.
            const px = box.current?.clientWidth ?? 0;
            if (px > 0 && sizes.length > 0) sidebarPx.current = (sizes[0] / 100) * px;
          }}
        >
          <ResizablePanel
            id="sidebar"
            order={1}
            defaultSize={limits.defaultSize}
            minSize={limits.minSize}
            maxSize={limits.maxSize}
          >
            {sidebar}
          </ResizablePanel>
          <ResizableHandle withHandle />
          <ResizablePanel id="main" order={2} minSize={limits.mainMinSize}>
            {main}
          </ResizablePanel>
        </ResizablePanelGroup>
      )}
    </div>
  );
}
