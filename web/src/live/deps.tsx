// Where the live hooks reach the back end: the page's command layer, unless a
// surrounding provider hands them another one (the component harness scripts
// its answers that way).
import { createContext, useContext, type ReactNode } from "react";
import { commands, newChannel, type Commands, type StreamChannel } from "../ipc";

export interface LiveDeps {
  commands: Pick<Commands, "cluster" | "access" | "apiResources" | "nodes">;
  newChannel: <T = unknown>() => StreamChannel<T>;
}

const pageDeps: LiveDeps = { commands, newChannel };

const LiveDepsContext = createContext<LiveDeps>(pageDeps);

export function LiveDepsProvider({ value, children }: { value: LiveDeps; children?: ReactNode }) {
  return <LiveDepsContext.Provider value={value}>{children}</LiveDepsContext.Provider>;
}

export function useLiveDeps(): LiveDeps {
  return useContext(LiveDepsContext);
}
