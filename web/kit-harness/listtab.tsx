// A list tab (table, detail split, node allocation, create) on a page of its
// own, reaching a back end the checks script: the page's real bridge and
// command wrappers over a transport whose frames the checks read and answer
// through window.listHarness; the tab's panel visibility and descriptor are
// set by the checks, and the tabs it asks to open are recorded.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import type { IDockviewPanelProps } from "dockview-react";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import { NamespaceFilterProvider } from "../src/live/namespace-filter";
import { TabView } from "../src/workspace/views";
import type { WorkspaceTab } from "../src/app/types";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { bridgeControls } from "./bridge-controls";
import { PreviewCommandsProvider, type PreviewCommands } from "../src/command/commands";
import type { Preview } from "../src/command/logic";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };
const cluster = bridge.commands.cluster;
const previewCommands: PreviewCommands = {
  preview: (context, command) => cluster.previewCommand(context, command) as Promise<Preview>,
  execute: (context, id, confirmation) => cluster.executeCommand(context, id, confirmation) as Promise<{ description: string }>,
  discard: cluster.discardCommand,
};

const listeners = new Set<(e: { isVisible: boolean }) => void>();
const panel = {
  api: {
    isVisible: true,
    onDidVisibilityChange(l: (e: { isVisible: boolean }) => void) {
      listeners.add(l);
      return { dispose: () => void listeners.delete(l) };
    },
  },
};

let tab: WorkspaceTab | null = null;
const setters = new Set<(t: WorkspaceTab | null) => void>();
const opened: unknown[] = [];
const asked: string[] = [];

Object.defineProperty(window, "listHarness", {
  value: {
    ...bridgeControls(bridge),
    opened,
    asked,
    setTab(next: WorkspaceTab | null) {
      tab = next;
      for (const s of setters) s(next);
    },
    show(visible: boolean) {
      panel.api.isVisible = visible;
      for (const l of [...listeners]) l({ isVisible: visible });
    },
  },
});

function Scene() {
  const [current, setCurrent] = useState(tab);
  useEffect(() => {
    setters.add(setCurrent);
    return () => void setters.delete(setCurrent);
  }, []);
  if (!current) return null;
  return (
    <div style={{ width: 1200, height: 600 }}>
      <TabView
        tab={current}
        restored={false}
        panel={panel as unknown as IDockviewPanelProps}
        openTab={(t, newTab) => opened.push({ tab: t, newTab })}
        setTab={(t) => (window as unknown as { listHarness: { setTab(t: WorkspaceTab): void } }).listHarness.setTab(t)}
        onAsk={(q) => asked.push(q)}
        onOpenDiagnosis={() => {}}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider lang="en">
      <TooltipProvider delayDuration={400}>
        <LiveDepsProvider value={deps}>
          <PreviewCommandsProvider value={previewCommands}>
            <NamespaceFilterProvider>
              <Scene />
            </NamespaceFilterProvider>
          </PreviewCommandsProvider>
        </LiveDepsProvider>
      </TooltipProvider>
      <span id="ready" hidden />
    </I18nProvider>
  </StrictMode>,
);
