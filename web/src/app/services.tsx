// What the application root asks of the back end, in one object so that a
// test page can hand the root the same layer with a fault of its choosing.
import { createContext, useContext } from "react";
import { commands, invoke, onContextsChanged, reportError, type UnlistenFn } from "../ipc";
import type { ContextsSnapshot, SettingsSnapshot, TunnelStatus, UpdateInfo } from "./types";

export interface RootServices {
  getSettings(): Promise<SettingsSnapshot>;
  setLanguage(language: "de" | "en"): Promise<unknown>;
  listContexts(): Promise<ContextsSnapshot>;
  reloadContexts(): Promise<ContextsSnapshot>;
  addKubeconfig(path: string): Promise<ContextsSnapshot>;
  removeKubeconfig(path: string): Promise<ContextsSnapshot>;
  setPinned(id: string, pinned: boolean): Promise<unknown>;
  setProduction(id: string, isProduction: boolean): Promise<unknown>;
  reorderContexts(ids: string[]): Promise<unknown>;
  tunnelStatus(id: string): Promise<TunnelStatus | null>;
  apiResources(context: string): Promise<unknown[]>;
  checkUpdate(): Promise<UpdateInfo | null>;
  takeReleaseNotesHint(): Promise<string | null>;
  onContextsChanged(handler: (snapshot: ContextsSnapshot) => void): Promise<UnlistenFn>;
  // The native open dialog: the chosen path, or null when cancelled.
  openFile(options: Record<string, unknown>): Promise<string | null>;
  reportError(message: string): Promise<void>;
  // The web view's reported user language (a tag such as "de-AT").
  userLanguage(): string;
}

export const bridgeServices: RootServices = {
  getSettings: () => commands.settings.get() as Promise<SettingsSnapshot>,
  setLanguage: (language) => commands.settings.setLanguage(language),
  listContexts: () => commands.contexts.listContexts() as Promise<ContextsSnapshot>,
  reloadContexts: () => commands.contexts.reloadContexts() as Promise<ContextsSnapshot>,
  addKubeconfig: (path) => commands.contexts.addKubeconfig(path) as Promise<ContextsSnapshot>,
  removeKubeconfig: (path) => commands.contexts.removeKubeconfig(path) as Promise<ContextsSnapshot>,
  setPinned: (id, pinned) => commands.contexts.setPinned(id, pinned),
  setProduction: (id, isProduction) => commands.contexts.setProduction(id, isProduction),
  reorderContexts: (ids) => commands.contexts.reorderContexts(ids),
  tunnelStatus: (id) => commands.contexts.tunnelStatus(id) as Promise<TunnelStatus | null>,
  apiResources: (context) => commands.apiResources.list(context) as Promise<unknown[]>,
  checkUpdate: () => commands.updater.check() as Promise<UpdateInfo | null>,
  takeReleaseNotesHint: () => commands.updater.takeNotesHint() as Promise<string | null>,
  onContextsChanged: (handler) => onContextsChanged<ContextsSnapshot>(handler),
  openFile: (options) => invoke<string | null>("plugin:dialog|open", { options }),
  reportError: (message) => reportError(message),
  userLanguage: () => navigator.language ?? "",
};

const ServicesContext = createContext<RootServices>(bridgeServices);
export const ServicesProvider = ServicesContext.Provider;
export const useServices = () => useContext(ServicesContext);
