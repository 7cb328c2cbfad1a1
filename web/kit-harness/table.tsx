// The resource table on a page of its own, reaching a back end the checks
// script: the page's real bridge and command wrappers over a transport whose
// frames the checks read and answer through window.tableHarness. The
// handlers record what they receive.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { Toaster } from "../src/components/ui/sonner";
import { LiveDepsProvider, type LiveDeps } from "../src/live/deps";
import { AssistantEnabledProvider } from "../src/app/providers";
import { ResourceTable, type ResourceTableProps } from "../src/table/ResourceTable";
import { TableDepsProvider, type TableDeps } from "../src/table/deps";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import type { ResourceRow } from "../src/live/types";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();
const deps: LiveDeps = { commands: bridge.commands, newChannel: bridge.newChannel };
const tableDeps: TableDeps = {
  saveFile: (options) => bridge.invoke<string | null>("plugin:dialog|save", { options }),
  writeTextFile: (path, contents) => bridge.commands.contexts.writeTextFile(path, contents),
};

type Props = Record<string, unknown>;
const { setProps, useProps } = propsStore<Props>({});

// What the handlers received, in order: [handler, argument].
const events: [string, unknown][] = [];

// n rows of a kind in the subscription's row format.
function makeRows(n: number, namespaces = ["default", "kube-system", "shop"]): ResourceRow[] {
  const out: ResourceRow[] = [];
  for (let i = 0; i < n; i++) {
    out.push({
      key: `uid-${i}`,
      name: `pod-${String(i).padStart(5, "0")}`,
      namespace: namespaces[i % namespaces.length],
      createdAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
      status: i % 7 === 0 ? "error" : "ok",
      reason: i % 7 === 0 ? "CrashLoopBackOff" : null,
      columns: { ready: "1/1", restarts: String(i % 5) },
    });
  }
  return out;
}

const HANDLERS = ["onSelect", "onEdit", "onLogs", "onShell", "onForward", "onScale", "onCreate", "onCommand", "onAsk"] as const;

Object.defineProperty(window, "tableHarness", {
  value: {
    ...bridgeControls(bridge),
    setProps,
    makeRows: (n: number, namespaces?: string[]) => setProps({ rows: makeRows(n, namespaces) }),
    events,
  },
});

function Scene() {
  const p = useProps();
  const lang = (p.lang as Lang | undefined) ?? "de";
  if (!p.rows) return <span id="ready" hidden />;
  const handlers: Partial<ResourceTableProps> = {};
  const without = new Set((p.without as string[] | undefined) ?? []);
  for (const h of HANDLERS) {
    if (without.has(h)) continue;
    (handlers as Record<string, unknown>)[h] = (arg?: unknown) => events.push([h, arg === undefined ? null : arg]);
  }
  return (
    <I18nProvider lang={lang}>
      <TooltipProvider delayDuration={0}>
        <LiveDepsProvider value={deps}>
          <TableDepsProvider value={tableDeps}>
            <AssistantEnabledProvider value={(p.assistant as boolean | undefined) ?? true}>
              <div style={{ height: (p.height as number | undefined) ?? 600, width: (p.width as number | undefined) ?? 1100 }}>
                <ResourceTable
                  rows={p.rows as ResourceRow[]}
                  kind={(p.kind as string | undefined) ?? "Pod"}
                  gvk={(p.gvk as ResourceTableProps["gvk"]) ?? { group: "", version: "v1", kind: "Pod" }}
                  context={(p.context as string | undefined) ?? "ctx:1"}
                  status={(p.status as ResourceTableProps["status"]) ?? { state: "ready" }}
                  lease={p.lease as ResourceTableProps["lease"]}
                  error={(p.error as string | null | undefined) ?? null}
                  showNamespace={(p.showNamespace as boolean | undefined) ?? true}
                  selectedKey={(p.selectedKey as string | null | undefined) ?? null}
                  metrics={(p.metrics as ResourceTableProps["metrics"]) ?? null}
                  namespace={(p.namespace as string | null | undefined) ?? null}
                  namespaceFilter={<span id="ns-slot">ns</span>}
                  {...handlers}
                />
              </div>
            </AssistantEnabledProvider>
          </TableDepsProvider>
        </LiveDepsProvider>
      </TooltipProvider>
      <Toaster />
      <span id="ready" hidden />
    </I18nProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Scene />
  </StrictMode>,
);
