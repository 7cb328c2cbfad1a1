// The command palette on a page of its own. The checks set its props through
// window.setHarness (the root's part: open, contexts, whether the assistant
// is enabled), read every action it ran, in order, and answer its object
// searches, which go through the page's real command wrapper over a scripted
// transport.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import type { ContextEntry } from "../src/app/types";
import type { CatalogGroup } from "../src/catalog/catalog";
import { CommandPalette } from "../src/palette/CommandPalette";
import { PaletteSearchProvider } from "../src/palette/use-object-search";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();

type Props = {
  open: boolean;
  lang: Lang;
  contexts: ContextEntry[];
  custom: CatalogGroup[];
  hasContext: boolean;
  viewContextId: string | null;
  assistant: boolean;
};
const { setProps, useProps } = propsStore<Props>({
  open: false,
  lang: "de",
  contexts: [],
  custom: [],
  hasContext: false,
  viewContextId: null,
  assistant: false,
});

const events: unknown[][] = [];
const record =
  (name: string) =>
  (...args: unknown[]) => {
    events.push([name, ...args]);
  };

Object.defineProperty(window, "setHarness", {
  value: { ...bridgeControls(bridge), setProps, events },
});

function Scene() {
  const p = useProps();
  return (
    <I18nProvider lang={p.lang}>
      <PaletteSearchProvider value={bridge.commands.search.search}>
        <CommandPalette
          open={p.open}
          onClose={() => {
            events.push(["close"]);
            setProps({ open: false });
          }}
          contexts={p.contexts}
          apiResources={[]}
          custom={p.custom}
          hasContext={p.hasContext}
          viewContextId={p.viewContextId}
          onOpenList={record("openList")}
          onOpenObject={record("openObject")}
          onSelectContext={record("selectContext")}
          onOpenSettings={record("openSettings")}
          onToggleAssistant={p.assistant ? record("toggleAssistant") : undefined}
          onAsk={p.assistant ? record("ask") : undefined}
          onOpenAlerts={record("openAlerts")}
          onAddKubeconfig={record("addKubeconfig")}
        />
        <span id="ready" hidden />
      </PaletteSearchProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
