// The live-data pieces (subscription hook, namespace filter and picker,
// resource tree) on a page of their own, reaching a back end the checks
// script: the page's real bridge and command wrappers over a transport whose
// frames the checks read and answer through window.liveHarness.
import { StrictMode, useEffect, useMemo, useRef } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import { useSubscription } from "../src/live/use-subscription";
import { useTabVisible, type VisibilityPanel } from "../src/live/use-tab-visible";
import { NamespaceFilterProvider, useNamespaceFilter } from "../src/live/namespace-filter";
import { useNamespaceNames } from "../src/live/use-namespace-names";
import { NamespaceFilterPicker } from "../src/live/namespace-filter-picker";
import { ResourceSidebar, type ResourceSidebarProps } from "../src/sidebar/resource-sidebar";
import { customGroups, rememberNamespaced, type ApiResourceInfo } from "../src/catalog/catalog";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import type { ResourceRow, Target } from "../src/live/types";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };

// Everything the checks change goes through one small store of props.
type Props = Record<string, unknown>;
const { setProps, useProps } = propsStore<Props>({});

const opened: unknown[] = [];

Object.defineProperty(window, "liveHarness", {
  value: {
    ...bridgeControls(bridge),
    setProps,
    opened,
    renders: 0,
  },
});

function SubscriptionScene() {
  const p = useProps();
  const target = p.target as Target | null;
  // A new object on every render: the subscription must not care.
  const copy = target ? (structuredClone(target) as Target) : null;
  const active = (p.active as boolean | undefined) ?? true;
  const { rows, status, error } = useSubscription(copy, { active });
  (window as unknown as { liveHarness: { renders: number } }).liveHarness.renders++;
  // Declared after the hook, this effect runs after the hook's own: once the
  // attribute reads the new value, the subscription has been told it.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    root.current?.setAttribute("data-active", String(active));
  }, [active]);
  return (
    <div id="subscription" ref={root}>
      <span id="status">{JSON.stringify(status)}</span>
      <span id="error">{error ?? ""}</span>
      <ul id="rows">
        {rows.map((r) => (
          <li key={r.key}>{r.name}</li>
        ))}
      </ul>
    </div>
  );
}

// A dock panel as the hook sees it, driven by the checks.
function makePanel(visible: boolean) {
  const listeners = new Set<(e: { isVisible: boolean }) => void>();
  const panel = {
    api: {
      isVisible: visible,
      onDidVisibilityChange(l: (e: { isVisible: boolean }) => void) {
        listeners.add(l);
        return { dispose: () => void listeners.delete(l) };
      },
    },
    listeners: () => listeners.size,
    show(v: boolean) {
      panel.api.isVisible = v;
      for (const l of [...listeners]) l({ isVisible: v });
    },
  };
  return panel;
}
Object.assign(window, { makePanel });

function VisibleScene() {
  const p = useProps();
  const visible = useTabVisible((p.panel as VisibilityPanel | null | undefined) ?? null);
  return <span id="visible">{String(visible)}</span>;
}

function PickerScene() {
  const p = useProps();
  const context = (p.context as string | null) ?? null;
  const [selected, setSelected] = useNamespaceFilter(context);
  const names = useNamespaceNames(context, (p.fallbackRows as ResourceRow[] | undefined) ?? []);
  return (
    <div id="picker" className="p-4">
      <NamespaceFilterPicker available={names} selected={selected} onChange={setSelected} />
      <span id="selection">{JSON.stringify(selected)}</span>
    </div>
  );
}

function SidebarScene() {
  const p = useProps();
  const custom = useMemo(() => {
    const answer = (p.apiResources as ApiResourceInfo[] | undefined) ?? [];
    rememberNamespaced(answer);
    return customGroups(answer);
  }, [p.apiResources]);
  const withOverview = p.withOverview !== false;
  const sidebarProps: ResourceSidebarProps = {
    activeGvk: (p.activeGvk as string | null) ?? null,
    disabled: (p.disabled as boolean | undefined) ?? false,
    context: (p.context as string | null) ?? null,
    namespace: (p.namespace as string | null) ?? null,
    custom,
    onOpen: (entry, newTab) => opened.push({ kind: entry.gvk.kind, group: entry.gvk.group, version: entry.gvk.version, newTab }),
    onOpenOverview: withOverview ? (newTab) => opened.push({ overview: true, newTab }) : undefined,
  };
  return (
    <div className="h-full w-56">
      <ResourceSidebar {...sidebarProps} />
    </div>
  );
}

function Scene() {
  const p = useProps();
  const scene = new URLSearchParams(window.location.search).get("scene");
  const lang = (p.lang as Lang | undefined) ?? "de";
  return (
    <I18nProvider lang={lang}>
      <TooltipProvider delayDuration={400}>
        <LiveDepsProvider value={deps}>
          <NamespaceFilterProvider>
            {scene === "subscription" && !p.unmounted && <SubscriptionScene />}
            {scene === "picker" && <PickerScene />}
            {scene === "sidebar" && <SidebarScene />}
            {scene === "visible" && <VisibleScene />}
          </NamespaceFilterProvider>
        </LiveDepsProvider>
      </TooltipProvider>
      <span id="ready" hidden />
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
