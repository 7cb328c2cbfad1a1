// What the update views ask of the back end, in one object so that a test
// page can hand them the same layer with a fault of its choosing.
import { createContext, useContext } from "react";
import { commands, onUpdateAvailable, type UnlistenFn } from "../ipc";
import { updatePayload } from "../ipc/stream";
import type { UpdateInfo } from "../app/types";

export interface UpdateServices {
  status(): Promise<UpdateInfo | null>;
  install(): Promise<unknown>;
  dismiss(): Promise<unknown>;
  notes(version: string): Promise<string | null>;
  onUpdateAvailable(handler: (info: UpdateInfo | null) => void): Promise<UnlistenFn>;
  // Restarts the application through the small module loaded only for it.
  relaunch(): Promise<void>;
}

export const bridgeUpdateServices: UpdateServices = {
  status: () => commands.updater.status().then(updatePayload),
  install: () => commands.updater.install(),
  dismiss: () => commands.updater.dismiss(),
  notes: (version) => commands.updater.notes(version).then((n) => (typeof n === "string" ? n : null)),
  onUpdateAvailable: (handler) => onUpdateAvailable(handler),
  relaunch: () => import("../restart").then((m) => m.relaunch()),
};

const UpdateServicesContext = createContext<UpdateServices>(bridgeUpdateServices);
export const UpdateServicesProvider = UpdateServicesContext.Provider;
export const useUpdateServices = () => useContext(UpdateServicesContext);
