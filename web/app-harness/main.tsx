// The application root as the page mounts it, with the real command bridge
// to the real back end, but with probes in place of the regions the root
// wires: each probe keeps the props it was last given in window.orvuProbe, so
// a test can read what the root handed over and call the root's callbacks.
// window.orvuHarness (set by the test before the page loads) may make chosen
// root services fail with a given text; window.orvuCalls lists every service
// call. Built and loaded only by the end-to-end tests (e2e/root.e2e.mjs).
import "../src/ipc";
import { useEffect, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import "../src/styles.css";
import { AppTree } from "../src/app/AppTree";
import type { Regions, WorkspaceProps } from "../src/app/regions";
import { bridgeServices, type RootServices } from "../src/app/services";
import type { WorkspaceTabsApi } from "../src/app/types";

interface HarnessConfig {
  fail?: Record<string, string>;
  // The workspace probe throws while rendering as long as this is set.
  throwInWorkspace?: string;
}
type W = Window & {
  orvuHarness?: HarnessConfig;
  orvuProbe: Record<string, unknown>;
  orvuCalls: string[];
  orvuTabs: { titles: string[]; active: number | null; log: string[] };
};
const win = window as unknown as W;
win.orvuProbe = {};
win.orvuCalls = [];
win.orvuTabs = { titles: [], active: null, log: [] };

const services = Object.fromEntries(
  Object.entries(bridgeServices).map(([name, fn]) => [
    name,
    (...args: unknown[]) => {
      win.orvuCalls.push(name);
      const failure = win.orvuHarness?.fail?.[name];
      if (failure !== undefined) return Promise.reject(failure);
      return (fn as (...a: unknown[]) => unknown)(...args);
    },
  ]),
) as unknown as RootServices;

function probe<P extends object>(name: string): ComponentType<P> {
  return function Probe(props: P) {
    win.orvuProbe[name] = props;
    useEffect(
      () => () => {
        delete win.orvuProbe[name];
      },
      [],
    );
    return <div data-probe={name} className="h-full" />;
  };
}

// A tab list the test arranges in window.orvuTabs; the shortcuts act on it.
// Each title keeps one tab object, as the workspace's tabs keep theirs.
const tabObjects = new Map<string, { api: { setActive(): void; close(): void } }>();
function tabOf(title: string) {
  let tab = tabObjects.get(title);
  if (!tab) {
    const t = win.orvuTabs;
    tab = {
      api: {
        setActive: () => {
          t.active = t.titles.indexOf(title);
          t.log.push(`activate ${title}`);
        },
        close: () => {
          t.log.push(`close ${title}`);
        },
      },
    };
    tabObjects.set(title, tab);
  }
  return tab;
}
const tabsApi: WorkspaceTabsApi = {
  get groups() {
    return [{ panels: win.orvuTabs.titles.map(tabOf) }];
  },
  get activePanel() {
    const t = win.orvuTabs;
    return t.active === null ? undefined : tabOf(t.titles[t.active]);
  },
};

function WorkspaceProbe(props: WorkspaceProps) {
  win.orvuProbe.workspace = props;
  const requests = (win.orvuProbe.requests ??= []) as unknown[];
  if (props.request && !requests.includes(props.request)) requests.push(props.request);
  if (win.orvuHarness?.throwInWorkspace) throw new Error(win.orvuHarness.throwInWorkspace);
  useEffect(() => {
    props.onApiReady(tabsApi);
    props.onSwitchReady((id) => ((win.orvuProbe.switches ??= []) as string[]).push(id));
    // Handed over once, like the workspace does.
  }, []);
  return <div data-probe="workspace" className="h-full" />;
}

const regions: Regions = {
  hotbar: probe("hotbar"),
  contextsPanel: probe("contextsPanel"),
  hostKeyDialog: probe("hostKeyDialog"),
  settingsDialog: probe("settingsDialog"),
  commandPalette: probe("commandPalette"),
  setupWizard: probe("setupWizard"),
  contextSettingsDialog: probe("contextSettingsDialog"),
  resourceSidebar: probe("resourceSidebar"),
  workspace: WorkspaceProbe,
  assistantPanel: probe("assistantPanel"),
  alertWatcher: probe("alertWatcher"),
  updateBadge: probe("updateBadge"),
  portForwardList: probe("portForwardList"),
  alertBell: probe("alertBell"),
};

createRoot(document.getElementById("root")!).render(<AppTree services={services} regions={regions} />);
