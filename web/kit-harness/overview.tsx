// The cluster overview on a page of its own, reaching a back end the checks
// script through window.overviewHarness: subscriptions, cluster_metrics and
// node_allocation are answered by the checks; opened tabs are recorded.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import { ClusterOverview } from "../src/overview/ClusterOverview";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };

type Props = { lang: Lang; context: string | null; active: boolean };
const { setProps, useProps } = propsStore<Props>({ lang: "de", context: null, active: true });

const opened: unknown[] = [];

Object.defineProperty(window, "overviewHarness", {
  value: { ...bridgeControls(bridge), setProps, opened },
});

function Scene() {
  const p = useProps();
  return (
    <I18nProvider lang={p.lang}>
      <LiveDepsProvider value={deps}>
        <div className="h-[900px] w-[1200px]">
          {p.context && (
            <ClusterOverview context={p.context} active={p.active} openTab={(tab, newTab) => opened.push([tab, newTab])} />
          )}
        </div>
        <span id="ready" hidden />
      </LiveDepsProvider>
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
