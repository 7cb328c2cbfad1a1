// The YAML editor of one object on a page of its own, over the page's real
// command wrappers and a scripted transport the checks read and answer
// through window.editorHarness. The checks show and hide the tab with
// setVisible and read every unsaved-state change in `dirty`.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider } from "../src/i18n";
import { Toaster } from "../src/components/ui/sonner";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import { PreviewCommandsProvider, type PreviewCommands } from "../src/command/commands";
import type { Preview } from "../src/command/logic";
import type { Target } from "../src/live/types";
import { ObjectEditor } from "../src/editor/ObjectEditor";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };
const cluster = bridge.commands.cluster;
const previewCommands: PreviewCommands = {
  preview: (context, command) => cluster.previewCommand(context, command) as Promise<Preview>,
  execute: (context, id, confirmation) => cluster.executeCommand(context, id, confirmation) as Promise<{ description: string }>,
  discard: cluster.discardCommand,
};

const gvk = { group: "apps", version: "v1", kind: "Deployment" };
const target: Target = { context: "c1", gvk, scope: { kind: "allNamespaces" } };
const dirty: boolean[] = [];
const restored = new URLSearchParams(location.search).has("restored");
let setVisible: (v: boolean) => void = () => {};
let setMounted: (v: boolean) => void = () => {};

Object.defineProperty(window, "editorHarness", {
  value: {
    ...bridgeControls(bridge),
    dirty,
    setVisible: (v: boolean) => setVisible(v),
    setMounted: (v: boolean) => setMounted(v),
  },
});

function Scene() {
  const [visible, set] = useState(true);
  const [mounted, mount] = useState(true);
  setVisible = set;
  setMounted = mount;
  return (
    <div style={{ height: 600 }}>
      {mounted && (
        <ObjectEditor
          target={target}
          gvk={gvk}
          namespace="shop"
          name="web"
          onDirtyChange={(d) => dirty.push(d)}
          visible={visible}
          restored={restored}
        />
      )}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider lang="en">
      <LiveDepsProvider value={deps}>
        <PreviewCommandsProvider value={previewCommands}>
          <Scene />
          <Toaster position="bottom-right" />
          <span id="ready" hidden />
        </PreviewCommandsProvider>
      </LiveDepsProvider>
    </I18nProvider>
  </StrictMode>,
);
