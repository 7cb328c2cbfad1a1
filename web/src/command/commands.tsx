// The commands the preview dialogs call, replaceable as a whole: component
// pages script their answers, the application uses the command layer.
import { createContext, useContext } from "react";
import { commands } from "../ipc";
import type { Command, Preview } from "./logic";

export interface PreviewCommands {
  preview(context: string, command: Command): Promise<Preview>;
  execute(context: string, preview: number, confirmation: string | null): Promise<{ description: string }>;
  discard(context: string, preview: number): Promise<unknown>;
}

const bridgePreviewCommands: PreviewCommands = {
  preview: (context, command) => commands.cluster.previewCommand(context, command) as Promise<Preview>,
  execute: (context, preview, confirmation) =>
    commands.cluster.executeCommand(context, preview, confirmation) as Promise<{ description: string }>,
  discard: (context, preview) => commands.cluster.discardCommand(context, preview),
};

const PreviewCommandsContext = createContext<PreviewCommands>(bridgePreviewCommands);
export const PreviewCommandsProvider = PreviewCommandsContext.Provider;
export const usePreviewCommands = () => useContext(PreviewCommandsContext);

// A discard whose failure nobody needs to hear about: the preview is gone
// with its session either way.
export function discardQuietly(api: PreviewCommands, context: string, id: number): void {
  api.discard(context, id).catch(() => undefined);
}
