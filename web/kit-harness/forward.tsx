// The status bar's forward list on a page of its own. The checks set its
// context and tunnel through window.forwardHarness and answer its polls (the
// page's real command wrappers over a scripted transport).
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { ForwardCommandsProvider } from "../src/forward/commands";
import { PortForwardList } from "../src/forward/PortForwardList";
import type { PortForwardListProps } from "../src/app/regions";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const { setProps, useProps } = propsStore<PortForwardListProps & { shown: boolean }>({
  shown: false,
  contextId: "c1",
  tunnelStatus: null,
  tunnelHost: null,
});
const commands = { ...bridge.commands.forward, settings: bridge.commands.settings.get };

Object.defineProperty(window, "forwardHarness", {
  value: { ...bridgeControls(bridge), setProps },
});

function Scene() {
  const { shown, ...props } = useProps();
  return (
    <I18nProvider lang="de">
      <ForwardCommandsProvider value={commands}>
        <div className="flex justify-end p-2">{shown && <PortForwardList {...props} />}</div>
        <Toaster position="bottom-right" />
        <span id="ready" hidden />
      </ForwardCommandsProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
