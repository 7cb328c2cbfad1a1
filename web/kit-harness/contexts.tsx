// The context views (hotbar, contexts panel, context settings dialog, and on
// request the host-key dialog) on a page of their own. The checks set their props through window.ctxHarness,
// read every callback the views made (in order) and answer the dialog's
// commands, which go through the page's real command wrappers over a
// scripted transport.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { Toaster } from "../src/components/ui/sonner";
import { Hotbar } from "../src/contexts/Hotbar";
import { ContextsPanel } from "../src/contexts/ContextsPanel";
import { ContextSettingsDialog, MetaCommandsProvider } from "../src/contexts/ContextSettingsDialog";
import { HostKeyDialog } from "../src/tunnel/HostKeyDialog";
import { TunnelCommandsProvider, tunnelCommandsOf } from "../src/tunnel/commands";
import type { ContextsSnapshot } from "../src/app/types";
import type { AlertsByContext } from "../src/app/regions";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const tunnelCommands = tunnelCommandsOf(bridge.commands, bridge.invoke);

type Props = {
  lang: Lang;
  snapshot: ContextsSnapshot;
  selectedId: string | null;
  settingsId: string | null;
  // The host-key dialog watches the snapshot's contexts while this is on.
  hostKeys: boolean;
  alerts: AlertsByContext;
};
const { setProps, useProps } = propsStore<Props>({
  lang: "de",
  snapshot: { contexts: [], failures: [], sources: [] },
  selectedId: null,
  settingsId: null,
  hostKeys: false,
  alerts: {},
});

const events: unknown[][] = [];
// A callback that records its name and arguments (entries by id).
const record =
  (name: string) =>
  (...args: unknown[]) => {
    events.push([name, ...args.map((a) => (a && typeof a === "object" && "id" in a ? (a as { id: unknown }).id : a))]);
  };

Object.defineProperty(window, "ctxHarness", {
  value: {
    ...bridgeControls(bridge),
    setProps,
    events,
  },
});

function Scene() {
  const p = useProps();
  const settings = p.snapshot.contexts.find((c) => c.id === p.settingsId) ?? null;
  return (
    <I18nProvider lang={p.lang}>
      <TunnelCommandsProvider value={tunnelCommands}>
      <MetaCommandsProvider value={bridge.commands.contexts}>
        <div className="flex h-[600px]">
          <Hotbar
            contexts={p.snapshot.contexts}
            selectedId={p.selectedId}
            alerts={p.alerts}
            onSelect={record("select")}
            onShowAlerts={record("showAlerts")}
            onOpenContextSettings={record("openSettings")}
            onReorder={record("reorder")}
            onToggleContextsPanel={record("togglePanel")}
            onOpenSettings={record("openAppSettings")}
            onCheckUpdates={record("checkUpdates")}
            onAddKubeconfig={record("addKubeconfig")}
          />
          <ContextsPanel
            snapshot={p.snapshot}
            selectedId={p.selectedId}
            onSelect={record("select")}
            onTogglePinned={record("togglePinned")}
            onToggleProduction={record("toggleProduction")}
            onReload={record("reload")}
            onOpenContextSettings={record("openSettings")}
            onAddKubeconfig={record("addKubeconfig")}
            onRemoveSource={record("removeSource")}
          />
        </div>
        <ContextSettingsDialog
          context={settings}
          onClose={() => {
            record("close")();
            setProps({ settingsId: null });
          }}
          onSaved={record("saved")}
          onOpenAlerts={record("showAlerts")}
        />
        {p.hostKeys && <HostKeyDialog contexts={p.snapshot.contexts} onTrusted={record("trusted")} />}
        <Toaster position="bottom-right" />
        <span id="ready" hidden />
      </MetaCommandsProvider>
      </TunnelCommandsProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <TooltipProvider delayDuration={400}>
      <Scene />
    </TooltipProvider>
  </StrictMode>,
);
