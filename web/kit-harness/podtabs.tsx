// The shell and log tabs on a page of their own, reaching a back end the
// checks script through window.podHarness (the page's real bridge and command
// wrappers over a scripted transport): the orders and failures a real back
// end produces only by chance.
import { createRoot } from "react-dom/client";
import type { IDockviewPanelProps } from "dockview-react";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import type { WorkspaceTab } from "../src/app/types";
import { ShellView } from "../src/shell/ShellView";
import { LogView } from "../src/logs/LogView";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };

type Props = { tab?: WorkspaceTab; restored?: boolean };
const { setProps, useProps } = propsStore<Props>({});
const tabs: WorkspaceTab[] = [];

Object.defineProperty(window, "podHarness", {
  value: { ...bridgeControls(bridge), setProps, tabs },
});

// A dock panel that is always visible.
const panel = { api: { isVisible: true, onDidVisibilityChange: () => ({ dispose() {} }) } } as unknown as IDockviewPanelProps;

function Scene() {
  const { tab, restored = false } = useProps();
  const common = {
    restored,
    panel,
    openTab: () => {},
    setTab: (next: WorkspaceTab) => {
      tabs.push(next);
      setProps({ tab: next });
    },
    onAsk: () => {},
    onOpenDiagnosis: () => {},
  };
  return (
    <I18nProvider lang="de">
      <TooltipProvider delayDuration={400}>
        <LiveDepsProvider value={deps}>
          <div className="h-[600px] w-[1000px]">
            {tab?.kind === "shell" && <ShellView {...common} tab={tab} />}
            {tab?.kind === "logs" && <LogView {...common} tab={tab} />}
          </div>
        </LiveDepsProvider>
      </TooltipProvider>
      <span id="ready" hidden />
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(<Scene />);
