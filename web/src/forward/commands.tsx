// The commands the forward views call: the command layer's forward group and
// the settings reader, replaceable as a whole (the component pages script
// their answers).
import { createContext, useContext } from "react";
import { commands } from "../ipc";
import type { Gvk } from "../live/types";

export interface ForwardCommands {
  ports(context: string, gvk: Gvk, namespace: string | null, name: string): Promise<unknown>;
  start(target: unknown): Promise<unknown>;
  stop(context: string, id: number): Promise<unknown>;
  list(context: string): Promise<unknown>;
  settings(): Promise<unknown>;
}

const bridgeForwardCommands: ForwardCommands = {
  ...commands.forward,
  settings: commands.settings.get,
};

const ForwardCommandsContext = createContext<ForwardCommands>(bridgeForwardCommands);
export const ForwardCommandsProvider = ForwardCommandsContext.Provider;
export const useForwardCommands = () => useContext(ForwardCommandsContext);
