// What the alert views ask of the back end and of the web view, in one
// object: the component pages replace it with a scripted bridge, the end-to-end
// tests meet the real one.
import { createContext, useContext } from "react";
import { bridgeConnected, commands, invoke, newChannel, onDiagnosisReady, type StreamChannel, type UnlistenFn } from "../ipc";
import type { NotificationDeps } from "./logic";

export interface AlertServices {
  // Whether channels and events reach the back end (the window or --serve).
  connected: boolean;
  newChannel<T>(): StreamChannel<T>;
  watch(id: string, channel: StreamChannel<unknown>): Promise<unknown>;
  list(id: string): Promise<unknown>;
  stalled(id: string): Promise<unknown>;
  save(id: string, rule: unknown): Promise<unknown>;
  remove(id: string, ruleId: string): Promise<unknown>;
  acknowledge(context: string, ruleId: string, object: string): Promise<unknown>;
  diagnoses(context: string): Promise<unknown>;
  recurrence(context: string, objects: unknown, window: unknown): Promise<unknown>;
  onDiagnosisReady(handler: (conversation: unknown) => void): Promise<UnlistenFn>;
  notifications: NotificationDeps;
}

// The web view's Notification API; a page without one fails each call, which
// the watcher reports as a notification that was not possible.
const webNotifications = (ask: () => Promise<unknown>): NotificationDeps => ({
  permission: () => Notification.permission,
  shellGranted: ask,
  request: () => Notification.requestPermission(),
  show: (title, body) => {
    new Notification(title, { body });
  },
});

export const bridgeAlertServices: AlertServices = {
  connected: bridgeConnected,
  newChannel,
  watch: (id, channel) => commands.alerts.watch(id, channel),
  list: commands.alerts.list,
  stalled: commands.alerts.stalled,
  save: commands.alerts.save,
  remove: commands.alerts.remove,
  acknowledge: commands.alerts.acknowledge,
  diagnoses: commands.alerts.diagnoses,
  recurrence: commands.alerts.recurrence,
  onDiagnosisReady: (handler) => onDiagnosisReady(handler),
  notifications: webNotifications(() => invoke("plugin:notification|is_permission_granted")),
};

const AlertServicesContext = createContext<AlertServices>(bridgeAlertServices);
export const AlertServicesProvider = AlertServicesContext.Provider;
export const useAlertServices = () => useContext(AlertServicesContext);

export { webNotifications };
