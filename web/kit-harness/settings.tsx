// The settings dialog on a page of its own. The checks open and close it
// through window.setHarness, answer its commands (the page's real command
// wrappers over a scripted transport) and read the callbacks it made.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { SettingsCommandsProvider, SettingsDialog } from "../src/settings/SettingsDialog";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const { setProps, useProps } = propsStore<{ open: boolean }>({ open: false });
const events: unknown[][] = [];

Object.defineProperty(window, "setHarness", {
  value: { ...bridgeControls(bridge), setProps, events },
});

function Scene() {
  const p = useProps();
  return (
    <I18nProvider lang="de">
      <SettingsCommandsProvider value={bridge.commands.settings}>
        <SettingsDialog
          open={p.open}
          onClose={() => {
            events.push(["close"]);
            setProps({ open: false });
          }}
          onLanguageChange={(lang) => events.push(["language", lang])}
          onAssistantChange={(on) => events.push(["assistant", on])}
        />
        <Toaster position="bottom-right" />
        <span id="ready" hidden />
      </SettingsCommandsProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
