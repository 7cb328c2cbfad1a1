// The commands the tunnel views call: the SSH client configuration, the
// tunnel's state, trusting a host key and the open-file dialog; replaceable
// as a whole (the component pages script their answers).
import { createContext, useContext } from "react";
import { commands, invoke } from "../ipc";
import type { Commands } from "../ipc/commands";
import type { TunnelStatus } from "../app/types";
import type { SshConfigEntry } from "./logic";

export interface TunnelCommands {
  aliases(): Promise<unknown>;
  resolve(host: string): Promise<SshConfigEntry | null>;
  tunnelStatus(id: string): Promise<TunnelStatus | null>;
  trustHostKey(id: string, fingerprint?: string): Promise<unknown>;
  // The native open dialog: the chosen path, or null when cancelled.
  openFile(options: Record<string, unknown>): Promise<unknown>;
}

export function tunnelCommandsOf(
  c: Pick<Commands, "sshConfig" | "contexts">,
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
): TunnelCommands {
  return {
    aliases: c.sshConfig.aliases,
    resolve: (host) => c.sshConfig.resolve(host) as Promise<SshConfigEntry | null>,
    tunnelStatus: (id) => c.contexts.tunnelStatus(id) as Promise<TunnelStatus | null>,
    trustHostKey: c.contexts.trustHostKey,
    openFile: (options) => call("plugin:dialog|open", { options }),
  };
}

const TunnelCommandsContext = createContext<TunnelCommands>(tunnelCommandsOf(commands, invoke));
export const TunnelCommandsProvider = TunnelCommandsContext.Provider;
export const useTunnelCommands = () => useContext(TunnelCommandsContext);
