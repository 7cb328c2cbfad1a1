// The alert views on a page of their own: the watcher (with the open alerts
// it hands back), the bell and the alerts tab of one context, wired as the
// application root wires them. Their commands go through the page's real
// command wrappers over a scripted transport; the web view's notification
// permission and the user's answer to a permission request are scripted
// through window.alertsHarness, which also records every notification shown
// and every callback the views made.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "./harness.css";
import { I18nProvider, type Lang } from "../src/i18n";
import { TooltipProvider } from "../src/components/ui/tooltip";
import { Toaster } from "../src/components/ui/sonner";
import { AssistantEnabledProvider, FiringAlertsProvider } from "../src/app/providers";
import type { AlertActions, AlertsByContext } from "../src/app/regions";
import { AlertWatcher } from "../src/alerts/AlertWatcher";
import { AlertBell } from "../src/alerts/AlertBell";
import { AlertsView } from "../src/alerts/AlertsView";
import { AlertServicesProvider, type AlertServices } from "../src/alerts/services";
import { scriptedBridge } from "../src/testing/scripted-bridge";
import { propsStore } from "./props-store";
import { bridgeControls } from "./bridge-controls";

const bridge = scriptedBridge();

type Props = { lang: Lang; contextIds: string[]; context: string | null; assistant: boolean };
const { setProps, useProps } = propsStore<Props>({ lang: "de", contextIds: [], context: null, assistant: true });

const events: unknown[][] = [];
const record =
  (name: string) =>
  (...args: unknown[]) => {
    events.push([name, ...args]);
  };

const notifications = {
  permission: "default",
  // The answer the user gives when asked.
  answer: "granted",
  requests: 0,
  shown: [] as { title: string; body: string }[],
};

const services: AlertServices = {
  connected: true,
  newChannel: bridge.newChannel,
  watch: (id, channel) => bridge.commands.alerts.watch(id, channel),
  list: bridge.commands.alerts.list,
  stalled: bridge.commands.alerts.stalled,
  save: bridge.commands.alerts.save,
  remove: bridge.commands.alerts.remove,
  acknowledge: bridge.commands.alerts.acknowledge,
  diagnoses: bridge.commands.alerts.diagnoses,
  recurrence: bridge.commands.alerts.recurrence,
  onDiagnosisReady: async (handler) => {
    // The event's subscription as the bridge makes it: the handler's id in
    // the call's arguments, its payload delivered through `emit`.
    const id = nextHandler++;
    handlers.set(id, handler);
    await bridge.invoke("plugin:event|listen", { event: "diagnosis-ready", target: { kind: "Any" }, handler: id });
    return async () => {
      handlers.delete(id);
    };
  },
  notifications: {
    permission: () => notifications.permission,
    shellGranted: () => bridge.invoke("plugin:notification|is_permission_granted"),
    request: async () => {
      notifications.requests++;
      notifications.permission = notifications.answer;
      return notifications.answer;
    },
    show: (title, body) => {
      notifications.shown.push({ title, body });
    },
  },
};
let nextHandler = 1;
const handlers = new Map<number, (payload: unknown) => void>();

let actions: AlertActions | null = null;
let open: AlertsByContext = {};

Object.defineProperty(window, "alertsHarness", {
  value: {
    ...bridgeControls(bridge),
    setProps,
    events,
    notifications,
    open: () => open,
    emit: (handler: number, payload: unknown) => handlers.get(handler)?.(payload),
  },
});

function Scene() {
  const p = useProps();
  const [alerts, setAlerts] = useState<AlertsByContext>({});
  const shown = p.context ? (alerts[p.context] ?? []) : [];
  return (
    <I18nProvider lang={p.lang}>
      <AssistantEnabledProvider value={p.assistant}>
        <FiringAlertsProvider value={alerts}>
          <AlertServicesProvider value={services}>
            <AlertWatcher
              contextIds={p.contextIds}
              onAlerts={(next) => {
                open = next;
                setAlerts(next);
              }}
              onReady={(a) => {
                actions = a;
              }}
            />
            <div className="flex h-8 items-center justify-end border-b border-border px-3">
              {p.context && (
                <AlertBell
                  alerts={shown}
                  onDismiss={(object, ruleId) => actions?.dismiss(p.context!, ruleId, object)}
                  onDismissAll={() => actions?.dismissAll(p.context!)}
                  onManage={record("manage")}
                />
              )}
            </div>
            <div className="h-[640px]">
              {p.context && (
                <AlertsView
                  key={p.context}
                  context={p.context}
                  onOpenIncident={record("incident")}
                  onOpenDiagnosis={record("diagnosis")}
                />
              )}
            </div>
            <Toaster position="bottom-right" visibleToasts={3} richColors />
            <span id="ready" hidden />
          </AlertServicesProvider>
        </FiringAlertsProvider>
      </AssistantEnabledProvider>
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
