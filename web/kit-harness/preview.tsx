// The command preview dialog on a page of its own, fed by a preview source
// (as the rollback of a Deployment feeds it) over the page's real command
// wrappers and a scripted transport. The checks open it on a revision with
// window.previewHarness.open(n), close it as its parent would with close(),
// and read what its close callback received in `closed`.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { PreviewCommandsProvider, type PreviewCommands } from "../src/command/commands";
import { CommandPreviewDialog, type PreviewSource } from "../src/command/CommandPreviewDialog";
import type { Preview } from "../src/command/logic";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const cluster = bridge.commands.cluster;
const commands: PreviewCommands = {
  preview: (context, command) => cluster.previewCommand(context, command) as Promise<Preview>,
  execute: (context, id, confirmation) => cluster.executeCommand(context, id, confirmation) as Promise<{ description: string }>,
  discard: cluster.discardCommand,
};
const closed: unknown[] = [];
let setSource: (s: PreviewSource | null) => void = () => {};

Object.defineProperty(window, "previewHarness", {
  value: {
    ...bridgeControls(bridge),
    closed,
    open: (revision: number) => setSource(() => cluster.previewRollback("c1", "shop", "web", revision) as Promise<Preview>),
    close: () => setSource(null),
  },
});

function Scene() {
  const [source, set] = useState<PreviewSource | null>(null);
  setSource = (s) => set(() => s);
  return (
    <I18nProvider lang="de">
      <PreviewCommandsProvider value={commands}>
        <CommandPreviewDialog
          context="c1"
          command={null}
          source={source}
          onClose={(executed, text) => {
            closed.push([executed, text]);
            set(null);
          }}
        />
        <Toaster position="bottom-right" />
        <span id="ready" hidden />
      </PreviewCommandsProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
